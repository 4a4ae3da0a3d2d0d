#include "platform/dispatch/internal/TimerThread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch::internal {

struct TimerThread::State {
  struct Entry {
    Clock::TimePoint when;
    uint64_t sequence;  // equal deadlines fire in the order scheduled
    std::function<void()> action;
  };
  // std::push_heap keeps the greatest on top; "greater" puts the earliest there.
  static bool later(const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when > b.when : a.sequence > b.sequence;
  }

  base::Mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> heap GUARDED_BY(mutex);
  uint64_t nextSequence GUARDED_BY(mutex) = 0;
  bool stopped GUARDED_BY(mutex) = false;
  bool running GUARDED_BY(mutex) = false;  // the loop runs due actions outside the lock
  std::condition_variable runningEnded;
  // Registered for the thread's life, and before the thread starts, so that
  // an advance of a manual clock made right after the first schedule already
  // waits for this loop to hand over what came due and sleep again.
  std::unique_ptr<base::ClockWaiter> waiter;

  void loop() {
    base::ClockWaiter& waiter = *this->waiter;
    base::MutexLock lock(mutex);
    std::vector<std::function<void()>> due;
    for (;;) {
      if (stopped) {
        // Nothing comes due any more; the thread stays for the process's
        // last moments.
        lock.wait(changed);
        continue;
      }
      if (heap.empty()) {
        waiter.waitUntil(lock.native(), Clock::TimePoint::max(), [this] {
          mutex.assertHeld();
          return !heap.empty() || stopped;
        });
        continue;
      }
      // A copy: the heap may grow (and move) while we wait.
      const Clock::TimePoint next = heap.front().when;
      if (next > Clock::current()->monotonicNow()) {
        waiter.waitUntil(lock.native(), next, [this, next] {
          mutex.assertHeld();
          return heap.front().when < next || stopped;
        });
        continue;
      }
      const Clock::TimePoint now = Clock::current()->monotonicNow();
      while (!heap.empty() && heap.front().when <= now) {
        std::pop_heap(heap.begin(), heap.end(), later);
        due.push_back(std::move(heap.back().action));
        heap.pop_back();
      }
      running = true;
      lock.unlock();
      for (auto& action : due) action();
      due.clear();
      lock.relock();
      running = false;
      if (stopped) runningEnded.notify_all();
    }
  }
};

TimerThread& TimerThread::shared() {
  // Never destroyed: the timer thread runs until the process ends.
  static TimerThread* timer = new TimerThread;
  return *timer;
}

TimerThread::TimerThread() : state_(new State) {
  State& s = *state_;
  s.waiter = std::make_unique<base::ClockWaiter>(s.mutex.native(), s.changed);
  startThread("dispatch.timer", [&s] { s.loop(); });
}

bool TimerThread::stop(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  s.stopped = true;
  s.changed.notify_all();
  return lock.waitUntil(s.runningEnded, deadline, [&s] {
    s.mutex.assertHeld();
    return !s.running;
  });
}

void TimerThread::schedule(Clock::TimePoint when, std::function<void()> action) {
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  bool earliest = s.heap.empty() || when < s.heap.front().when;
  s.heap.push_back({when, s.nextSequence++, std::move(action)});
  std::push_heap(s.heap.begin(), s.heap.end(), State::later);
  if (earliest) s.changed.notify_one();
}

}  // namespace tessera::dispatch::internal
