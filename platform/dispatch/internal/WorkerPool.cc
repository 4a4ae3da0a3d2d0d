#include "platform/dispatch/internal/WorkerPool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/base/Log.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch::internal {

namespace {
constexpr int kPriorityCount = 4;
// Enough that blocks waiting on one another rarely starve the pool, few
// enough that a flood of blocking work cannot exhaust the process.
constexpr int kMaxThreads = 256;
constexpr auto kIdleRetirement = std::chrono::seconds(5);
}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable workAvailable;
  std::deque<std::function<void()>> tasks[kPriorityCount];
  size_t queued = 0;
  int threads = 0;
  int idle = 0;
  int running = 0;
  bool retireIdle = true;
  bool stopped = false;
  std::condition_variable runningEnded;

  bool takeLocked(std::function<void()>& task) {
    for (auto& list : tasks) {
      if (!list.empty()) {
        task = std::move(list.front());
        list.pop_front();
        --queued;
        return true;
      }
    }
    return false;
  }

  void workerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      std::function<void()> task;
      if (!stopped && takeLocked(task)) {
        ++running;
        lock.unlock();
        task();
        task = nullptr;  // release what the block captured before waiting again
        lock.lock();
        if (--running == 0 && stopped) runningEnded.notify_all();
        continue;
      }
      if (stopped) {
        // Parked for good: a thread that ended now would run its teardown
        // while the process runs its exit handlers.
        workAvailable.wait(lock);
        continue;
      }
      ++idle;
      bool woke = workAvailable.wait_for(lock, kIdleRetirement, [this] { return queued > 0 || stopped; });
      --idle;
      if (!woke && retireIdle) {
        --threads;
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

void lockBeforeFork() { gForkState->mutex.lock(); }
void unlockInParent() { gForkState->mutex.unlock(); }
void resetInChild() {
  gForkState->threads = 0;
  gForkState->idle = 0;
  gForkState->running = 0;
  new (&gForkState->workAvailable) std::condition_variable;  // nobody waits on the copy
  new (&gForkState->runningEnded) std::condition_variable;
  gForkState->mutex.unlock();
}

}  // namespace

WorkerPool::WorkerPool() : state_(new State) {
  gForkState = state_;
  pthread_atfork(lockBeforeFork, unlockInParent, resetInChild);
}

bool WorkerPool::stop(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.stopped = true;
  s.retireIdle = false;
  s.workAvailable.notify_all();
  return s.runningEnded.wait_until(lock, deadline, [&s] { return s.running == 0; });
}

int WorkerPool::liveWorkers() {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void WorkerPool::submit(Priority priority, std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.tasks[static_cast<int>(priority)].push_back(std::move(task));
  ++s.queued;
  // Kept, never run: destroying what it holds could run code of ours too.
  if (s.stopped) return;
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
}

}  // namespace tessera::dispatch::internal
