// Helpers shared by the promise tests: waiting on the main run loop and a
// one-line summary of a promise's outcome, whatever its value type.
// Main thread only (they drive RunLoop).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "support/promises/RPMPromise.h"
#include "tests/common/Wait.h"

namespace tessera::test {

inline foundation::Error testError(int64_t code) { return foundation::Error("test", code); }

// "pending", "fulfilled <value text>" or "rejected <domain> <code>".
inline std::string settled(const RPMPromiseCore& promise) {
  if (promise.isPending()) return "pending";
  if (auto error = promise.error()) return "rejected " + error->domain() + " " + std::to_string(error->code());
  const std::string text = promise.description();
  const std::string marker = "Fulfilled: ";
  return "fulfilled " + text.substr(text.find(marker) + marker.size());
}

// Runs the main queue until the promise has resolved or the timeout passed.
inline bool waitResolved(const std::shared_ptr<RPMPromiseCore>& promise, double timeout = kWaitDeadlineSeconds) {
  return dispatch::RunLoop::runUntil([&] { return !promise->isPending(); }, timeout);
}

// Runs the main queue until done() or the timeout.
inline bool runUntil(const std::function<bool()>& done, double timeout = kWaitDeadlineSeconds) {
  return dispatch::RunLoop::runUntil(done, timeout);
}

// Runs the main queue for a while, so that anything already due happens.
inline void drain(double seconds = 0.02) {
  dispatch::RunLoop::runUntil([] { return false; }, seconds);
}

// Runs the main queue until no promise is pending and no promise callback or
// work is queued or running.
inline bool waitPromiseWorkDone(double timeout = kWaitDeadlineSeconds) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  RPMPromiseCore::dispatchGroup()->notify(dispatch::Queue::global(), [done] {
    *done = true;
    dispatch::RunLoop::wakeUp();
  });
  return dispatch::RunLoop::runUntil([done] { return done->load(); }, timeout);
}

}  // namespace tessera::test
