#include "platform/dispatch/Shutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/internal/TimerThread.h"
#include "platform/dispatch/internal/WorkerPool.h"

namespace tessera::dispatch {
namespace {

struct Stoppers {
  std::mutex mutex;
  std::vector<std::function<bool(double)>> list;
  bool stopped = false;
};

Stoppers& stoppers() {
  // Never destroyed: the end of the process is the one time it is read.
  static auto* state = new Stoppers;
  return *state;
}

}  // namespace

bool waitForEarlierBlocks(Queue& queue, double timeoutSeconds) {
  // Shared: a wait that gives up leaves the block to set it later. The run
  // loop looks again whenever a block finishes.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  queue.barrierAsync([ran] { ran->store(true); });
  return RunLoop::runUntil([ran] { return ran->load(); }, timeoutSeconds);
}

bool waitForOperations(const OperationQueue& queue, double timeoutSeconds) {
  // Operations finish in blocks, or wake the run loop when the last one
  // finishes elsewhere.
  return RunLoop::runUntil([&queue] { return queue.operationCount() == 0; }, timeoutSeconds);
}

double secondsUntil(base::Clock::TimePoint deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - base::Clock::current()->monotonicNow()).count());
}

void addThreadStopper(std::function<bool(double secondsLeft)> stopper) {
  Stoppers& s = stoppers();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.list.push_back(std::move(stopper));
}

bool stopStartingWork(double timeoutSeconds) {
  // Real time, not the clock seam: a manual clock left in place must not
  // hold the end of the process.
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline =
      SteadyClock::now() + (timeoutSeconds < 0 ? SteadyClock::duration(std::chrono::hours(24 * 365))
                                               : std::chrono::duration_cast<SteadyClock::duration>(
                                                     std::chrono::duration<double>(timeoutSeconds)));
  std::vector<std::function<bool(double)>> list;
  {
    Stoppers& s = stoppers();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return true;
    s.stopped = true;
    list = s.list;
  }
  // Timers first: a due action would otherwise hand the stopped pool work.
  const bool timersQuiet = internal::TimerThread::shared().stop(deadline);
  const bool workersQuiet = internal::WorkerPool::shared().stop(deadline);
  // Then the other threads: what they hand the queues as they end (the
  // completion of a cancelled transfer) is kept unrun, so a cut request is
  // not taken for a failed one.
  bool threadsEnded = true;
  for (const auto& stopper : list) {
    const double left = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
    threadsEnded = stopper(std::max(left, 0.0)) && threadsEnded;
  }
  return timersQuiet && workersQuiet && threadsEnded;
}

}  // namespace tessera::dispatch
