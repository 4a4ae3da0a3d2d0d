// The engine under one UrlSession: a libcurl multi handle (the session's
// connection pool) and the thread that drives it while transfers are under
// way. Not for use outside platform/net.
//
// Thread safety: start() and wake() may be called from any thread; all else
// runs on the driver's thread, of which at most one exists at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/net/HttpHeaderFields.h"

namespace tessera::net {
class UrlSession;
class UrlSessionTask;
}  // namespace tessera::net

namespace tessera::net::internal {

struct Transfer;

// Takes one line of a response's head as curl hands it over (its line break
// included): a status line starts a new head (interim 1xx ones too) and sets
// status and version, "Name: value" adds a field (a name with blanks or
// control characters in it is none), anything else is skipped.
// True when the line is the blank one that ends the head of a final response
// (status 200 or more).
bool readResponseHeadLine(std::string_view line, int64_t& status, std::string& version, HttpHeaderFields& headers);

// While set, every transfer is prepared as under a libcurl that refuses the
// option installing the server-certificate check (tests of failing closed).
void refuseCertificateCheckForTesting(bool refuse);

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

  base::Mutex mutex_;
  std::vector<std::function<void()>> commands_ GUARDED_BY(mutex_);
  bool threadRunning_ GUARDED_BY(mutex_) = false;
  // Driver thread only.
  std::map<void*, std::unique_ptr<Transfer>> transfers_;
};

}  // namespace tessera::net::internal
