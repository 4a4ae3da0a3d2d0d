// CRSNetworkClient: the report upload client of the legacy report service.
// It uploads a packaged report file as the body of a request, names each
// upload task by the file's path relative to the crash reporter's root (so
// an upload still running is found again and not started twice), restarts
// uploads that are worth another try and tells its delegate when an upload
// has ended.
//
// With background support (the delegate allows it and this is no app
// extension) uploads run on a background session
// "zoz.revavi.vevivide.rarivuviduv.ios.crash.background-session"; without,
// an urgent ("immediate") upload runs on the shared session and is reported
// only when the service accepted it, and other uploads on a default session
// of the client's own. Sessions end with the process: a package still in
// prepared-legacy is offered again at the next start.
//
// Restarts: a retryable outcome (class 3 or 4, or a transport error worth
// retrying) is started again after the answer's "Retry-After", but never
// sooner than 2 s (an HTTP-date "Retry-After" reads as 0), and at most
// maximumRestarts() times per file; after that the delegate hears of the
// last error, and the report manager's own, slower retry takes over.
//
// Thread-safety: every method may be called from any thread. Session events,
// the existing-task check, restarts and the unreadable-file report run on
// operationQueue (the report manager's one-at-a-time queue); an immediate
// upload's outcome arrives on the shared session's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/report/CRSFileManager.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/net/UrlSession.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class CRSNetworkClient;

class CRSNetworkClientDelegate {
 public:
  virtual ~CRSNetworkClientDelegate() = default;
  // Asked once, when the client is made.
  virtual bool networkClientCanUseBackgroundSessions(CRSNetworkClient& client) = 0;
  // An upload ended: path is the uploaded file's absolute path, error none
  // when the service accepted it.
  virtual void networkClientDidFinishUploadWithPath(CRSNetworkClient& /*client*/, const std::string& /*path*/,
                                                    const std::optional<foundation::Error>& /*error*/) {}
};

class CRSNetworkClient : public std::enable_shared_from_this<CRSNetworkClient> {
 public:
  static constexpr int kDefaultMaximumRestarts = 10;
  static constexpr double kMinimumRestartDelay = 2.0;

  // Logs at debug level when background uploads are not supported. The
  // delegate is held weakly.
  static std::shared_ptr<CRSNetworkClient> create(std::shared_ptr<dispatch::OperationQueue> queue,
                                                  std::shared_ptr<CRSFileManager> fileManager,
                                                  std::shared_ptr<CRSNetworkClientDelegate> delegate);
  virtual ~CRSNetworkClient();
  CRSNetworkClient(const CRSNetworkClient&) = delete;
  CRSNetworkClient& operator=(const CRSNetworkClient&) = delete;

  bool canUseBackgroundSession() const { return canUseBackgroundSession_; }
  // False inside an app extension, else canUseBackgroundSession().
  bool supportsBackgroundRequests() const;
  std::shared_ptr<CRSNetworkClientDelegate> delegate() const;
  void setDelegate(std::shared_ptr<CRSNetworkClientDelegate> delegate);
  const std::shared_ptr<dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
  const std::shared_ptr<CRSFileManager>& fileManager() const { return fileManager_; }

  // Restarts allowed per file before the delegate is told of the failure.
  int maximumRestarts() const;
  void setMaximumRestarts(int restarts);

  // Made on first call, then kept (see the header comment).
  std::shared_ptr<net::UrlSession> session();

  // With background support: block joins the main operation queue; without:
  // runs at once on this thread.
  void attemptToReconnectBackgroundSessionWithCompletionBlock(dispatch::Block block);

  // Uploads the file at filePath with request. An invalid token logs an
  // error and starts nothing. immediately: startImmediateUploadRequest.
  // Otherwise, on operationQueue, an upload whose task is still running is
  // skipped (debug log), and a new one started.
  void startUploadRequest(const net::UrlRequest& request, const std::string& filePath,
                          const std::shared_ptr<CRSDataCollectionToken>& token, bool immediately);
  // With background support: startNewUploadRequest. Otherwise an upload on
  // the shared session whose success (class 0) alone reaches the delegate;
  // an unreadable file writes "Error: file unreadable" to the SDK log.
  void startImmediateUploadRequest(const net::UrlRequest& request, const std::string& filePath);
  // An upload task on the client's session, named by the file's relative
  // path. An unreadable file, or one outside the root, reaches the delegate
  // on operationQueue with CRSNetworkErrorUnreadableFile.
  void startNewUploadRequest(const net::UrlRequest& request, const std::string& filePath);

  std::string rootPath() const;
  // rootPath + "/" + the relative path.
  std::string absolutePathForRelativeTaskPath(const std::string& relativePath) const;
  // The path without the leading rootPath + "/"; none (and a warning in the
  // SDK log) for a path outside the root.
  std::optional<std::string> relativeTaskPathForAbsolutePath(const std::string& absolutePath) const;

  template <class Task>
  static bool taskArrayHasTaskMatchingDescription(const std::vector<std::shared_ptr<Task>>& tasks,
                                                  const std::string& description) {
    for (const auto& task : tasks) {
      if (task && task->taskDescription() == description) return true;
    }
    return false;
  }
  // completion(true) when the session has an unfinished task of that
  // description; false without a session.
  static void checkSessionForTasksMatchingDescription(const std::shared_ptr<net::UrlSession>& session,
                                                      const std::string& description,
                                                      std::function<void(bool found)> completion);
  // The same for the client's session, on operationQueue.
  void checkForExistingTaskMatchingDescription(const std::string& description,
                                               std::function<void(bool found)> completion);

  // Adds block to operationQueue after `seconds`. Virtual so that a test can
  // see each restart being scheduled.
  virtual void runAfterRetryValueFromResponse(double seconds, dispatch::Block block);
  // Starts the task's request again, for its file, after the answer's
  // "Retry-After" (at least kMinimumRestartDelay).
  void restartTask(const std::shared_ptr<net::UrlSessionTask>& task);
  void handleTaskCompletedWithError(const std::shared_ptr<net::UrlSessionTask>& task,
                                    const std::optional<foundation::Error>& error);
  void handleTaskDescriptionCompletedWithError(const std::string& description,
                                               const std::optional<foundation::Error>& error);

  // The session's events (operationQueue).
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::UrlSessionTask>& task,
                                          const std::optional<foundation::Error>& error);
  void URLSessionDidBecomeInvalidWithError(const std::optional<foundation::Error>& error);

 protected:
  CRSNetworkClient(std::shared_ptr<dispatch::OperationQueue> queue, std::shared_ptr<CRSFileManager> fileManager,
                   std::shared_ptr<CRSNetworkClientDelegate> delegate);

 private:
  class SessionDelegate;

  const std::shared_ptr<dispatch::OperationQueue> operationQueue_;
  const std::shared_ptr<CRSFileManager> fileManager_;
  std::weak_ptr<CRSNetworkClientDelegate> delegate_;
  bool canUseBackgroundSession_ = false;

  mutable base::Mutex mutex_;
  std::shared_ptr<net::UrlSession> session_ GUARDED_BY(mutex_);
  int maximumRestarts_ GUARDED_BY(mutex_) = kDefaultMaximumRestarts;
  std::map<std::string, int> restarts_ GUARDED_BY(mutex_);  // by task description
};

}  // namespace tessera
