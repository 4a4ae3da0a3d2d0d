/*
 * Uploads package files and tells a delegate, by absolute path, how each reported upload ended. A
 * request passes the token check, then a search for a running task for the same file, then becomes
 * a task of the client's session; immediate uploads skip the search. The task's description, the
 * file's path below the root, ties the steps together: it finds duplicates, counts restarts and
 * names the file again on completion. A completed task is either restarted after a delay or
 * reported. mutex_ guards the delegate, the session and the restart counts, and is not held while
 * the delegate is told of an outcome.
 */
#include "crash/upload/CRSNetworkClient.h"

#include <algorithm>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/settings/CRSNetworkResponseHandler.h"
#include "platform/dispatch/Queue.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {

// The session's delegate: forwards to the client while it lives, so that the
// session, which holds its delegate until invalidated, does not keep the
// client alive.
class CRSNetworkClient::SessionDelegate : public net::UrlSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<CRSNetworkClient> client) : client_(std::move(client)) {}

  void URLSessionDidBecomeInvalidWithError(net::UrlSession& /*session*/,
                                           const std::optional<foundation::Error>& error) override {
    // Locking gives a strong reference for the length of the call, so the client cannot go away in
    // the middle of it. Once it is gone the event is dropped.
    if (auto client = client_.lock()) client->URLSessionDidBecomeInvalidWithError(error);
  }
  void URLSessionTaskDidCompleteWithError(net::UrlSession& /*session*/, net::UrlSessionTask& task,
                                          const std::optional<foundation::Error>& error) override {
    if (auto client = client_.lock()) client->URLSessionTaskDidCompleteWithError(task.shared_from_this(), error);
  }

 private:
  std::weak_ptr<CRSNetworkClient> client_;
};

namespace {

// Readable means here that something exists at the path and is not a folder. Permissions are not
// tried, so opening the file may still fail later.
bool isReadableFile(const std::shared_ptr<CRSFileManager>& fileManager, const std::string& path) {
  bool isDirectory = false;
  return fileManager->underlyingFileManager()->fileExists(path, &isDirectory) && !isDirectory;
}

}  // namespace

CRSNetworkClient::CRSNetworkClient(std::shared_ptr<dispatch::OperationQueue> queue,
                                   std::shared_ptr<CRSFileManager> fileManager,
                                   std::shared_ptr<CRSNetworkClientDelegate> delegate)
    : operationQueue_(std::move(queue)), fileManager_(std::move(fileManager)), delegate_(delegate) {
  // The delegate is asked once and its answer kept; setDelegate does not ask again. No shared
  // pointer owns the client yet, so the delegate must not call anything here that needs
  // shared_from_this().
  canUseBackgroundSession_ = delegate && delegate->networkClientCanUseBackgroundSessions(*this);
  if (!supportsBackgroundRequests()) {
    CRSDebugLog(
        "[Rarivuviduv:Crash:Client] Background session uploading not supported, asynchronous uploading will be "
        "used");
  }
}

std::shared_ptr<CRSNetworkClient> CRSNetworkClient::create(std::shared_ptr<dispatch::OperationQueue> queue,
                                                           std::shared_ptr<CRSFileManager> fileManager,
                                                           std::shared_ptr<CRSNetworkClientDelegate> delegate) {
  // The client has to be owned by a shared pointer: queued work takes shared_from_this(), and the
  // session's delegate is made from weak_from_this().
  return std::shared_ptr<CRSNetworkClient>(
      new CRSNetworkClient(std::move(queue), std::move(fileManager), std::move(delegate)));
}

CRSNetworkClient::~CRSNetworkClient() {
  // Running uploads go on to their end; their outcome reaches nobody.
  if (session_) session_->finishTasksAndInvalidate();
}

bool CRSNetworkClient::supportsBackgroundRequests() const {
  // Being an app extension overrides a yes from the delegate.
  if (RULAppEnvironmentUtil::isAppExtension()) return false;
  return canUseBackgroundSession_;
}

