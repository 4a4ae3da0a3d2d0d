// The layer's single timer thread: a heap of deadlines of the current clock
// (base::Clock), each with an action run on the timer thread when it comes
// due, in deadline order. Actions must be short (they hand work to a queue).
// When a manual clock is advanced, every action then due has run before the
// advance returns. Internal to platform/dispatch; schedule may be called from
// any thread.
#pragma once

#include <functional>

#include "platform/base/Clock.h"

namespace tessera::dispatch::internal {

class TimerThread {
 public:
  using Clock = base::Clock;
  static TimerThread& shared();
  void schedule(Clock::TimePoint when, std::function<void()> action);
  // The process ends (Shutdown.h): no action runs from now on. Waits until
  // `deadline` (real time) for the actions running now; true when none runs
  // any more.
  bool stop(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  TimerThread();
  State* state_;
};

}  // namespace tessera::dispatch::internal
