// The worker threads shared by every queue. Threads are started as work
// arrives and no idle thread can take it, up to a cap, and retire after a
// while without work. Higher-priority tasks are taken first.
// Internal to platform/dispatch; every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch::internal {

class WorkerPool {
 public:
  static WorkerPool& shared();
  // Queues `task`. Returns false once the pool has stopped: the task is then
  // kept and never run. `abandoned` (may be empty) runs instead when the
  // pool stops after taking the task and before starting it, on the thread
  // that stops the pool; it must not destroy `task`'s captures (kept as
  // well), only tell its owner that the task will never run.
  bool submit(Priority priority, std::function<void()> task, std::function<void()> abandoned = nullptr);

  // The process ends (Shutdown.h): no task starts from now on, later ones
  // are kept unrun, idle workers stay parked, and the tasks queued but not
  // started are abandoned. Returns at once; the tasks running now go on.
  void beginStop();
  // Whether a task runs now.
  bool isRunningTasks() const;
  // Waits until no task runs (returning as soon as the last one ends) or
  // `deadline` passes; true when none runs. After a stop, the run loop is
  // also woken whenever the last running task ends.
  bool waitUntilNoTaskRuns(std::chrono::steady_clock::time_point deadline) const;
  // The tasks running now, one line part each: the label of the queue the
  // worker holds (the innermost one, for a block inside a sync) and for how
  // long it has run; "" when none runs.
  std::string describeRunningTasks() const;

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
