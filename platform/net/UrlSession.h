// UrlSession: runs HTTP and HTTPS requests as tasks (data, upload from bytes
// or a file, download to a file) and reports their progress and outcome to a
// delegate or to per-task completion handlers.
//
// Each session drives its transfers on a thread of its own (started while
// transfers are under way, gone when the session is idle) through one
// connection pool, so connections are reused between its tasks. HTTP/1.1,
// and HTTP/2 where a TLS server offers it; responses in gzip, deflate or br
// are decoded. Proxies come from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy); loopback addresses are never sent to a proxy.
// Redirects are not taken on the quiet: each is put to the delegate (which
// by default follows it), and a redirect may go from http to https but
// never from https to http (kUrlErrorSecureConnectionRequired) nor to any
// other scheme (kUrlErrorUnsupportedUrl). Names under the reserved top-level
// domain "invalid" fail with kUrlErrorCannotFindHost without a lookup.
// TLS servers are checked as ServerTrust.h describes, or as the delegate
// decides when it answers challenges.
//
// Lifetime: a task that is running keeps its session alive; a session keeps
// its delegate until it has reported that it became invalid. A session that
// is never invalidated keeps its delegate for as long as it lives.
//
// Thread safety: every method may be called from any thread. Delegate calls
// and completion handlers run on the delegate queue (a serial operation
// queue of the session's own when none is given). No method waits for the
// session's thread, so delegate code may call any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/UrlRequest.h"
#include "platform/net/UrlSessionConfiguration.h"
#include "platform/net/UrlSessionDelegate.h"
#include "platform/net/UrlSessionTask.h"

namespace tessera::net {

namespace internal {
struct Transfer;
struct SessionDriver;
}  // namespace internal

// The operation queue that runs its operations one at a time on the main
// queue (so on the main thread, while its run loop runs).
std::shared_ptr<dispatch::OperationQueue> mainOperationQueue();

class UrlSession : public std::enable_shared_from_this<UrlSession> {
 public:
  using Data = std::vector<uint8_t>;
  // (body or none, response or none, error or none). The body is present
  // (maybe empty) exactly when there is no error.
  using DataCompletion =
      std::function<void(std::optional<Data>, std::shared_ptr<const HttpUrlResponse>, std::optional<foundation::Error>)>;
  // (file location or none, response or none, error or none). The file is
  // removed when the handler returns.
  using DownloadCompletion = std::function<void(std::optional<foundation::Url>, std::shared_ptr<const HttpUrlResponse>,
                                                std::optional<foundation::Error>)>;
  using TasksCompletion = std::function<void(std::vector<std::shared_ptr<UrlSessionDataTask>> dataTasks,
                                             std::vector<std::shared_ptr<UrlSessionUploadTask>> uploadTasks,
                                             std::vector<std::shared_ptr<UrlSessionDownloadTask>> downloadTasks)>;

  // A session for the configuration. delegate may be null; delegateQueue
  // null gives the session a serial queue of its own.
  static std::shared_ptr<UrlSession> create(UrlSessionConfiguration configuration,
                                            std::shared_ptr<UrlSessionDelegate> delegate = nullptr,
                                            std::shared_ptr<dispatch::OperationQueue> delegateQueue = nullptr);
  // One session with the default configuration and no delegate, for the
  // whole process; it cannot be invalidated.
  static std::shared_ptr<UrlSession> sharedSession();

  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  const UrlSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<dispatch::OperationQueue>& delegateQueue() const { return delegateQueue_; }
  // Null once the session reported that it became invalid.
  std::shared_ptr<UrlSessionDelegate> delegate() const;

  // New suspended tasks; resume() starts them. Each gives null once the
  // session was invalidated. The request's body is sent by data tasks;
  // upload tasks send the given bytes or file instead. With a completion
  // handler, the task reports there rather than to the delegate.
  std::shared_ptr<UrlSessionDataTask> dataTaskWithRequest(const UrlRequest& request,
                                                          DataCompletion completionHandler = nullptr);
  std::shared_ptr<UrlSessionUploadTask> uploadTaskWithRequest(const UrlRequest& request, Data fromData,
                                                              DataCompletion completionHandler = nullptr);
  // REQUIRES: fromFile is a file URL. A file that is missing, a folder or
  // unreadable fails the task when it starts (kUrlErrorFileDoesNotExist,
  // kUrlErrorFileIsDirectory, kUrlErrorNoPermissionsToReadFile).
  std::shared_ptr<UrlSessionUploadTask> uploadTaskWithRequest(const UrlRequest& request,
                                                              const foundation::Url& fromFile,
                                                              DataCompletion completionHandler = nullptr);
  std::shared_ptr<UrlSessionDownloadTask> downloadTaskWithRequest(const UrlRequest& request,
                                                                  DownloadCompletion completionHandler = nullptr);

