// Semaphore: a counting semaphore for handing permits between threads.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch {

class Semaphore {
 public:
  // REQUIRES: count >= 0 (throws std::invalid_argument otherwise).
  explicit Semaphore(long count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit, waiting up to the timeout (seconds, or kForever) for one.
  // Returns false on timeout, having taken nothing.
  bool wait(double timeoutSeconds = kForever);
  // Takes a permit only if one is free now.
  bool tryWait();
  // Returns a permit, waking one waiter.
  void signal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessera::dispatch
