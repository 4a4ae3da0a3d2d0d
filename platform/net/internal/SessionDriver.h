// The engine under one UrlSession: a libcurl multi handle (the session's
// connection pool) and the thread that drives it while transfers are under
// way. Not for use outside platform/net.
//
// Thread safety: start() and wake() may be called from any thread; all else
// runs on the driver's thread, of which at most one exists at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tessera::net {
class UrlSession;
class UrlSessionTask;
}  // namespace tessera::net

namespace tessera::net::internal {

struct Transfer;

struct SessionDriver {
  explicit SessionDriver(UrlSession& session);
  // REQUIRES: the driver's thread has ended (it holds the session alive, so
  // a session being destroyed has none).
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  // Sends the task's current request; the outcome reaches the session.
  void start(std::shared_ptr<UrlSessionTask> task);
  // Makes the thread look at cancellations now.
  void wake();
  // Closes every pooled connection (the session has ended for good).
  void closeConnections();

  UrlSession& session;
  void* multi = nullptr;  // CURLM*

 private:
  void post(std::function<void()> command);
  void run(std::shared_ptr<UrlSession> keepAlive);
  void begin(const std::shared_ptr<UrlSessionTask>& task);
  void finish(Transfer& transfer, int result);
  void abortStalled();

  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  bool threadRunning_ = false;
  // Driver thread only.
  std::map<void*, std::unique_ptr<Transfer>> transfers_;
};

}  // namespace tessera::net::internal
