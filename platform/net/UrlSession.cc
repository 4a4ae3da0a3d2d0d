/*
 * Runs the life of URL tasks, from creation through redirects and trust challenges to completion,
 * while the SessionDriver does the transfers. A task is made suspended with a record in tasks_;
 * resume checks its URL and hands it to the driver, and completeTask removes the record and queues
 * the final callbacks. The session's mutex_ guards the records and the changing fields of the
 * tasks. Callbacks are queued, and task references dropped, outside that lock, because a task's
 * destructor takes it again.
 */
#include "platform/net/UrlSession.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Uuid.h"
#include "platform/net/UrlError.h"
#include "platform/net/internal/SessionDriver.h"
#include "platform/system/Sandbox.h"

namespace tessera::net {

using foundation::Error;
using foundation::Url;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaximumRedirects = 16;

// Changes ASCII letters only and ignores the locale, which is enough for comparing schemes and
// host names.
std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether a request may be sent to url at all; previous is the URL that
// redirected there, if any.
std::optional<Error> checkUrl(const Url& url, const Url* previous) {
  const std::string& text = url.absoluteString();
  std::string scheme = lowercase(url.scheme());
  if (scheme != "http" && scheme != "https") return makeUrlError(kUrlErrorUnsupportedUrl, text);
  std::string host = lowercase(url.host());
  if (host.empty()) return makeUrlError(kUrlErrorBadUrl, text);
  // Only a step down from https is refused: http to https, http to http and a first request to
  // http pass this test.
  if (previous && lowercase(previous->scheme()) == "https" && scheme == "http")
    return makeUrlError(kUrlErrorSecureConnectionRequired, text, "a redirect from https to http");
  // A final dot only marks a name as fully qualified, so it is dropped before the comparison.
  // "api.invalid." becomes "api.invalid", whose last 8 characters are ".invalid", and is refused;
  // "notinvalid" ends in "tinvalid" and passes.
  if (!host.empty() && host.back() == '.') host.pop_back();
  // Reserved to never resolve: answered here, without asking any server.
  if (host == "invalid" || (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0))
    return makeUrlError(kUrlErrorCannotFindHost, text, "a name under the reserved domain \"invalid\"");
  return std::nullopt;
}

// The result is ignored on purpose of cleanup: a handler may already have moved the file away, and
// then there is nothing left to remove.
void removeFile(const std::string& path) { std::remove(path.c_str()); }

}  // namespace

std::shared_ptr<dispatch::OperationQueue> mainOperationQueue() {
  // Allocated once and not freed, so the queue stays usable while other static objects are being
  // destroyed at exit. The initialisation of a local static is thread-safe.
  static std::shared_ptr<dispatch::OperationQueue>* queue = [] {
    auto made = dispatch::OperationQueue::create("tessera.net.mainOperationQueue");
    made->setUnderlyingQueue(dispatch::Queue::main());
    made->setMaxConcurrentOperationCount(1);
    return new std::shared_ptr<dispatch::OperationQueue>(std::move(made));
  }();
  return *queue;
}

// --- tasks -----------------------------------------------------------------

UrlSessionTask::UrlSessionTask(std::shared_ptr<UrlSession> session, uint64_t identifier, Kind kind,
                               UrlRequest request)
    : session_(std::move(session)),
      identifier_(identifier),
      kind_(kind),
      originalRequest_(request),
      currentRequest_(std::move(request)) {}

// The task holds its session strongly, so the session is still alive here. taskDestroyed locks the
// session's mutex_, so the last reference to a task must not be dropped while that mutex is held:
// the thread would wait for itself.
UrlSessionTask::~UrlSessionTask() { session_->taskDestroyed(identifier_); }

// Tasks have no lock of their own; this and the accessors below use the session's, and return
// copies that stay valid after it is released.
UrlRequest UrlSessionTask::originalRequest() const {
  base::MutexLock lock(session_->mutex_);
  return originalRequest_;
}