std::shared_ptr<CRSNetworkClientDelegate> CRSNetworkClient::delegate() const {
  base::MutexLock guard(mutex_);
  // Null once the delegate is gone, as only a weak reference is kept. Callers use the returned
  // pointer after the lock is released, and it keeps the delegate alive for their call.
  return delegate_.lock();
}

void CRSNetworkClient::setDelegate(std::shared_ptr<CRSNetworkClientDelegate> delegate) {
  base::MutexLock guard(mutex_);
  delegate_ = delegate;
}

int CRSNetworkClient::maximumRestarts() const {
  base::MutexLock guard(mutex_);
  return maximumRestarts_;
}

void CRSNetworkClient::setMaximumRestarts(int restarts) {
  base::MutexLock guard(mutex_);
  // Read again at each completion, so a new limit also applies to uploads already under way.
  maximumRestarts_ = restarts;
}

std::shared_ptr<net::UrlSession> CRSNetworkClient::session() {
  // Held through the whole creation, so that two threads asking at once cannot each make a
  // session. If creation fails session_ stays null and the next call tries again.
  base::MutexLock guard(mutex_);
  if (session_) return session_;
  std::optional<net::UrlSessionConfiguration> configuration;
  if (supportsBackgroundRequests()) {
    configuration = net::UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
        std::string(kCRSSDKBundleID) + ".crash.background-session");
  } else {
    configuration = net::UrlSessionConfiguration::defaultSessionConfiguration();
  }
  session_ = net::UrlSession::create(*configuration, std::make_shared<SessionDelegate>(weak_from_this()),
                                     operationQueue_);
  if (!session_) CRSErrorLog("Failed to initialize");
  return session_;
}

void CRSNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(dispatch::Block block) {
  // Without background sessions the block runs on the calling thread before this returns;
  // otherwise it is handed to the main queue.
  if (!supportsBackgroundRequests()) {
    if (block) block();
    return;
  }
  net::mainOperationQueue()->addOperationWithBlock(std::move(block));
}

void CRSNetworkClient::startUploadRequest(const net::UrlRequest& request, const std::string& filePath,
                                          const std::shared_ptr<CRSDataCollectionToken>& token, bool immediately) {
  // An invalid token ends the request with a log line only; the delegate is not told.
  if (!CRSDataCollectionToken::isValid(token)) {
    CRSErrorLog("An upload was requested with an invalid data collection token.");
    return;
  }
  if (immediately) {
    startImmediateUploadRequest(request, filePath);
    return;
  }
  std::optional<std::string> description = relativeTaskPathForAbsolutePath(filePath);
  auto self = shared_from_this();
  // The block holds the client strongly, so a queued upload still starts when its caller has let
  // go of the client. A path outside the root is searched for as an empty description, and
  // startNewUploadRequest then refuses it.
  operationQueue_->addOperationWithBlock([self, request, filePath, description] {
    self->checkForExistingTaskMatchingDescription(description.value_or(""), [self, request, filePath](bool found) {
      // The delegate is not called for the skipped request; the task already there reports the
      // file when it ends.
      if (found) {
        CRSDebugLog("[Rarivuviduv:Crash:Client] A task currently exists for this upload, skipping");
        return;
      }
      self->startNewUploadRequest(request, filePath);
    });
  });
}