  // The tasks not yet completed, by kind (an upload task is listed only as
  // an upload task), in the order made; the handler runs on the delegate
  // queue.
  void getTasksWithCompletionHandler(TasksCompletion completionHandler);

  // No new tasks; the running ones finish, then the delegate learns that the
  // session became invalid.
  void finishTasksAndInvalidate();
  // No new tasks; every task is cancelled, then the delegate learns that the
  // session became invalid.
  void invalidateAndCancel();

 private:
  friend class UrlSessionTask;
  friend struct internal::Transfer;
  friend struct internal::SessionDriver;

  struct Body {
    enum class Kind { None, Bytes, File } kind = Kind::None;
    std::shared_ptr<const Data> bytes;
    std::string path;
  };
  // What the session keeps of each task until it completes.
  struct TaskRecord {
    std::weak_ptr<UrlSessionTask> weakTask;
    std::shared_ptr<UrlSessionTask> task;  // set while resumed
    Body body;
    DataCompletion dataCompletion;
    DownloadCompletion downloadCompletion;
    bool cancelRequested = false;
    bool awaitingRedirect = false;
    int redirectCount = 0;
    // When the whole task must have ended (the resource timeout).
    std::chrono::steady_clock::time_point deadline;
  };

  UrlSession(UrlSessionConfiguration configuration, std::shared_ptr<UrlSessionDelegate> delegate,
             std::shared_ptr<dispatch::OperationQueue> delegateQueue, bool shared);

  template <class T>
  std::shared_ptr<T> makeTask(UrlSessionTask::Kind kind, const UrlRequest& request, Body body,
                              DataCompletion dataCompletion, DownloadCompletion downloadCompletion);
  void resumeTask(const std::shared_ptr<UrlSessionTask>& task);
  void cancelTask(const std::shared_ptr<UrlSessionTask>& task);
  // Hands the task's current request to the session's thread.
  void startTransfer(std::shared_ptr<UrlSessionTask> task);
  // Ends the task once: records the outcome, delivers it, and, when that
  // left the session idle, the background and invalidation messages.
  void completeTask(const std::shared_ptr<UrlSessionTask>& task, std::shared_ptr<const HttpUrlResponse> response,
                    std::optional<Data> data, std::optional<std::string> downloadPath,
                    std::optional<foundation::Error> error);
  // A transfer ended with a response that asks for a redirect to newRequest;
  // body is that response's body.
  void redirect(const std::shared_ptr<UrlSessionTask>& task, std::shared_ptr<const HttpUrlResponse> response,
                UrlRequest newRequest, Data body);
  void followRedirect(const std::shared_ptr<UrlSessionTask>& task, std::optional<UrlRequest> request,
                      std::shared_ptr<const HttpUrlResponse> response, Data body);
  // A piece of body for the delegate of a data task.
  void deliverData(const std::shared_ptr<UrlSessionTask>& task, Data data);
  // Whether the TLS handshake of the task may go on with this server trust.
  // Called on the driver's thread, which waits for the delegate's answer at
  // most timeoutSeconds. On refusal stores the task's error code and detail.
  bool decideTrust(const std::shared_ptr<UrlSessionTask>& task, std::shared_ptr<ServerTrust> trust,
                   const UrlRequest& request, double timeoutSeconds, std::optional<int64_t>& failure,
                   std::string& failureDetail);
  void afterCompletion();
  // A task object went away; a suspended one leaves the session.
  void taskDestroyed(uint64_t identifier);
  void deliver(std::function<void()> block);
  TaskRecord* record(uint64_t identifier) REQUIRES(mutex_);

  const UrlSessionConfiguration configuration_;
  const std::shared_ptr<dispatch::OperationQueue> delegateQueue_;
  const bool shared_;

  mutable base::Mutex mutex_;
  std::shared_ptr<UrlSessionDelegate> delegate_ GUARDED_BY(mutex_);
  uint64_t nextIdentifier_ GUARDED_BY(mutex_) = 1;
  std::map<uint64_t, TaskRecord> tasks_ GUARDED_BY(mutex_);
  bool invalidated_ GUARDED_BY(mutex_) = false;
  bool invalidationReported_ GUARDED_BY(mutex_) = false;
  bool eventsSinceIdle_ GUARDED_BY(mutex_) = false;
  const std::unique_ptr<internal::SessionDriver> driver_;  // made with the session, kept to its end
};

}  // namespace tessera::net