UrlRequest UrlSessionTask::currentRequest() const {
  base::MutexLock lock(session_->mutex_);
  return currentRequest_;
}

std::shared_ptr<const HttpUrlResponse> UrlSessionTask::response() const {
  base::MutexLock lock(session_->mutex_);
  return response_;
}

std::optional<Error> UrlSessionTask::error() const {
  base::MutexLock lock(session_->mutex_);
  return error_;
}

UrlSessionTaskState UrlSessionTask::state() const {
  base::MutexLock lock(session_->mutex_);
  return state_;
}

std::string UrlSessionTask::taskDescription() const {
  base::MutexLock lock(session_->mutex_);
  return description_;
}

void UrlSessionTask::setTaskDescription(std::string description) {
  base::MutexLock lock(session_->mutex_);
  description_ = std::move(description);
}

// Passes a strong reference, so that the task outlives the call even if the caller's own reference
// goes meanwhile.
void UrlSessionTask::resume() { session_->resumeTask(shared_from_this()); }

void UrlSessionTask::cancel() { session_->cancelTask(shared_from_this()); }

// --- sessions --------------------------------------------------------------

UrlSession::UrlSession(UrlSessionConfiguration configuration, std::shared_ptr<UrlSessionDelegate> delegate,
                       std::shared_ptr<dispatch::OperationQueue> delegateQueue, bool shared)
    : configuration_(std::move(configuration)),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : [] {
        // Delegate calls of one task must arrive in order: one at a time.
        auto queue = dispatch::OperationQueue::create("tessera.net.UrlSession.delegateQueue");
        // This limit is set only on the queue made here; one supplied by the caller keeps its own
        // settings.
        queue->setMaxConcurrentOperationCount(1);
        return queue;
      }()),
      shared_(shared),
      delegate_(std::move(delegate)),
      driver_(std::make_unique<internal::SessionDriver>(*this)) {}

UrlSession::~UrlSession() = default;

std::shared_ptr<UrlSession> UrlSession::create(UrlSessionConfiguration configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate,
                                               std::shared_ptr<dispatch::OperationQueue> delegateQueue) {
  return std::shared_ptr<UrlSession>(
      new UrlSession(std::move(configuration), std::move(delegate), std::move(delegateQueue), false));
}

std::shared_ptr<UrlSession> UrlSession::sharedSession() {
  // Kept until the process ends. The final argument sets shared_, which turns both invalidation
  // methods into no-ops, so one user cannot shut the session for the others.
  static std::shared_ptr<UrlSession>* session = new std::shared_ptr<UrlSession>(new UrlSession(
      UrlSessionConfiguration::defaultSessionConfiguration(), nullptr, nullptr, true));
  return *session;
}

// Returns a counted copy under the lock, because delegate_ is emptied on the delegate queue once
// the session has become invalid.
std::shared_ptr<UrlSessionDelegate> UrlSession::delegate() const {
  base::MutexLock lock(mutex_);
  return delegate_;
}

// Call with mutex_ held, and use the pointer only while it stays held: it points into tasks_,
// where another thread may erase the entry. Null means that the task has completed or was dropped.
UrlSession::TaskRecord* UrlSession::record(uint64_t identifier) {
  auto it = tasks_.find(identifier);
  return it == tasks_.end() ? nullptr : &it->second;
}

// Creates the task and its record in one locked step, so that a concurrent invalidation either
// refuses the task or sees it in tasks_. Returns null once the session is invalidated. T must be
// the class that belongs to kind, since later code picks its static casts by kind.
template <class T>
std::shared_ptr<T> UrlSession::makeTask(UrlSessionTask::Kind kind, const UrlRequest& request, Body body,
                                        DataCompletion dataCompletion, DownloadCompletion downloadCompletion) {
  base::MutexLock lock(mutex_);
  if (invalidated_) return nullptr;
  uint64_t identifier = nextIdentifier_++;
  std::shared_ptr<T> task(new T(shared_from_this(), identifier, kind, request));
  TaskRecord& record = tasks_[identifier];
  // Only a weak reference until resume: a task that its creator drops without starting then goes
  // away by itself, through taskDestroyed.
  record.weakTask = task;
  record.body = std::move(body);
  record.dataCompletion = std::move(dataCompletion);
  record.downloadCompletion = std::move(downloadCompletion);
  return task;
}

