#include "platform/dispatch/RunLoop.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/internal/QueueImpl.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch {
namespace {

struct LoopState {
  base::Mutex mutex;
  std::condition_variable changed;
  uint64_t events GUARDED_BY(mutex) = 0;  // bumped by anything that may make a waiter's condition true
  std::atomic<int> waiters{0};
  std::atomic<bool> stopRequested{false};
  std::atomic<long> mainThreadId{0};
};

LoopState& loopState() {
  // Never destroyed: queues may signal it while the process exits.
  static LoopState* state = new LoopState;
  return *state;
}

void bump() {
  LoopState& s = loopState();
  {
    base::MutexLock lock(s.mutex);
    ++s.events;
  }
  s.changed.notify_all();
}

}  // namespace

namespace internal {

void noteBlockFinished() {
  if (loopState().waiters.load(std::memory_order_acquire) > 0) bump();
}

void noteMainQueueWork() { bump(); }

}  // namespace internal

void RunLoop::markMainThread() {
  long expected = 0;
  loopState().mainThreadId.compare_exchange_strong(expected, internal::currentThreadId());
}

bool RunLoop::isMainThread() {
  long id = loopState().mainThreadId.load(std::memory_order_acquire);
  long self = internal::currentThreadId();
  return id != 0 ? id == self : self == static_cast<long>(getpid());
}

namespace {

// The loop behind runUntil: runs main-queue blocks with `runOne` and checks
// done() as runUntil says; `wait` sleeps until the events counter moves
// (true) or the time is up (false). `expired` says whether the time is up
// without waiting: a main queue that always has a block (a turn of another
// loop that queues the next, a render after each frame) never lets the loop
// wait, and must not hold it past its deadline.
template <typename RunOne, typename Wait, typename Expired>
bool runMainQueue(const std::function<bool()>& done, RunOne runOne, Wait wait, Expired expired) {
  LoopState& s = loopState();
  const bool drains = RunLoop::isMainThread();
  s.waiters.fetch_add(1, std::memory_order_acq_rel);
  struct Leave {
    LoopState& s;
    ~Leave() { s.waiters.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{s};
  for (;;) {
    uint64_t seen;
    {
      base::MutexLock lock(s.mutex);
      seen = s.events;
    }
    if (done()) return true;
    bool ranAny = false;
    while (drains && runOne()) {
      ranAny = true;
      if (done()) return true;
      if (expired()) return false;
    }
    if (ranAny) continue;
    base::MutexLock lock(s.mutex);
    if (!wait(lock.native(), [&] {
          s.mutex.assertHeld();
          return s.events != seen;
        })) {
      lock.unlock();
      return done();
    }
  }
}

}  // namespace

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const auto deadline = internal::deadlineAfter(timeoutSeconds);
  Queue::Impl& mainQueue = Queue::main()->impl();
  std::condition_variable& changed = loopState().changed;
  return runMainQueue(
      done, [&mainQueue] { return mainQueue.runOneMainBlock(); },
      [&](std::unique_lock<std::mutex>& lock, const auto& moved) {
        if (!deadline) {
          changed.wait(lock, moved);
          return true;
        }
        return base::Clock::waitUntil(changed, lock, *deadline, moved);
      },
      // A zero timeout still runs every block already queued.
      [&] { return deadline && timeoutSeconds > 0 && base::Clock::current()->monotonicNow() >= *deadline; });
}

namespace internal {

bool runAwaitedMainBlocksUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  Queue::Impl& mainQueue = Queue::main()->impl();
  std::condition_variable& changed = loopState().changed;
  // Real time, not the clock seam: a manual clock left in place must not
  // hold the end of the process.
  return runMainQueue(
      done, [&mainQueue] { return mainQueue.runOneAwaitedMainBlock(); },
      [&](std::unique_lock<std::mutex>& lock, const auto& moved) { return changed.wait_until(lock, deadline, moved); },
      [&] { return std::chrono::steady_clock::now() >= deadline; });
}

}  // namespace internal

void RunLoop::run() {
  LoopState& s = loopState();
  runUntil([&s] { return s.stopRequested.exchange(false, std::memory_order_acq_rel); }, kForever);
}

void RunLoop::stop() {
  loopState().stopRequested.store(true, std::memory_order_release);
  bump();
}

void RunLoop::wakeUp() { bump(); }

}  // namespace tessera::dispatch