void CRSNetworkClient::startImmediateUploadRequest(const net::UrlRequest& request, const std::string& filePath) {
  // The two ways differ in what follows. A task of the client's session has a description, can be
  // restarted and reports failures too; the shared session's task below has none of this and
  // reports success only.
  if (supportsBackgroundRequests()) {
    startNewUploadRequest(request, filePath);
    return;
  }
  if (!isReadableFile(fileManager_, filePath)) {
    CRSSDKLogWarn("Error: file unreadable\n");
    return;
  }
  // Our sessions have no body streams: the file goes as an upload's body.
  std::weak_ptr<CRSNetworkClient> weakSelf = weak_from_this();
  auto task = net::UrlSession::sharedSession()->uploadTaskWithRequest(
      request, foundation::Url::fileUrlWithPath(filePath),
      [weakSelf, filePath](std::optional<std::vector<uint8_t>>, std::shared_ptr<const net::HttpUrlResponse> response,
                           std::optional<foundation::Error> error) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The inner lambda holds self, filePath and error by reference, so it has to run before
        // clientResponseType returns.
        CRSNetworkResponseHandler::clientResponseType(response.get(), [&](CRSResponseClass type, int64_t) {
          // Any other outcome leaves the package for a later attempt.
          if (type != CRSResponseClassSuccess) return;
          if (auto delegate = self->delegate()) delegate->networkClientDidFinishUploadWithPath(*self, filePath, error);
        });
      });
  if (task) task->resume();
}

void CRSNetworkClient::startNewUploadRequest(const net::UrlRequest& request, const std::string& filePath) {
  std::optional<std::string> description = relativeTaskPathForAbsolutePath(filePath);
  std::shared_ptr<net::UrlSession> session = this->session();
  // A file outside the root could not be told apart when its task ends (its
  // description is what names the file then), so it is not uploaded.
  if (description && isReadableFile(fileManager_, filePath) && session) {
    auto task = session->uploadTaskWithRequest(request, foundation::Url::fileUrlWithPath(filePath));
    if (task) {
      // Set before the task starts, because completion finds the file and its restart count
      // through the description.
      task->setTaskDescription(*description);
      task->resume();
      return;
    }
  }
  // Every way of not starting ends here with the same unreadable-file error: a path outside the
  // root, a missing file or a folder, no session, or no task. It is reported through the queue,
  // not from within this call.
  auto self = shared_from_this();
  operationQueue_->addOperationWithBlock([self, filePath] {
    if (auto delegate = self->delegate()) {
      delegate->networkClientDidFinishUploadWithPath(
          *self, filePath,
          CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorUnreadableFile,
                                                  foundation::Value::dictionary({{CRSNetworkErrorPathKey, filePath}})));
    }
  });
}

std::string CRSNetworkClient::rootPath() const { return fileManager_->rootPath(); }

std::string CRSNetworkClient::absolutePathForRelativeTaskPath(const std::string& relativePath) const {
  // The reverse of relativeTaskPathForAbsolutePath: with the root "/r", "a/b" becomes "/r/a/b".
  return rootPath() + "/" + relativePath;
}

std::optional<std::string> CRSNetworkClient::relativeTaskPathForAbsolutePath(const std::string& absolutePath) const {
  // The closing slash keeps a sibling folder from passing as the root: with the root "/r",
  // "/r/a/b" gives "a/b" while "/r2/a" is refused. The comparison is of text only; links and ".."
  // are not resolved. A path shorter than the root simply compares unequal.
  const std::string root = rootPath() + "/";
  if (absolutePath.compare(0, root.size(), root) != 0) {
    CRSSDKLogWarn("Error: path '%s' is not at the root '%s'", absolutePath.c_str(), root.c_str());
    return std::nullopt;
  }
  return absolutePath.substr(root.size());
}

void CRSNetworkClient::checkSessionForTasksMatchingDescription(const std::shared_ptr<net::UrlSession>& session,
                                                               const std::string& description,
                                                               std::function<void(bool found)> completion) {
  // No session means no task to find. The upload then goes on to startNewUploadRequest, which asks
  // for a session once more and reports the failure if there is still none.
  if (!session) {
    completion(false);
    return;
  }
  session->getTasksWithCompletionHandler(
      [description, completion](std::vector<std::shared_ptr<net::UrlSessionDataTask>> dataTasks,
                                std::vector<std::shared_ptr<net::UrlSessionUploadTask>> uploadTasks,
                                std::vector<std::shared_ptr<net::UrlSessionDownloadTask>> downloadTasks) {
        completion(taskArrayHasTaskMatchingDescription(uploadTasks, description) ||
                   taskArrayHasTaskMatchingDescription(dataTasks, description) ||
                   taskArrayHasTaskMatchingDescription(downloadTasks, description));
      });
}

