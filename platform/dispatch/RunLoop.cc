#include "platform/dispatch/RunLoop.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/internal/QueueImpl.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch {
namespace {

struct LoopState {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t events = 0;  // bumped by anything that may make a waiter's condition true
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
    std::lock_guard lock(s.mutex);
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

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  LoopState& s = loopState();
  auto deadline = internal::deadlineAfter(timeoutSeconds);
  bool drains = isMainThread();
  Queue::Impl& mainQueue = Queue::main()->impl();
  s.waiters.fetch_add(1, std::memory_order_acq_rel);
  struct Leave {
    LoopState& s;
    ~Leave() { s.waiters.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{s};
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(s.mutex);
      seen = s.events;
    }
    if (done()) return true;
    bool ranAny = false;
    while (drains && mainQueue.runOneMainBlock()) {
      ranAny = true;
      if (done()) return true;
    }
    if (ranAny) continue;
    std::unique_lock lock(s.mutex);
    auto changed = [&] { return s.events != seen; };
    if (deadline) {
      if (!base::Clock::waitUntil(s.changed, lock, *deadline, changed)) {
        lock.unlock();
        return done();
      }
    } else {
      s.changed.wait(lock, changed);
    }
  }
}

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
