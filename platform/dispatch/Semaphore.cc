#include "platform/dispatch/Semaphore.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch {

struct Semaphore::State {
  explicit State(long count) : count(count) {}
  base::Mutex mutex;
  std::condition_variable available;
  long count GUARDED_BY(mutex);
};

Semaphore::Semaphore(long count) : state_(std::make_unique<State>(count)) {
  if (count < 0) throw std::invalid_argument("dispatch: a semaphore cannot start below zero");
}

Semaphore::~Semaphore() = default;

bool Semaphore::wait(double timeoutSeconds) {
  State& s = *state_;
  auto deadline = internal::deadlineAfter(timeoutSeconds);
  base::MutexLock lock(s.mutex);
  auto free = [&s] {
    s.mutex.assertHeld();
    return s.count > 0;
  };
  if (deadline) {
    if (!base::Clock::waitUntil(s.available, lock.native(), *deadline, free)) return false;
  } else {
    lock.wait(s.available, free);
  }
  --s.count;
  return true;
}

bool Semaphore::tryWait() {
  base::MutexLock lock(state_->mutex);
  if (state_->count <= 0) return false;
  --state_->count;
  return true;
}

void Semaphore::signal() {
  // Notified under the lock: a waiter that wakes may destroy the semaphore at
  // once, so nothing of it may be touched after the mutex is released.
  base::MutexLock lock(state_->mutex);
  ++state_->count;
  state_->available.notify_one();
}

}  // namespace tessera::dispatch
