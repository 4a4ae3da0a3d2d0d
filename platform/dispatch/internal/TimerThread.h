// The layer's single timer thread: a heap of deadlines, each with an action
// run on the timer thread when it comes due. Actions must be short (they hand
// work to a queue). Internal to platform/dispatch; schedule may be called from
// any thread.
#pragma once

#include <chrono>
#include <functional>

namespace tessera::dispatch::internal {

class TimerThread {
 public:
  using Clock = std::chrono::steady_clock;
  static TimerThread& shared();
  void schedule(Clock::time_point when, std::function<void()> action);

  struct State;

 private:
  TimerThread();
  State* state_;
};

}  // namespace tessera::dispatch::internal
