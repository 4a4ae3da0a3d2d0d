// RULNetwork: the HTTP client of the measurement engine and the experiment
// client. It sends a gzip-compressed form POST or a GET with the caller's
// header fields, each through one RULNetworkURLSession (in the foreground or
// as a background transfer), and hands the outcome to the caller's block on
// the caller's queue. It also watches the reachability of one host and tells
// a delegate when connectivity changes, keeps the requests in flight, and
// turns its fetchers' log messages into lines of the shared logger, unless a
// logger delegate takes them over.
//
// Failures to even start a request reach the caller's block as errors of
// kRULNetworkErrorDomain (1 empty URL, 3 gzip failed, 4 no request or no
// session identifier; 2 and 5 come from the fetcher); failures of the
// transfer come with the URL-loading error, and an answer of the server,
// whatever its status, comes without error.
//
// Thread safety: every method may be called from any thread. The caller's
// block runs on the caller's queue (the main queue when none is given), after
// the fetcher's report reached the main queue; reachability changes arrive on
// the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/net/HttpHeaderFields.h"
#include "platform/net/UrlRequest.h"
#include "support/utilities/RULMutableDictionary.h"
#include "support/utilities/RULNetworkURLSession.h"
#include "support/utilities/RULReachabilityChecker.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera {

class RULNetworkReachabilityDelegate {
 public:
  virtual ~RULNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

class RULNetwork : public RULReachabilityDelegate,
                   public RULNetworkLoggerDelegate,
                   public std::enable_shared_from_this<RULNetwork> {
 public:
  using Data = std::vector<uint8_t>;
  // (response or none, body or none, error or none).
  using CompletionHandler = std::function<void(std::shared_ptr<const net::HttpUrlResponse> response,
                                               std::optional<Data> data, std::optional<foundation::Error> error)>;

  // A client watching the host of the measurement service's configured
  // address (RULServiceEndpoints); null when none is configured or its
  // checker cannot start.
  static std::shared_ptr<RULNetwork> create();
  // A client watching reachabilityHost; null for an empty host or when the
  // checker cannot start.
  static std::shared_ptr<RULNetwork> createWithReachabilityHost(const std::string& reachabilityHost);
  // Stops the checker and clears its delegate.
  ~RULNetwork() override;
  RULNetwork(const RULNetwork&) = delete;
  RULNetwork& operator=(const RULNetwork&) = delete;

  // Sends payload gzip-compressed as a form POST ("Content-Length" of the
  // compressed body, "Content-Type" "application/x-www-form-urlencoded",
  // "Content-Encoding" "gzip"; an empty payload is sent as an empty body).
  // Answers the session identifier, or nothing when the request could not be
  // started (the block then gets the error).
  std::optional<std::string> postURL(const foundation::Url& url, const Data& payload,
                                     std::shared_ptr<dispatch::Queue> queue, bool usingBackgroundSession,
                                     CompletionHandler completionHandler);
  // Sends a GET with exactly the given header fields; otherwise as postURL.
  std::optional<std::string> getURL(const foundation::Url& url, const net::HttpHeaderFields& headers,
                                    std::shared_ptr<dispatch::Queue> queue, bool usingBackgroundSession,
                                    CompletionHandler completionHandler);

  // The checker of the reachability host, watching from creation on.
  const RULReachabilityChecker& reachability() const { return *reachability_; }

  // True while any request started here has not reached its caller's block.
  bool hasUploadInProgress() const;
  // True while the last reported reachability status was 2 or 3; false until
  // the first report.
  bool isNetworkConnected() const { return networkConnected_; }

  std::shared_ptr<RULNetworkReachabilityDelegate> reachabilityDelegate() const;
  void setReachabilityDelegate(std::weak_ptr<RULNetworkReachabilityDelegate> reachabilityDelegate);
  std::shared_ptr<RULNetworkLoggerDelegate> loggerDelegate() const;
  // Refuses an empty delegate (logging I-NET900002) and keeps the earlier one.
  void setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate);
  bool isDebugModeEnabled() const { return debugModeEnabled_; }
  void setIsDebugModeEnabled(bool enabled) { debugModeEnabled_ = enabled; }
  // Seconds; 0 stands for 60. Applies to later requests.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

  // The client's failure report: logs warning 900002 and, when a block is
  // given, calls it on queue (or the main queue) with the error of code.
  void handleErrorWithCode(int64_t code, std::shared_ptr<dispatch::Queue> queue, CompletionHandler withHandler);

  // Passes the application's background-session event on to the fetchers.
  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    std::function<void()> completionHandler);

  // RULReachabilityDelegate.
  void reachability(RULReachabilityChecker& reachability, RULReachabilityStatus statusChanged) override;

  // RULNetworkLoggerDelegate: passed on to the logger delegate when there is
  // one; otherwise errors, warnings and info (and, in debug mode, every
  // level) become a console line and a line of the shared logger.
  void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                               const std::vector<foundation::Value>& contexts) override;
  void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                               const foundation::Value& context) override;
  void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message) override;

 private:
  RULNetwork() = default;

  std::optional<std::string> send(const foundation::Url& url, net::UrlRequest request,
                                  std::shared_ptr<dispatch::Queue> queue, bool usingBackgroundSession,
                                  CompletionHandler completionHandler, bool post);
  // The block the fetcher reports to: it moves the outcome to the caller.
  RULNetworkURLSession::CompletionHandler relay(std::shared_ptr<dispatch::Queue> queue,
                                                CompletionHandler completionHandler);

  std::unique_ptr<RULReachabilityChecker> reachability_;
  RULMutableDictionary<std::shared_ptr<RULNetworkURLSession>> requests_;
  std::atomic<bool> networkConnected_{false};
  std::atomic<bool> debugModeEnabled_{false};
  mutable base::Mutex delegateMutex_;
  std::weak_ptr<RULNetworkReachabilityDelegate> reachabilityDelegate_ GUARDED_BY(delegateMutex_);
  std::weak_ptr<RULNetworkLoggerDelegate> loggerDelegate_ GUARDED_BY(delegateMutex_);
  std::atomic<double> timeoutInterval_{60.0};
};

}  // namespace tessera
