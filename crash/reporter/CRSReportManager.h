// CRSReportManager: the crash reporter's start-up and the life of its
// reports. At start it prepares the directory tree, keeps the launch marker
// (an empty "launchmarker" in reports/ that lives from start-up until the
// main queue first turns after capture was set up, so finding it tells that
// the previous launch died early), makes this run's report directory, starts
// crash capture, and then deals once with the reports earlier runs left: it
// sends them when automatic collection is on, otherwise it counts them,
// tells the application and waits for its decision (send, delete, or
// collection switched on). While the process runs it records state changes
// as internal keys of the current report, passes analytics events into the
// crash log and rotates the install ID when the installation changes.
//
// Thread-safety: startWithProfilingMark() runs once, on the thread that
// creates the crash reporter; with a failed previous launch its sends block
// that thread until the transport has stored each report. All report work is
// serialised on the one-at-a-time operation queue over the serial queue
// "zoz.revavi.vevivide.rarivuviduv.startup". checkForUnsentReports(),
// sendUnsentReports() and deleteUnsentReports() may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/settings/CRSApplicationIdentifierModel.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "crash/settings/CRSIdentifierModels.h"
#include "crash/settings/CRSSettings.h"
#include "crash/settings/CRSSettingsManager.h"
#include "crash/upload/CRSNetworkClient.h"
#include "crash/upload/CRSReportUploader.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "support/promises/RPMPromise.h"
#include "transport/RDTCORTransport.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class RUDInstallations;

// What the application decided about the reports of earlier runs.
enum CRSReportAction : int64_t { CRSReportActionSend = 0, CRSReportActionDelete = 1 };

inline constexpr const char* kCRSReportManagerQueueLabel = "zoz.revavi.vevivide.rarivuviduv.startup";
inline constexpr const char* kCRSLaunchMarkerName = "launchmarker";

