#include "platform/dispatch/internal/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <system_error>
#include <vector>

#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/ThreadInfo.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch::internal {

namespace {
constexpr int kPriorityCount = 4;
// Enough that blocks waiting on one another rarely starve the pool, few
// enough that a flood of blocking work cannot exhaust the process.
constexpr int kMaxThreads = 256;
constexpr auto kIdleRetirement = std::chrono::seconds(5);
}  // namespace

// Its types are nested in it, not file-local: a class named outside this
// file must not hold a type of the file's anonymous namespace (compiled in
// a batch, this file is a header of the batch's source).
struct WorkerPool::State {
  struct Task {
    std::function<void()> run;
    std::function<void()> abandoned;
  };

  // What a worker does now, for the line that names what holds the end of
  // the process. Lives on the worker's stack while it is in the pool.
  struct WorkerSlot {
    long threadId = 0;
    bool busy = false;
    std::chrono::steady_clock::time_point started{};
  };

  mutable base::Mutex mutex;
  std::condition_variable workAvailable;
  std::deque<Task> tasks[kPriorityCount] GUARDED_BY(mutex);
  size_t queued GUARDED_BY(mutex) = 0;
  int threads GUARDED_BY(mutex) = 0;
  int idle GUARDED_BY(mutex) = 0;
  int running GUARDED_BY(mutex) = 0;
  bool retireIdle GUARDED_BY(mutex) = true;
  bool stopped GUARDED_BY(mutex) = false;
  std::vector<WorkerSlot*> workers GUARDED_BY(mutex);
  mutable std::condition_variable runningEnded;

  bool takeLocked(std::function<void()>& task) REQUIRES(mutex) {
    for (auto& list : tasks) {
      if (!list.empty()) {
        task = std::move(list.front().run);
        list.pop_front();
        --queued;
        return true;
      }
    }
    return false;
  }

  void workerLoop() {
    WorkerSlot slot;
    slot.threadId = currentThreadId();
    base::MutexLock lock(mutex);
    workers.push_back(&slot);
    for (;;) {
      std::function<void()> task;
      if (!stopped && takeLocked(task)) {
        ++running;
        slot.busy = true;
        slot.started = std::chrono::steady_clock::now();
        lock.unlock();
        task();
        task = nullptr;  // release what the block captured before waiting again
        lock.relock();
        slot.busy = false;
        if (--running == 0) {
          // Whoever waits for the running work to end (waitUntilNoTaskRuns)
          // hears of it now, stopped or not, instead of at its deadline.
          runningEnded.notify_all();
          // After a stop the main thread may wait for this in its run loop
          // (Shutdown.cc).
          if (stopped) RunLoop::wakeUp();
        }
        continue;
      }
      if (stopped) {
        // Parked for good: a thread that ended now would run its teardown
        // while the process runs its exit handlers.
        lock.wait(workAvailable);
        continue;
      }
      ++idle;
      bool woke = lock.waitFor(workAvailable, kIdleRetirement, [this] {
        mutex.assertHeld();
        return queued > 0 || stopped;
      });
      --idle;
      if (!woke && retireIdle) {
        --threads;
        std::erase(workers, &slot);
        return;
      }
    }
  }
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: worker threads may outlive static destruction at exit.
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

namespace {

// A forked child has only the thread that forked: the parent's workers,
// idle or busy, are not there. Without this the child would count on idle
// workers that do not exist, and the condition variable would still record
// their waits, so the child's work would never run.
WorkerPool::State* gForkState = nullptr;

// The lock is taken in one fork hook and given back in another, which the
// analysis cannot pair.
void lockBeforeFork() NO_THREAD_SAFETY_ANALYSIS { gForkState->mutex.lock(); }
void unlockInParent() NO_THREAD_SAFETY_ANALYSIS { gForkState->mutex.unlock(); }
void resetInChild() NO_THREAD_SAFETY_ANALYSIS {
  gForkState->threads = 0;
  gForkState->idle = 0;
  gForkState->running = 0;
  gForkState->workers.clear();  // their stacks are not in this process
  new (&gForkState->workAvailable) std::condition_variable;  // nobody waits on the copy
  new (&gForkState->runningEnded) std::condition_variable;
  gForkState->mutex.unlock();
}

}  // namespace

WorkerPool::WorkerPool() : state_(new State) {
  gForkState = state_;
  pthread_atfork(lockBeforeFork, unlockInParent, resetInChild);
}

void WorkerPool::beginStop() {
  State& s = *state_;
  std::vector<std::function<void()>> abandoned;
  {
    base::MutexLock lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    s.retireIdle = false;
    s.workAvailable.notify_all();
    // The tasks themselves stay: destroying what they hold could run code
    // of ours.
    for (auto& list : s.tasks) {
      for (State::Task& task : list) {
        if (task.abandoned) abandoned.push_back(std::move(task.abandoned));
      }
    }
  }
  // Outside the lock: an owner may queue more (kept at once).
  for (auto& hook : abandoned) hook();
}

int WorkerPool::liveWorkers() {
  base::MutexLock lock(state_->mutex);
  return state_->threads;
}

bool WorkerPool::isRunningTasks() const {
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  return s.running > 0;
}

bool WorkerPool::waitUntilNoTaskRuns(std::chrono::steady_clock::time_point deadline) const {
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  return lock.waitUntil(s.runningEnded, deadline, [&s] {
    s.mutex.assertHeld();
    return s.running == 0;
  });
}

std::string WorkerPool::describeRunningTasks() const {
  State& s = *state_;
  const auto now = std::chrono::steady_clock::now();
  std::string text;
  base::MutexLock lock(s.mutex);
  for (const State::WorkerSlot* slot : s.workers) {
    if (!slot->busy) continue;
    char copied[kQueueLabelCapacity];
    queueLabelOfThreadForSignalHandler(slot->threadId, copied);
    const std::string label = copied;
    char part[64];
    std::snprintf(part, sizeof part, " for %.1f s", std::chrono::duration<double>(now - slot->started).count());
    if (!text.empty()) text += ", ";
    text += label.empty() ? std::string("a task of no queue") : "a block of \"" + label + "\"";
    text += part;
  }
  return text;
}

bool WorkerPool::submit(Priority priority, std::function<void()> task, std::function<void()> abandoned) {
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  // Kept, never run: destroying what it holds could run code of ours too.
  if (s.stopped) {
    s.tasks[static_cast<int>(priority)].push_back(State::Task{std::move(task), nullptr});
    ++s.queued;
    return false;
  }
  s.tasks[static_cast<int>(priority)].push_back(State::Task{std::move(task), std::move(abandoned)});
  ++s.queued;
  if (static_cast<int>(s.queued) > s.idle && s.threads < kMaxThreads) {
    ++s.threads;
    try {
      startThread("dispatch.worker", [&s] { s.workerLoop(); });
    } catch (const std::system_error&) {
      --s.threads;
      if (s.threads == 0) {
        base::Log::write(base::LogLevel::Critical, "dispatch: cannot start a worker thread");
        std::abort();
      }
    }
  }
  s.workAvailable.notify_one();
  return true;
}

}  // namespace tessera::dispatch::internal
