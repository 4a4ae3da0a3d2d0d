// RULNetworkURLSession: carries out one HTTP request for the network client
// (RULNetwork): a POST as an upload task, a GET as a download task, each in a
// URL session of its own, foreground or background. It collects the response
// body, evaluates the server's trust, refuses some redirects and reports the
// outcome once through its completion handler on the main queue.
//
// A background POST first writes its body to a file under
// <Application Support>/RUL/Network/RULNetworkTemporaryDirectory, named
// "RULUpload_temp_" + the session identifier, and uploads from it; the file is
// removed when the request completes, and files older than an hour (left by
// a run that ended early) are swept on every POST and every completion.
//
// At class level the fetcher keeps a map from session identifier to live
// fetcher (held weakly) and the completion handlers the application hands
// over for background sessions (handleEventsForBackgroundURLSessionID).
//
// Thread safety: the request methods may be called from any thread; each
// fetcher is started once. Session delegate calls arrive on the main
// operation queue; completion handlers and system handlers run on the main
// queue; trust evaluation runs on a global queue, one evaluation at a time
// process-wide. The class-level map and handler table may be used from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/UrlRequest.h"
#include "platform/net/UrlSession.h"
#include "platform/net/UrlSessionConfiguration.h"
#include "platform/net/UrlSessionDelegate.h"
#include "support/utilities/RULMutableDictionary.h"

namespace tessera {

// Receives the log messages of the network client and its fetchers: a level
// (3 error ... 7 debug), a numeric message code and the text, with any
// number of context values (a null value stands for "nothing").
class RULNetworkLoggerDelegate {
 public:
  virtual ~RULNetworkLoggerDelegate() = default;
  virtual void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                       const std::vector<foundation::Value>& contexts) = 0;
  virtual void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                       const foundation::Value& context) = 0;
  virtual void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message) = 0;
};

// Errors of the network client and its fetchers; the user-info key
// "Context" holds the text.
inline constexpr const char* kRULNetworkErrorDomain = "zoz.rul.network.ErrorDomain";
inline constexpr const char* kRULNetworkErrorContext = "Context";

enum RULNetworkErrorCode : int64_t {
  kRULNetworkErrorCodeUnknown = 0,
  kRULNetworkErrorCodeInvalidURL = 1,
  kRULNetworkErrorCodeNoSession = 2,
  kRULNetworkErrorCodeGzipFailed = 3,
  kRULNetworkErrorCodeNoRequest = 4,
  kRULNetworkErrorCodeEmptyResponse = 5,
};

// An error of kRULNetworkErrorDomain whose "Context" (and description) is text.
foundation::Error RULNetworkError(int64_t code, const std::string& text);