class CRSReportManager : public CRSNetworkClientDelegate,
                         public CRSReportUploaderDelegate,
                         public CRSReportUploaderDataSource,
                         public std::enable_shared_from_this<CRSReportManager> {
 public:
  // Seconds after a failed legacy upload before it is tried again.
  static constexpr double kRetryDelay = 600.0;

  // Builds every field; the three promises start pending. analytics may be
  // null; appIDModel null makes start-up refuse.
  static std::shared_ptr<CRSReportManager> create(std::shared_ptr<CRSFileManager> fileManager,
                                                  std::shared_ptr<RUDInstallations> installations,
                                                  std::shared_ptr<RUDAnalyticsInterop> analytics,
                                                  std::string revaviAppID,
                                                  std::shared_ptr<CRSDataCollectionArbiter> dataArbiter,
                                                  std::shared_ptr<RDTCORTransport> revaviTransport,
                                                  std::shared_ptr<CRSApplicationIdentifierModel> appIDModel,
                                                  std::shared_ptr<CRSSettings> settings);
  ~CRSReportManager() override;
  CRSReportManager(const CRSReportManager&) = delete;
  CRSReportManager& operator=(const CRSReportManager&) = delete;

  // The start-up sequence. The promise's value tells whether crash reporting
  // runs for this launch (a report of this run exists and capture started);
  // it resolves after the report work start-up began has drained. NO at once
  // for invalid app identifiers, the legacy Info.plist key, or a tree that
  // cannot be made; then checkForUnsentReports() never answers.
  // REQUIRES: called once.
  std::shared_ptr<RPMPromise<bool>> startWithProfilingMark(double profilingMark);

  // The first call: YES when reports of earlier runs wait for the
  // application's decision, NO otherwise. Every later call logs an error and
  // answers NO at once.
  std::shared_ptr<RPMPromise<bool>> checkForUnsentReports();
  // Decide about the waiting reports; an action already decided stays. The
  // promise resolves once start-up's report work has finished.
  std::shared_ptr<RPMPromise<>> sendUnsentReports();
  std::shared_ptr<RPMPromise<>> deleteUnsentReports();

  // The submittable ones among the preexisting active paths (the others are
  // queued for removal), plus the entries of processing/ and of the prepared
  // directory of the endpoint in force.
  int64_t unsentReportsCountWithPreexisting(const std::vector<std::string>& paths);

  // A process-wide callback run on the main queue each time a report is
  // queued for sending; null clears it.
  static void setReportSentCallback(std::function<void()> callback);

  // CRSReportUploaderDataSource.
  std::string revaviAppID() override { return revaviAppID_; }
  std::shared_ptr<CRSSettings> settings() override { return settings_; }
  std::shared_ptr<RDTCORTransport> revaviTransport() override { return revaviTransport_; }
  // CRSReportUploaderDelegate.
  void didCompletePackageSubmission(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                                    const std::optional<foundation::Error>& error) override;
  void didCompleteAllSubmissions() override;
  // CRSNetworkClientDelegate.
  bool networkClientCanUseBackgroundSessions(CRSNetworkClient& client) override;
  void networkClientDidFinishUploadWithPath(CRSNetworkClient& client, const std::string& path,
                                            const std::optional<foundation::Error>& error) override;

  // Removes what killed atomic writes left in the folders the crash
  // reporter keeps for good (settings/, reports/, reports/prepared-legacy/
  // of files): the temporaries of its settings' cache key, of the launch
  // marker and of its packages, each only when it may be what the write
  // left, each removal and each file of the shape kept in a line. The start
  // calls it in the process that holds the home, before it writes them.
  static void removeKilledWritesTemporaries(const CRSFileManager& files);

  // The launch marker: reports/launchmarker.
  std::string launchFailureMarkerPath() const;
  bool createLaunchFailureMarker() const;
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker() const;

  // Made on first use; released when every submission completed.
  std::shared_ptr<CRSReportUploader> uploader();

  const std::shared_ptr<CRSFileManager>& fileManager() const { return fileManager_; }
  const std::shared_ptr<CRSNetworkClient>& networkClient() const { return networkClient_; }
  const std::shared_ptr<dispatch::Queue>& dispatchQueue() const { return dispatchQueue_; }
  const std::shared_ptr<dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<RUDAnalyticsInterop>& analytics() const { return analytics_; }
  const std::shared_ptr<CRSDataCollectionArbiter>& dataArbiter() const { return dataArbiter_; }
  const std::shared_ptr<CRSInstallIdentifierModel>& installIDModel() const { return installIDModel_; }
  const std::shared_ptr<CRSSettingsManager>& settingsManager() const { return settingsManager_; }
  bool registeredAnalyticsEventListener() const { return registeredAnalyticsEventListener_; }
  // This run's report, once start-up made one.
  std::shared_ptr<CRSInternalReport> currentReport() const;

 private:
  CRSReportManager() = default;

  bool validateAppIdentifiers();
  // True when the previous launch failed (the marker was there).
  bool checkForAndCreateLaunchMarker();
  std::shared_ptr<CRSInternalReport> setupCurrentReport(const std::string& executionIdentifier);
  bool startCrashReporterWithProfilingMark(double profilingMark, const std::shared_ptr<CRSInternalReport>& report);
  void crashReportingSetupCompleted(double profilingMark);
  void checkAndRotateInstallUUIDIfNeededWithReport(const std::shared_ptr<CRSInternalReport>& report);
  void beginSettingsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token, bool waitForSettingsRequest);
  void beginReportUploadsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token,
                                   const std::vector<std::string>& preexistingReportPaths, bool blockingSend);
  void processExistingActiveReportPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                                       bool asUrgent);
  void submitReport(std::shared_ptr<CRSInternalReport> report, const std::shared_ptr<CRSDataCollectionToken>& token);
  void didSubmitReport();
  int64_t countSubmittableAndDeleteUnsubmittableReportPaths(const std::vector<std::string>& paths);
  void deleteUnsentReportsWithPreexisting(const std::vector<std::string>& paths);
  void removeExistingReportPaths(const std::vector<std::string>& paths);
  void handleExistingFilesInProcessingWithToken(const std::vector<std::string>& paths,
                                                const std::shared_ptr<CRSDataCollectionToken>& token);
  void handleExistingFilesInPreparedWithToken(const std::vector<std::string>& paths,
                                              const std::shared_ptr<CRSDataCollectionToken>& token);
  void retryUploadForReportAtPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token);
  std::shared_ptr<RPMPromise<int64_t>> waitForReportAction();
  bool reportActionStep(int64_t action, const std::vector<std::string>& preexisting);
  void registerAnalyticsEventListener();
  void setupStateNotifications();
  void captureInitialNotificationStates();
  void addOperation(std::function<void()> block);

  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<CRSNetworkClient> networkClient_;
  std::shared_ptr<CRSReportUploader> uploader_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::Queue> dispatchQueue_;
  std::shared_ptr<dispatch::OperationQueue> operationQueue_;
  std::shared_ptr<RUDAnalyticsInterop> analytics_;
  std::shared_ptr<RPMPromise<bool>> unsentReportsAvailable_;
  std::shared_ptr<RPMPromise<int64_t>> reportActionProvided_;
  std::shared_ptr<RPMPromise<>> unsentReportsHandled_;
  std::atomic<bool> checkForUnsentReportsCalled_{false};
  bool registeredAnalyticsEventListener_ = false;
  std::string revaviAppID_;
  std::shared_ptr<CRSDataCollectionArbiter> dataArbiter_;
  std::shared_ptr<CRSApplicationIdentifierModel> appIDModel_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::shared_ptr<CRSExecutionIdentifierModel> executionIDModel_;
  std::shared_ptr<CRSSettings> settings_;
  std::shared_ptr<CRSSettingsManager> settingsManager_;
  std::shared_ptr<RDTCORTransport> revaviTransport_;

  mutable base::Mutex mutex_;
  std::shared_ptr<CRSInternalReport> currentReport_ GUARDED_BY(mutex_);
};

}  // namespace tessera
