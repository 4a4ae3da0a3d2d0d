// CRSKitNetworkClient: a small client over one URL session that runs data
// and download tasks with a retry limit and a jittered, growing back-off.
// The settings download runs on it.
//
// A retryable outcome (class 3 or 4, or a transport error worth retrying) is
// tried again while tries < the retry limit; the wait before the try with
// count n (counted from 0) is j * m^max(n, 1) seconds, where m is the larger
// of the answer's "Retry-After" and 2 and j a jitter in [0.9, 1.1). Once the
// limit is reached the completion gets CRSNetworkErrorRetryLimitReached. A
// limit of N therefore allows N retries after the first attempt.
//
// Thread-safety: every method may be called from any thread. Completions run
// on the session's delegate queue (the one given, or one of the session's
// own); retries are scheduled on the global queue of default priority, so a
// retried request's completion may come from another thread than the first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/net/UrlSession.h"

namespace tessera {

class CRSKitNetworkClient : public std::enable_shared_from_this<CRSKitNetworkClient> {
 public:
  using Response = std::shared_ptr<const net::HttpUrlResponse>;
  using DataCompletion = std::function<void(std::optional<std::vector<uint8_t>> data, Response response,
                                            std::optional<foundation::Error> error)>;
  // The file exists only while the completion runs.
  using DownloadCompletion = std::function<void(std::optional<foundation::Url> location, Response response,
                                                std::optional<foundation::Error> error)>;

  static constexpr int kDefaultRetryLimit = 10;

  // The default session configuration; queue null: the session makes its
  // own delegate queue. Null when no session could be made.
  static std::shared_ptr<CRSKitNetworkClient> create(std::shared_ptr<dispatch::OperationQueue> queue = nullptr);
  static std::shared_ptr<CRSKitNetworkClient> create(net::UrlSessionConfiguration configuration,
                                                     std::shared_ptr<dispatch::OperationQueue> queue);
  // Lets the running tasks finish, then invalidates the session.
  virtual ~CRSKitNetworkClient();
  CRSKitNetworkClient(const CRSKitNetworkClient&) = delete;
  CRSKitNetworkClient& operator=(const CRSKitNetworkClient&) = delete;

  const std::shared_ptr<net::UrlSession>& session() const { return session_; }

  // Runs the request as a data task, retrying as the header describes;
  // completion once with (body, response, error). When the session makes no
  // task (it was invalidated), completion at once on this thread with
  // CRSNetworkErrorNoTask.
  void startDataTaskWithRequest(const net::UrlRequest& request, DataCompletion completion);
  void startDataTaskWithRequest(const net::UrlRequest& request, int retryLimit, DataCompletion completion);
  void startDataTaskWithRequest(const net::UrlRequest& request, int retryLimit, int tries,
                                DataCompletion completion);
  // The same for a download task.
  void startDownloadTaskWithRequest(const net::UrlRequest& request, DownloadCompletion completion);
  void startDownloadTaskWithRequest(const net::UrlRequest& request, int retryLimit, DownloadCompletion completion);
  void startDownloadTaskWithRequest(const net::UrlRequest& request, int retryLimit, int tries,
                                    DownloadCompletion completion);

  // min + (max - min) * u, u uniform in [0, 1) from drand48.
  static double randomDoubleWithMin(double min, double max);
  // A factor in [0.9, 1.1) (the single-precision bounds widened).
  static double generateRandomJitter();
  // Seconds before the retry after `retryCount` tries; see the header.
  static double computeDelayForResponse(const net::HttpUrlResponse* response, int retryCount);
  // Runs block on queue after computeDelayForResponse seconds. Virtual so
  // that a test can see each retry being scheduled.
  virtual void runAfterRetryValueFromResponse(const Response& response, int attempts,
                                              const std::shared_ptr<dispatch::Queue>& queue, dispatch::Block block);
  // The same on the global queue of default priority.
  void runAfterRetryValueFromResponse(const Response& response, int attempts, dispatch::Block block);

  // Cancels every task and invalidates the session: no task runs after.
  void invalidateAndCancel();

 protected:
  explicit CRSKitNetworkClient(std::shared_ptr<net::UrlSession> session);
  // For subclasses (tests) made with the same arguments as create().
  CRSKitNetworkClient(net::UrlSessionConfiguration configuration, std::shared_ptr<dispatch::OperationQueue> queue);

 private:
  std::shared_ptr<net::UrlSession> session_;
};

}  // namespace tessera