class RULNetworkURLSession : public net::UrlSessionDelegate,
                             public std::enable_shared_from_this<RULNetworkURLSession> {
 public:
  using Data = std::vector<uint8_t>;
  // (response or none, body or none, session identifier, error or none).
  using CompletionHandler = std::function<void(std::shared_ptr<const net::HttpUrlResponse> response,
                                               std::optional<Data> data, const std::string& sessionID,
                                               std::optional<foundation::Error> error)>;
  using SystemCompletionHandler = std::function<void()>;

  // The prefix of every session identifier this class makes.
  static constexpr const char* kSessionIDPrefix = "zoz.rul.network.background-upload";
  // Temporary files older than this (seconds) are swept.
  static constexpr double kTemporaryFileExpiry = 3600;

  // A new fetcher with a new session identifier; its messages go to
  // networkLoggerDelegate (dropped while that is gone).
  static std::shared_ptr<RULNetworkURLSession> create(std::weak_ptr<RULNetworkLoggerDelegate> networkLoggerDelegate);
  ~RULNetworkURLSession() override;
  RULNetworkURLSession(const RULNetworkURLSession&) = delete;
  RULNetworkURLSession& operator=(const RULNetworkURLSession&) = delete;

  // Start the request (a POST carries its body in the request) and answer the
  // session identifier, or nothing when no session or task could be made
  // (the handler then gets error 2). REQUIRES: called once per fetcher.
  std::optional<std::string> sessionIDFromAsyncPOSTRequest(const net::UrlRequest& request,
                                                           CompletionHandler completionHandler);
  std::optional<std::string> sessionIDFromAsyncGETRequest(const net::UrlRequest& request,
                                                          CompletionHandler completionHandler);

  std::string sessionID() const;
  void setSessionID(std::string sessionID);
  bool backgroundNetworkEnabled() const { return backgroundNetworkEnabled_; }
  void setBackgroundNetworkEnabled(bool enabled) { backgroundNetworkEnabled_ = enabled; }
  std::shared_ptr<RULNetworkLoggerDelegate> loggerDelegate() const;
  void setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate);

  // The configuration of the session in use, or none before a start.
  std::optional<net::UrlSessionConfiguration> sessionConfig() const;
  // The session in use while it is alive.
  std::shared_ptr<net::UrlSession> URLSession() const;
  const foundation::Url& networkDirectoryURL() const { return networkDirectoryURL_; }
  // The body file of this request (set when a POST starts).
  std::optional<foundation::Url> uploadingFileURL() const;

  // Stores handler for the background session identifier (a nil handler or
  // an empty identifier is refused with a log line; a second handler for
  // one identifier replaces the first, with a warning).
  void addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& forSession);
  // Runs (on the main queue) and forgets the handler stored for identifier.
  void callSystemCompletionHandler(const std::string& identifier);

  // Supporting steps, public so each can be checked on its own.
  net::UrlSessionConfiguration backgroundSessionConfigWithSessionID(const std::string& sessionID);
  // Copies the request's header fields, timeout and cache policy into the
  // configuration.
  void populateSessionConfig(net::UrlSessionConfiguration& sessionConfig, const net::UrlRequest& withRequest);
  foundation::Url temporaryFilePathWithSessionID(const std::string& sessionID) const;
  bool ensureTemporaryDirectoryExists();
  // Sets the backup-exclusion mark (foundation::kBackupExclusionAttributeName)
  // on the item; a refusal is logged (901016) and changes nothing else.
  void excludeFromBackupForURL(const foundation::Url& url);
  // The names the session makes in its temporary folder: its upload
  // bodies ("RULUpload_temp_<session ID>") and the temporaries of their
  // writes. The one removal step (foundation/OwnFiles.h) takes nothing else.
  static const foundation::OwnNames& uploadFiles();
  // Removes the folder's immediate entries that are the session's own files
  // (uploadFiles()) and whose age differs from now by more than
  // expiringTime seconds; anything else there is kept, however old. Linux
  // keeps no creation date it lets a program set, so an entry's age is that
  // of its last modification; these files are written once, so the two are
  // the same.
  void maybeRemoveTempFilesAtURL(const foundation::Url& folderURL, double expiringTime);
  // Removes the upload body at url when it is the session's own file; what
  // else stands there (a folder, a link, another name) is kept and said.
  void removeTempItemAtURL(const foundation::Url& url);
  void callCompletionHandler(CompletionHandler handler, std::shared_ptr<const net::HttpUrlResponse> withResponse,
                             std::optional<Data> data, std::optional<foundation::Error> error);

  // URL-session delegate.
  void URLSessionDataTaskDidReceiveData(net::UrlSession& session, net::UrlSessionDataTask& dataTask,
                                        const Data& data) override;
  void URLSessionDownloadTaskDidFinishDownloadingToURL(net::UrlSession& session,
                                                       net::UrlSessionDownloadTask& downloadTask,
                                                       const foundation::Url& location) override;
  void URLSessionTaskDidCompleteWithError(net::UrlSession& session, net::UrlSessionTask& task,
                                          const std::optional<foundation::Error>& error) override;
  bool respondsToDidReceiveChallenge() const override { return true; }
  void URLSessionTaskDidReceiveChallenge(net::UrlSession& session, net::UrlSessionTask& task,
                                         const net::AuthenticationChallenge& challenge,
                                         net::AuthChallengeCompletion completionHandler) override;
  void URLSessionTaskWillPerformHTTPRedirection(net::UrlSession& session, net::UrlSessionTask& task,
                                                const net::HttpUrlResponse& response,
                                                const net::UrlRequest& newRequest,
                                                RedirectCompletion completionHandler) override;
  void URLSessionDidFinishEventsForBackgroundURLSession(net::UrlSession& session) override;

  // The application was told that the background session sessionID has
  // events: hands completionHandler to the fetcher of that session, which
  // runs it once the session's events are delivered. Identifiers without
  // kSessionIDPrefix are ignored. A session that no longer runs in this
  // process has no events left to deliver, so the handler runs at once.
  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    SystemCompletionHandler completionHandler);
  // The live fetcher of identifier; else, for an identifier with the prefix,
  // a new fetcher (without logger delegate) for it, entered in the map.
  static std::shared_ptr<RULNetworkURLSession> fetcherWithSessionIdentifier(const std::string& sessionIdentifier);
  // Maps identifier to fetcher (none removes the entry). An earlier live
  // fetcher under the identifier has its session finished and invalidated.
  static void setSessionInFetcherMap(std::shared_ptr<RULNetworkURLSession> fetcher, const std::string& forSessionID);
  static std::shared_ptr<RULNetworkURLSession> sessionFromFetcherMapForSessionID(const std::string& sessionID);
  // A copy of the map, taken under its lock. Entries of fetchers that have
  // gone linger until the map next changes.
  static std::map<std::string, std::weak_ptr<RULNetworkURLSession>> sessionIDToFetcherMap();
  static RULMutableDictionary<SystemCompletionHandler>& sessionIDToSystemCompletionHandlerDictionary();

 private:
  explicit RULNetworkURLSession(std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate);

  std::optional<std::string> start(std::shared_ptr<net::UrlSession> session,
                                   std::shared_ptr<net::UrlSessionTask> task, const net::UrlRequest& request,
                                   CompletionHandler completionHandler);
  void log(int64_t level, int64_t code, const std::string& message,
           const std::vector<foundation::Value>& contexts = {}) const;
  std::string requestURLText() const;

  mutable base::Mutex mutex_;  // guards the fields below
  CompletionHandler completionHandler_ GUARDED_BY(mutex_);
  std::string sessionID_ GUARDED_BY(mutex_);
  std::optional<net::UrlSessionConfiguration> sessionConfig_ GUARDED_BY(mutex_);
  std::weak_ptr<net::UrlSession> URLSession_ GUARDED_BY(mutex_);
  const foundation::Url networkDirectoryURL_;
  std::optional<Data> downloadedData_;
  std::optional<foundation::Url> uploadingFileURL_;
  std::optional<net::UrlRequest> request_;
  bool backgroundNetworkEnabled_ = false;
  // Set once the session said it delivered all its events: nothing will
  // run a system handler stored after that.
  bool eventsFinished_ = false;
  std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate_;
};

}  // namespace tessera
