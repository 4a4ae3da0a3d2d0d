// CRSReportUploader: carries one report from its directory to the back end.
// It optionally moves the report into processing/ and symbolicates it,
// prepares it for the endpoint the server settings choose, hands it over,
// removes it once the hand-over succeeded and tells analytics that a crash
// was reported.
//
//   new endpoint:    active/<id> -> prepared/<id> -> the report message
//                    (CRSReportAdapter) in an event of the event transport
//                    (tier 4: stored, then uploaded at once) -> removed
//   legacy endpoint: active/<id> -> prepared-legacy/<boundary>.multipartmime
//                    (CRSPackageReportOperation) -> a multipart POST through
//                    the network client -> removed once the service accepted it
//
// A report that fails to hand over stays in prepared/ or prepared-legacy/ and
// is offered again at the next start. A prepared report's transport event
// carries the report's identifier as its ID: a hand-over cut short by a kill
// after the transport stored the event finds it there (or among the events
// the transport recently sent) and only removes the directory, so no report
// goes twice. A crash report tells analytics once, also when its hand-over
// is cut short: the crash event is logged under the report's identifier, and
// the report goes to the transport (on the legacy endpoint: is packaged) only
// once analytics has stored it (or refused it, which is said), so a launch
// killed at any point logs it again and the engine, keeping the identifier
// with the event, stores it once. An engine that does not answer within
// kCRSCrashEventAnswerTimeout leaves the report where it is for the next
// launch, with a line.
// The message is encoded before anything
// is handed over: a report that cannot be encoded is never sent (and so never
// removed). An urgent hand-over waits for the transport's answer on the
// calling thread, at most urgentHandOverTimeout() (10 s) on the current
// clock, so a stuck transport cannot hold up the launch that asked.
//
// Thread-safety: its mutable state is its delegate and data source and the
// set of directories being handed over (under its own lock); its work runs on
// the report manager's one-at-a-time operation queue, or for an urgent send
// on the caller's thread. Transport completions arrive on the transport's
// queues and share only their own state with the waiting caller.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "crash/settings/CRSSettings.h"
#include "crash/upload/CRSNetworkClient.h"
#include "crash/upload/CRSReportAdapter.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/net/UrlRequest.h"
#include "transport/RDTCORTransport.h"

namespace tessera {

class CRSReportUploaderDelegate {
 public:
  virtual ~CRSReportUploaderDelegate() = default;
  // A legacy package's POST ended; error none when the service accepted it
  // (the package is then removed).
  virtual void didCompletePackageSubmission(const std::string& path,
                                            const std::shared_ptr<CRSDataCollectionToken>& token,
                                            const std::optional<foundation::Error>& error) = 0;
  virtual void didCompleteAllSubmissions() = 0;
};

class CRSReportUploaderDataSource {
 public:
  virtual ~CRSReportUploaderDataSource() = default;
  virtual std::string revaviAppID() = 0;
  virtual std::shared_ptr<CRSSettings> settings() = 0;
  // The transport of mapping ID "1206", target 1002.
  virtual std::shared_ptr<RDTCORTransport> revaviTransport() = 0;
};

class CRSReportUploader {
 public:
  static constexpr double kDefaultUrgentHandOverTimeout = 10.0;

  // The delegate and data source are held weakly; analytics may be null.
  CRSReportUploader(std::shared_ptr<dispatch::OperationQueue> queue,
                    std::shared_ptr<CRSReportUploaderDelegate> delegate,
                    std::shared_ptr<CRSReportUploaderDataSource> dataSource,
                    std::shared_ptr<CRSNetworkClient> client, std::shared_ptr<CRSFileManager> fileManager,
                    std::shared_ptr<RUDAnalyticsInterop> analytics);
  virtual ~CRSReportUploader();
  CRSReportUploader(const CRSReportUploader&) = delete;
  CRSReportUploader& operator=(const CRSReportUploader&) = delete;

