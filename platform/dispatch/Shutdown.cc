#include "platform/dispatch/Shutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/internal/QueueImpl.h"
#include "platform/dispatch/internal/TimerThread.h"
#include "platform/dispatch/internal/WorkerPool.h"

namespace tessera::dispatch {
namespace {

struct Stopper {
  std::string name;
  std::function<bool(double)> stop;
};

struct Stoppers {
  base::Mutex mutex;
  std::vector<Stopper> list GUARDED_BY(mutex);
  bool stopped GUARDED_BY(mutex) = false;
  // What the stop waits for now ("" once it is done, or before it starts).
  std::string waitingFor GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point waitingSince GUARDED_BY(mutex){};
};

Stoppers& stoppers() {
  // Never destroyed: the end of the process is the one time it is read.
  static auto* state = new Stoppers;
  return *state;
}

// Real time, not the clock seam: a manual clock left in place must not
// hold the end of the process. kForever: a year.
std::chrono::steady_clock::time_point realDeadlineAfter(double seconds) {
  using SteadyClock = std::chrono::steady_clock;
  return SteadyClock::now() + (seconds < 0 ? SteadyClock::duration(std::chrono::hours(24 * 365))
                                           : std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(seconds)));
}

}  // namespace

bool waitForEarlierBlocks(Queue& queue, double timeoutSeconds, MainQueueWork served) {
  // Shared: a wait that gives up leaves the block to set it later. The run
  // loop looks again whenever a block finishes.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  queue.barrierAsync([ran] { ran->store(true); });
  const auto done = [ran] { return ran->load(); };
  if (served == MainQueueWork::All) return RunLoop::runUntil(done, timeoutSeconds);
  return internal::runAwaitedMainBlocksUntil(done, realDeadlineAfter(timeoutSeconds));
}

bool waitForOperations(const OperationQueue& queue, double timeoutSeconds) {
  // Operations finish in blocks, or wake the run loop when the last one
  // finishes elsewhere.
  return RunLoop::runUntil([&queue] { return queue.operationCount() == 0; }, timeoutSeconds);
}

double secondsUntil(base::Clock::TimePoint deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - base::Clock::current()->monotonicNow()).count());
}

void addThreadStopper(std::string name, std::function<bool(double secondsLeft)> stopper) {
  Stoppers& s = stoppers();
  base::MutexLock lock(s.mutex);
  s.list.push_back(Stopper{std::move(name), std::move(stopper)});
}

namespace {

void noteWaitingFor(std::string what) {
  Stoppers& s = stoppers();
  base::MutexLock lock(s.mutex);
  s.waitingFor = std::move(what);
  s.waitingSince = std::chrono::steady_clock::now();
}

}  // namespace

std::string describeWorkStillRunning() {
  std::string text = internal::describeMainThread();
  const std::string workers = internal::WorkerPool::shared().describeRunningTasks();
  if (!workers.empty()) text += (text.empty() ? "" : "; ") + workers;
  Stoppers& s = stoppers();
  base::MutexLock lock(s.mutex);
  if (!s.waitingFor.empty()) {
    char since[48];
    std::snprintf(since, sizeof since, " for %.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - s.waitingSince).count());
    if (!text.empty()) text += "; ";
    text += s.waitingFor + since;
  }
  return text;
}

bool stopStartingWork(double timeoutSeconds) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline = realDeadlineAfter(timeoutSeconds);
  std::vector<Stopper> list;
  {
    Stoppers& s = stoppers();
    base::MutexLock lock(s.mutex);
    if (s.stopped) return true;
    s.stopped = true;
    list = s.list;
  }
  // Timers first: a due action would otherwise hand the stopped pool work.
  noteWaitingFor("a timer action");
  const bool timersQuiet = internal::TimerThread::shared().stop(deadline);
  if (timersQuiet) noteWaitingFor("");
  internal::WorkerPool& pool = internal::WorkerPool::shared();
  pool.beginStop();
  // On the main thread a running block may wait for the main queue (a sync
  // onto it): the wait serves those, or the block would hold the end.
  const bool workersQuiet =
      RunLoop::isMainThread()
          ? internal::runAwaitedMainBlocksUntil([&pool] { return !pool.isRunningTasks(); }, deadline)
          : pool.waitUntilNoTaskRuns(deadline);
  // Then the other threads: what they hand the queues as they end (the
  // completion of a cancelled transfer) is kept unrun, so a cut request is
  // not taken for a failed one.
  bool threadsEnded = true;
  bool named = !timersQuiet;  // the first thing that did not end stays named
  for (const Stopper& stopper : list) {
    const double left = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
    if (!named) noteWaitingFor(stopper.name);
    const bool ended = stopper.stop(std::max(left, 0.0));
    if (!named) {
      if (ended) noteWaitingFor("");
      named = !ended;
    }
    threadsEnded = ended && threadsEnded;
  }
  return timersQuiet && workersQuiet && threadsEnded;
}

}  // namespace tessera::dispatch