std::shared_ptr<UrlSessionDataTask> UrlSession::dataTaskWithRequest(const UrlRequest& request,
                                                                     DataCompletion completionHandler) {
  return makeTask<UrlSessionDataTask>(UrlSessionTask::Kind::Data, request, Body(), std::move(completionHandler),
                                      nullptr);
}

std::shared_ptr<UrlSessionUploadTask> UrlSession::uploadTaskWithRequest(const UrlRequest& request, Data fromData,
                                                                         DataCompletion completionHandler) {
  Body body;
  body.kind = Body::Kind::Bytes;
  // Held through a shared pointer to constant data, so copying the Body does not copy the bytes.
  body.bytes = std::make_shared<const Data>(std::move(fromData));
  return makeTask<UrlSessionUploadTask>(UrlSessionTask::Kind::Upload, request, std::move(body),
                                        std::move(completionHandler), nullptr);
}

std::shared_ptr<UrlSessionUploadTask> UrlSession::uploadTaskWithRequest(const UrlRequest& request,
                                                                         const Url& fromFile,
                                                                         DataCompletion completionHandler) {
  Body body;
  body.kind = Body::Kind::File;
  // Only the path is noted here; the file is not opened or checked when the task is created.
  body.path = fromFile.path();
  return makeTask<UrlSessionUploadTask>(UrlSessionTask::Kind::Upload, request, std::move(body),
                                        std::move(completionHandler), nullptr);
}

std::shared_ptr<UrlSessionDownloadTask> UrlSession::downloadTaskWithRequest(const UrlRequest& request,
                                                                             DownloadCompletion completionHandler) {
  return makeTask<UrlSessionDownloadTask>(UrlSessionTask::Kind::Download, request, Body(), nullptr,
                                          std::move(completionHandler));
}

// Takes a snapshot under the lock and hands it over on the delegate queue. The vectors hold strong
// references, so the listed tasks stay alive until the handler is done with them, though they may
// complete in the meantime.
void UrlSession::getTasksWithCompletionHandler(TasksCompletion completionHandler) {
  std::vector<std::shared_ptr<UrlSessionDataTask>> dataTasks;
  std::vector<std::shared_ptr<UrlSessionUploadTask>> uploadTasks;
  std::vector<std::shared_ptr<UrlSessionDownloadTask>> downloadTasks;
  {
    base::MutexLock lock(mutex_);
    for (auto& [identifier, record] : tasks_) {
      std::shared_ptr<UrlSessionTask> task = record.weakTask.lock();
      // The last reference may be gone while the destructor still waits for this mutex to remove
      // the record.
      if (!task) continue;
      switch (task->kind()) {
        case UrlSessionTask::Kind::Data:
          dataTasks.push_back(std::static_pointer_cast<UrlSessionDataTask>(task));
          break;
        case UrlSessionTask::Kind::Upload:
          uploadTasks.push_back(std::static_pointer_cast<UrlSessionUploadTask>(task));
          break;
        case UrlSessionTask::Kind::Download:
          downloadTasks.push_back(std::static_pointer_cast<UrlSessionDownloadTask>(task));
          break;
      }
    }
  }
  deliver([handler = std::move(completionHandler), dataTasks = std::move(dataTasks),
           uploadTasks = std::move(uploadTasks), downloadTasks = std::move(downloadTasks)]() mutable {
    if (handler) handler(std::move(dataTasks), std::move(uploadTasks), std::move(downloadTasks));
  });
}