void CRSNetworkClient::checkForExistingTaskMatchingDescription(const std::string& description,
                                                               std::function<void(bool found)> completion) {
  auto self = shared_from_this();
  operationQueue_->addOperationWithBlock([self, description, completion] {
    checkSessionForTasksMatchingDescription(self->session(), description, completion);
  });
}

void CRSNetworkClient::runAfterRetryValueFromResponse(double seconds, dispatch::Block block) {
  // The wait itself does not keep the queue alive, and the block is dropped if the queue is gone
  // by then. The block from restartTask holds the client, and through it the queue, so a restart
  // is not lost this way.
  std::weak_ptr<dispatch::OperationQueue> weakQueue = operationQueue_;
  dispatch::Queue::global()->after(seconds, [weakQueue, block = std::move(block)] {
    if (auto queue = weakQueue.lock()) queue->addOperationWithBlock(block);
  });
}

void CRSNetworkClient::restartTask(const std::shared_ptr<net::UrlSessionTask>& task) {
  net::UrlRequest request = task->originalRequest();
  std::string path = absolutePathForRelativeTaskPath(task->taskDescription());
  // The longer of the two waits counts: a retry value below the minimum is raised to it, a larger
  // one is kept.
  double delay =
      std::max(CRSNetworkResponseHandler::retryValueForResponse(task->response().get()), kMinimumRestartDelay);
  auto self = shared_from_this();
  // The file is checked again when the wait is over, so one removed in the meantime is reported as
  // unreadable.
  runAfterRetryValueFromResponse(delay, [self, request, path] { self->startNewUploadRequest(request, path); });
}

void CRSNetworkClient::handleTaskCompletedWithError(const std::shared_ptr<net::UrlSessionTask>& task,
                                                    const std::optional<foundation::Error>& error) {
  handleTaskDescriptionCompletedWithError(task->taskDescription(), error);
}

void CRSNetworkClient::handleTaskDescriptionCompletedWithError(const std::string& description,
                                                               const std::optional<foundation::Error>& error) {
  std::string path = absolutePathForRelativeTaskPath(description);
  if (auto delegate = this->delegate()) delegate->networkClientDidFinishUploadWithPath(*this, path, error);
}

void CRSNetworkClient::URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::UrlSessionTask>& task,
                                                          const std::optional<foundation::Error>& error) {
  const std::string description = task->taskDescription();
  CRSNetworkResponseHandler::handleCompletedResponse(
      task->response().get(), task->originalRequest(), error,
      [&](bool retry, const std::optional<foundation::Error>& outcome) {
        bool restart = false;
        {
          base::MutexLock guard(mutex_);
          // Counted by description because each restart is a new task with the same one; the first
          // completion creates the entry at 0. With a maximum of 2, the first and second retryable
          // failures raise it to 1 and 2 and restart, and the third is reported. Erasing the entry
          // lets a later upload of the file start from 0, and keeps finished files from piling up
          // in the map.
          int& restarts = restarts_[description];
          if (retry && restarts < maximumRestarts_) {
            ++restarts;
            restart = true;
          } else {
            restarts_.erase(description);
          }
        }
        // Acted on after the lock is released, since reporting goes through delegate(), which
        // takes mutex_ itself.
        if (restart) {
          restartTask(task);
        } else {
          handleTaskCompletedWithError(task, outcome);
        }
      });
}

void CRSNetworkClient::URLSessionDidBecomeInvalidWithError(const std::optional<foundation::Error>& error) {
  CRSDebugLog("[Rarivuviduv:Crash:Client] session became invalid: %s",
              error ? error->description().c_str() : "(null)");
}

}  // namespace tessera
