// The worker threads shared by every queue. Threads are started as work
// arrives and no idle thread can take it, up to a cap, and retire after a
// while without work. Higher-priority tasks are taken first.
// Internal to platform/dispatch; submit may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch::internal {

class WorkerPool {
 public:
  static WorkerPool& shared();
  void submit(Priority priority, std::function<void()> task);

  // The process ends (Shutdown.h): no task starts from now on, later ones
  // are kept unrun, idle workers stay parked. Waits until `deadline` for the
  // tasks running now; true when none runs any more.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Worker threads alive and not retiring: one that retires leaves this
  // count before its thread has ended, so whoever lists the process's
  // threads can tell when none is still on its way out.
  int liveWorkers();

  struct State;

 private:
  WorkerPool();
  State* state_;
};

}  // namespace tessera::dispatch::internal