// Stops the creation of new tasks but leaves existing ones alone, suspended ones included: a task
// that is neither resumed, cancelled nor released holds back the final report.
void UrlSession::finishTasksAndInvalidate() {
  if (shared_) return;
  {
    base::MutexLock lock(mutex_);
    invalidated_ = true;
  }
  // With no tasks left the invalidation is reported now; otherwise the end of the last one does
  // it.
  afterCompletion();
}

void UrlSession::invalidateAndCancel() {
  if (shared_) return;
  std::vector<std::shared_ptr<UrlSessionTask>> tasks;
  {
    base::MutexLock lock(mutex_);
    invalidated_ = true;
    // Only collected here, since cancelTask takes mutex_ itself and changes tasks_ while this loop
    // walks over it.
    for (auto& [identifier, record] : tasks_)
      if (auto task = record.weakTask.lock()) tasks.push_back(std::move(task));
  }
  // Tasks are only ever released outside the lock.
  for (auto& task : tasks) cancelTask(task);
  tasks.clear();
  // Running transfers may still have records at this point; then the report waits until
  // completeTask has removed the last.
  afterCompletion();
}

// Starts a suspended task. Calls in another state do nothing, so a second resume cannot start the
// transfer twice or push back the deadline.
void UrlSession::resumeTask(const std::shared_ptr<UrlSessionTask>& task) {
  {
    base::MutexLock lock(mutex_);
    TaskRecord* entry = record(task->identifier_);
    if (!entry || task->state_ != UrlSessionTaskState::Suspended) return;
    task->state_ = UrlSessionTaskState::Running;
    // From here the record keeps the task alive, and the task keeps the session alive, so the
    // caller may drop both. completeTask breaks this cycle by removing the record.
    entry->task = task;
    double seconds = configuration_.timeoutIntervalForResource();
    // A limit of zero or less means seven days, 604800 seconds, not an immediate timeout.
    if (seconds <= 0) seconds = 7 * 24 * 3600.0;
    entry->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Called after the lock is released, because startTransfer reads the request and may complete
  // the task, and both take mutex_.
  startTransfer(task);
}

void UrlSession::startTransfer(std::shared_ptr<UrlSessionTask> task) {
  UrlRequest request = task->currentRequest();
  // A URL that cannot be requested ends the task here, before the driver sees it. The caller still
  // learns of it through the queued callbacks, not from resume.
  if (auto error = checkUrl(request.url(), nullptr)) {
    completeTask(task, nullptr, std::nullopt, std::nullopt, std::move(error));
    return;
  }
  driver_->start(std::move(task));
}

// Cancels in one of two ways. A task that is suspended or waiting for a redirect answer is
// completed at once; for another one a flag is set, and the code running the transfer has to
// notice it and finish the task.
void UrlSession::cancelTask(const std::shared_ptr<UrlSessionTask>& task) {
  bool completeNow = false;
  std::string url;
  {
    base::MutexLock lock(mutex_);
    TaskRecord* entry = record(task->identifier_);
    if (!entry || task->state_ == UrlSessionTaskState::Completed) return;
    // Copied under the lock, because followRedirect may replace currentRequest_.
    url = task->currentRequest_.url().absoluteString();
    if (task->state_ == UrlSessionTaskState::Suspended || entry->awaitingRedirect) {
      // No transfer is under way that could react to the flag. A redirect answer that arrives
      // later finds no record and is dropped.
      completeNow = true;
    } else {
      entry->cancelRequested = true;
      task->state_ = UrlSessionTaskState::Canceling;
    }
  }
  if (completeNow) {
    completeTask(task, nullptr, std::nullopt, std::nullopt, makeUrlError(kUrlErrorCancelled, url));
  } else {
    // Wakes the driver so that it need not wait for network activity to see the request. A pending
    // decideTrust finds the flag by polling.
    driver_->wake();
  }
}

// Called from the task's destructor. It discards the record of a task that was never resumed.
void UrlSession::taskDestroyed(uint64_t identifier) {
  std::optional<TaskRecord> gone;
  {
    base::MutexLock lock(mutex_);
    auto it = tasks_.find(identifier);
    // A resumed task is held by its record, so only a suspended one can end
    // up here with a record left.
    if (it == tasks_.end() || it->second.task) return;
    // Moved out so that the handlers, and whatever they captured, are destroyed after the lock is
    // released; their destructors may call back into the session.
    gone = std::move(it->second);
    tasks_.erase(it);
  }
  gone.reset();
  // This may have been the last record, which an invalidated session was waiting for.
  afterCompletion();
}

// Ends a task, and only the first call for it counts. The outcome goes to one receiver: the data
// handler if there is one, else the download handler, else the delegate. A delegate is therefore
// not told about the completion of a task that has a handler. A file at downloadPath belongs to
// this method from the call on, and is removed once its receiver returns.
void UrlSession::completeTask(const std::shared_ptr<UrlSessionTask>& task,
                              std::shared_ptr<const HttpUrlResponse> response, std::optional<Data> data,
                              std::optional<std::string> downloadPath, std::optional<Error> error) {
  std::optional<TaskRecord> finished;
  std::shared_ptr<UrlSessionDelegate> delegate;
  {
    base::MutexLock lock(mutex_);
    if (task->state_ == UrlSessionTaskState::Completed) {
      // The losing call's file would reach no receiver, so it is deleted here.
      if (downloadPath) removeFile(*downloadPath);
      return;
    }
    task->state_ = UrlSessionTaskState::Completed;
    task->error_ = error;
    if (response) task->response_ = response;
    // A caller that passes no response, such as cancelTask, still reports the one stored on the
    // task earlier.
    response = task->response_;
    auto it = tasks_.find(task->identifier_);
    if (it != tasks_.end()) {
      finished = std::move(it->second);
      tasks_.erase(it);
    }
    // Makes the next idle moment count as the end of a batch of events; see afterCompletion.
    eventsSinceIdle_ = true;
    delegate = delegate_;
  }
  DataCompletion dataCompletion = finished ? std::move(finished->dataCompletion) : nullptr;
  DownloadCompletion downloadCompletion = finished ? std::move(finished->downloadCompletion) : nullptr;
  finished.reset();  // drops the record's hold on the task, outside the lock

  auto self = shared_from_this();
  if (dataCompletion) {
    deliver([dataCompletion = std::move(dataCompletion), data = std::move(data), response, error]() mutable {
      std::optional<Data> body;
      // The handler gets either an error and no body, or a body that may be empty but is present:
      // success without data gives an empty Data.
      if (!error) body = data ? std::move(*data) : Data();
      dataCompletion(std::move(body), response, error);
    });
  } else if (downloadCompletion) {
    deliver([downloadCompletion = std::move(downloadCompletion), downloadPath, response, error] {
      std::optional<Url> location;
      if (downloadPath) location = Url::fileUrlWithPath(*downloadPath);
      downloadCompletion(location, response, error);
      // The file lives only as long as the handler runs, so a handler that wants to keep it must
      // move or copy it before returning.
      if (downloadPath) removeFile(*downloadPath);
    });
  } else if (delegate) {
    deliver([self, task, delegate, downloadPath, error] {
      // The file is announced before the completion, so the delegate has it in hand when it learns
      // that the task is over.
      if (downloadPath) {
        delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(
            *self, static_cast<UrlSessionDownloadTask&>(*task), Url::fileUrlWithPath(*downloadPath));
        removeFile(*downloadPath);
      }
      delegate->URLSessionTaskDidCompleteWithError(*self, *task, error);
    });
  } else if (downloadPath) {
    removeFile(*downloadPath);
  }
  // Comes after the task's own callbacks were queued, so the session-level reports line up behind
  // them.
  afterCompletion();
}

// Queues the session-level reports that are due when no task is left. It is called whenever the
// number of tasks may have dropped to zero, and does nothing if none is due.
void UrlSession::afterCompletion() {
  bool finishedEvents = false;
  bool becameInvalid = false;
  std::shared_ptr<UrlSessionDelegate> delegate;
  {
    base::MutexLock lock(mutex_);
    bool idle = tasks_.empty();
    // Reported only for a session with an identifier, and only if a task has completed since the
    // last idle moment. Dropping a suspended task does not count.
    if (idle && eventsSinceIdle_ && configuration_.identifier()) finishedEvents = true;
    if (idle) eventsSinceIdle_ = false;
    if (idle && invalidated_ && !invalidationReported_) {
      becameInvalid = true;
      // Set under the same lock as the test, so that of two threads finding the session idle only
      // one reports it.
      invalidationReported_ = true;
    }
    delegate = delegate_;
  }
  auto self = shared_from_this();
  if (finishedEvents && delegate)
    deliver([self, delegate] { delegate->URLSessionDidFinishEventsForBackgroundURLSession(*self); });
  if (becameInvalid) {
    // No task can come any more: the servers need not keep our connections.
    driver_->closeConnections();
    deliver([self, delegate] {
      if (delegate) delegate->URLSessionDidBecomeInvalidWithError(*self, std::nullopt);
      // The session lets go of its delegate after this final report, which also ends a cycle if
      // the delegate holds the session. The reference is moved to a local declared outside the
      // locked block, so that the release happens without mutex_.
      std::shared_ptr<UrlSessionDelegate> released;
      {
        base::MutexLock lock(self->mutex_);
        released = std::move(self->delegate_);
      }
    });
  }
}

// Asks the delegate whether to follow a redirect, or follows it directly when there is none. The
// body is that of the redirect response; it becomes the task's result if the delegate declines.
void UrlSession::redirect(const std::shared_ptr<UrlSessionTask>& task,
                          std::shared_ptr<const HttpUrlResponse> response, UrlRequest newRequest, Data body) {
  bool tooMany = false;
  std::shared_ptr<UrlSessionDelegate> delegate;
  {
    base::MutexLock lock(mutex_);
    TaskRecord* entry = record(task->identifier_);
    if (!entry) return;
    // Counts before comparing: the 16th redirect gives 16 > 16, which is false, and is followed;
    // the 17th gives 17 > 16 and fails the task.
    if (++entry->redirectCount > kMaximumRedirects) {
      tooMany = true;
    } else {
      // Marks the pause between two transfers. It lets cancelTask complete the task by itself, and
      // followRedirect accept one answer.
      entry->awaitingRedirect = true;
    }
    delegate = delegate_;
  }
  if (tooMany) {
    completeTask(task, response, std::nullopt, std::nullopt,
                 makeUrlError(kUrlErrorHttpTooManyRedirects, newRequest.url().absoluteString()));
    return;
  }
  if (!delegate) {
    followRedirect(task, std::move(newRequest), std::move(response), std::move(body));
    return;
  }
  auto self = shared_from_this();
  deliver([self, task, delegate, response, newRequest = std::move(newRequest), body = std::move(body)] {
    // Shared by the copies of the completion handler. exchange returns the former value, so just
    // the first call gets through, even if two threads answer together.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    delegate->URLSessionTaskWillPerformHTTPRedirection(
        *self, *task, *response, newRequest,
        [self, task, response, body, answered](std::optional<UrlRequest> request) {
          if (answered->exchange(true)) return;
          self->followRedirect(task, std::move(request), response, body);
        });
  });
}