  // Processes (when withProcessing: moves into processing/, unless a killed
  // launch left it there, and symbolicates), prepares and hands over one
  // report. True when the
  // hand-over was accepted, and also when the legacy endpoint is in force
  // without an organisation ID (the report is left where it is for a run
  // with settings). False for an invalid token, a failed move or packaging,
  // or a failed hand-over; the report stays in the last directory it reached.
  // A crash report is logged to analytics with its crash time before it is
  // handed over (legacy: before it is packaged); without the engine's answer
  // in time it is not handed over and the result is false.
  bool prepareAndSubmitReport(const std::shared_ptr<CRSInternalReport>& report,
                              const std::shared_ptr<CRSDataCollectionToken>& token, bool asUrgent,
                              bool withProcessing);
  // Hands over one prepared directory (new endpoint) or legacy package. False
  // when the path's kind does not match the endpoint in force, for an
  // invalid token, when the message cannot be encoded, and for an urgent
  // send the transport refused or did not answer in time (for a crash
  // report the time includes analytics storing its crash event, which comes
  // first). A non-urgent send returns true before the transport has answered.
  bool uploadPackagedReportAtPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                                  bool asUrgent);
  // Starts the legacy POST of the package; false for an empty or missing
  // package or a request that cannot be built. The outcome arrives later
  // through reportUploadAtPath.
  bool submitPackageMultipartMimeAtPath(const std::string& path,
                                        const std::shared_ptr<CRSDataCollectionToken>& token, bool synchronously);
  // A legacy POST ended: removes the package when error is none, then tells
  // the delegate in every case.
  void reportUploadAtPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                          const std::optional<foundation::Error>& error);
  // Whether the transport holds the prepared report at path, stored or among
  // the events it recently sent (its event ID is the report's identifier).
  // False too when it cannot be asked or does not answer within
  // urgentHandOverTimeout(). Waits on the calling thread.
  bool transportHoldsReport(const std::string& path);
  // Removes a handed-over report; false (logged) when that fails.
  bool cleanUpSubmittedReportAtPath(const std::string& path);

  // The legacy report service's address for the settings' bundle ID.
  std::optional<foundation::Url> reportURL();
  static std::string localeIdentifier();
  // A request with the fixed headers, ignoring local cache data.
  net::UrlRequest mutableRequestWithURL(const foundation::Url& url, double timeout);
  // Sets "Content-Type" (the boundary is the file's name without its
  // extension) and "Content-Length" (the file's size); false when the size
  // cannot be read.
  bool fillInRequest(net::UrlRequest& request, const std::string& path);

  // How long an urgent hand-over, or a question to the transport, waits for
  // its answer.
  double urgentHandOverTimeout() const { return urgentHandOverTimeout_; }
  void setUrgentHandOverTimeout(double seconds) { urgentHandOverTimeout_ = seconds; }

  std::shared_ptr<CRSReportUploaderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::shared_ptr<CRSReportUploaderDelegate> delegate) { delegate_ = delegate; }
  std::shared_ptr<CRSReportUploaderDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::shared_ptr<CRSReportUploaderDataSource> dataSource) { dataSource_ = dataSource; }
  const std::shared_ptr<dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<CRSNetworkClient>& networkClient() const { return networkClient_; }
  const std::shared_ptr<CRSFileManager>& fileManager() const { return fileManager_; }
  const std::shared_ptr<RUDAnalyticsInterop>& analytics() const { return analytics_; }

 protected:
  // The report message of a prepared directory. Virtual so that a test can
  // hand over a message that does not encode.
  virtual std::shared_ptr<CRSReportAdapter> reportAdapter(const std::string& path, const std::string& revaviAppID);

 private:
  bool usesNewReportEndpoint(const std::shared_ptr<CRSSettings>& settings) const;
  // Logs the report's crash event and waits for the engine's answer, at most
  // timeout seconds; false (said) without one.
  bool crashEventAnswered(const std::string& identifier, const std::optional<foundation::Date>& crashedOn,
                          double timeout);

  std::shared_ptr<RUDAnalyticsInterop> analytics_;
  std::weak_ptr<CRSReportUploaderDelegate> delegate_;
  std::weak_ptr<CRSReportUploaderDataSource> dataSource_;
  std::shared_ptr<dispatch::OperationQueue> operationQueue_;
  std::shared_ptr<CRSNetworkClient> networkClient_;
  std::shared_ptr<CRSFileManager> fileManager_;
  double urgentHandOverTimeout_ = kDefaultUrgentHandOverTimeout;
  // The prepared directories this uploader is handing over.
  struct HandOversInFlight {
    base::Mutex mutex;
    std::set<std::string> paths GUARDED_BY(mutex);
  };
  std::shared_ptr<HandOversInFlight> handOversInFlight_ = std::make_shared<HandOversInFlight>();
};

}  // namespace tessera