// Continues after the redirect decision: a request is sent in place of the old one and may differ
// from the one proposed, while no request means that the redirect response itself is the result.
void UrlSession::followRedirect(const std::shared_ptr<UrlSessionTask>& task, std::optional<UrlRequest> request,
                                std::shared_ptr<const HttpUrlResponse> response, Data body) {
  bool buffered = false;
  std::optional<Error> refusal;
  {
    base::MutexLock lock(mutex_);
    TaskRecord* entry = record(task->identifier_);
    // The task may have been cancelled, and so completed, while the delegate was deciding.
    if (!entry || !entry->awaitingRedirect || task->state_ == UrlSessionTaskState::Completed) return;
    entry->awaitingRedirect = false;
    // Read now, because the record may not be touched after the lock is released.
    buffered = entry->dataCompletion != nullptr;
    if (request) {
      // The delegate may have supplied its own URL, so the check is made on the final request.
      // Going from an https URL to an http one is refused with kUrlErrorSecureConnectionRequired.
      refusal = checkUrl(request->url(), &task->currentRequest_.url());
      if (!refusal) {
        const std::string& method = request->HTTPMethod();
        // These methods carry no upload onward, so the stored body is dropped; with another method
        // it stays in the record for the next transfer. The comparison is case-sensitive.
        if (method == "GET" || method == "HEAD") entry->body = Body();
        task->currentRequest_ = *request;
      }
    }
  }
  if (refusal) {
    completeTask(task, response, std::nullopt, std::nullopt, std::move(refusal));
    return;
  }
  if (request) {
    // Goes straight to the driver, as the URL has been checked above. The deadline set in
    // resumeTask is not renewed here.
    driver_->start(task);
    return;
  }
  // The redirect is declined: the task ends with the redirect response.
  switch (task->kind()) {
    case UrlSessionTask::Kind::Download: {
      // A fresh UUID keeps downloads running side by side from writing to the same file. The mode
      // 0600 below limits it to the owner.
      std::string path = system::temporaryDirectory() + "/download-" + foundation::Uuid().uuidString() + ".tmp";
      Error error;
      if (!foundation::FileManager::defaultManager()->writeFileAtomically(path, body, &error, 0600)) {
        completeTask(task, response, std::nullopt, std::nullopt,
                     makeUrlError(kUrlErrorCannotCreateFile, response->url().absoluteString(),
                                  error.localizedDescription()));
        return;
      }
      // Hands the file over to completeTask, which removes it after the callback.
      completeTask(task, response, std::nullopt, path, std::nullopt);
      return;
    }
    case UrlSessionTask::Kind::Data:
    case UrlSessionTask::Kind::Upload:
      // A data handler expects the whole body in one piece. Without one, the body goes to the
      // delegate first and the completion follows, in the order of an ordinary transfer.
      if (buffered) {
        completeTask(task, response, std::move(body), std::nullopt, std::nullopt);
      } else {
        if (!body.empty()) deliverData(task, std::move(body));
        completeTask(task, response, std::nullopt, std::nullopt, std::nullopt);
      }
      return;
  }
}

// Queues a piece of the body for the delegate; with no delegate the data is dropped. The block
// holds the session and the task, because the callback gets them as plain references.
void UrlSession::deliverData(const std::shared_ptr<UrlSessionTask>& task, Data data) {
  std::shared_ptr<UrlSessionDelegate> delegate = this->delegate();
  if (!delegate) return;
  auto self = shared_from_this();
  deliver([self, task, delegate, data = std::move(data)] {
    delegate->URLSessionDataTaskDidReceiveData(*self, static_cast<UrlSessionDataTask&>(*task), data);
  });
}

// Decides whether the connection to the server may go on, and blocks the calling thread until it
// knows. It must not run on a delegate queue that handles one block at a time, since the answer it
// waits for would be stuck behind it. On false, failure holds the error code to report, and
// failureDetail may hold a reason.
bool UrlSession::decideTrust(const std::shared_ptr<UrlSessionTask>& task, std::shared_ptr<ServerTrust> trust,
                             const UrlRequest& request, double timeoutSeconds, std::optional<int64_t>& failure,
                             std::string& failureDetail) {
  auto defaultHandling = [&] {
    TrustResultType result = TrustResultType::Invalid;
    std::string reason;
    int32_t status = trust->evaluate(&result, &reason);
    // Both conditions are needed: a status of success only means that the evaluation ran, not that
    // the chain was accepted.
    if (status == kTrustStatusSuccess && (result == TrustResultType::Unspecified || result == TrustResultType::Proceed))
      return true;
    failure = kUrlErrorServerCertificateUntrusted;
    // An evaluation that could not run leaves no reason; an empty chain, for example, gives "trust
    // evaluation status -50".
    failureDetail = reason.empty() ? "trust evaluation status " + std::to_string(status) : reason;
    return false;
  };
  std::shared_ptr<UrlSessionDelegate> delegate = this->delegate();
  if (!delegate || !delegate->respondsToDidReceiveChallenge()) return defaultHandling();

  // Shared by this thread and the delegate's handler. It is reference-counted because the handler
  // may be called after this method has timed out and returned.
  struct Answer {
    base::Mutex mutex;
    std::condition_variable answered;
    bool given GUARDED_BY(mutex) = false;
    AuthChallengeDisposition disposition GUARDED_BY(mutex) = AuthChallengeDisposition::PerformDefaultHandling;
    std::shared_ptr<UrlCredential> credential GUARDED_BY(mutex);
  };
  auto answer = std::make_shared<Answer>();
  AuthenticationChallenge challenge;
  challenge.authenticationMethod = kAuthenticationMethodServerTrust;
  challenge.host = request.url().host();
  challenge.port = request.url().port().value_or(443);
  challenge.serverTrust = trust;
  auto self = shared_from_this();
  deliver([self, task, delegate, challenge, answer] {
    delegate->URLSessionTaskDidReceiveChallenge(
        *self, *task, challenge,
        [answer](AuthChallengeDisposition disposition, std::shared_ptr<UrlCredential> credential) {
          base::MutexLock lock(answer->mutex);
          // Later answers are ignored, so the decision cannot change once it has been given.
          if (answer->given) return;
          answer->given = true;
          answer->disposition = disposition;
          answer->credential = std::move(credential);
          answer->answered.notify_all();
        });
  });

  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  // Locks are taken in the order answer mutex, then mutex_, in the loop below. Code that holds
  // mutex_ must not take the answer mutex, or the two could deadlock.
  base::MutexLock lock(answer->mutex);
  while (!answer->given) {
    bool cancelled = false;
    {
      base::MutexLock sessionLock(mutex_);
      TaskRecord* entry = record(task->identifier_);
      // A missing record means that the task has already ended elsewhere, which is treated like a
      // cancellation.
      cancelled = !entry || entry->cancelRequested;
    }
    if (cancelled) {
      failure = kUrlErrorCancelled;
      return false;
    }
    if (Clock::now() >= deadline) {
      failure = kUrlErrorTimedOut;
      failureDetail = "no answer to the server-trust challenge";
      return false;
    }
    // An answer wakes this wait, but a cancellation does not signal the condition. Waking after at
    // most about 20 ms lets the loop look at the flag and the deadline again.
    lock.waitFor(answer->answered, std::chrono::milliseconds(20));
  }
  switch (answer->disposition) {
    case AuthChallengeDisposition::UseCredential:
      // A credential accepts the server without a call to evaluate here; without one the answer
      // counts as default handling.
      if (answer->credential) return true;
      return defaultHandling();
    case AuthChallengeDisposition::CancelAuthenticationChallenge:
      failure = kUrlErrorCancelled;
      failureDetail = "the server-trust challenge was cancelled";
      return false;
    case AuthChallengeDisposition::PerformDefaultHandling:
    case AuthChallengeDisposition::RejectProtectionSpace:
      break;
  }
  return defaultHandling();
}

// Handlers and delegate callbacks are queued through here, with mutex_ not held, so they can call
// back into the session.
void UrlSession::deliver(std::function<void()> block) { delegateQueue_->addOperationWithBlock(std::move(block)); }

}  // namespace tessera::net
