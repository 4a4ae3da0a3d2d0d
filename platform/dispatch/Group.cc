/*
 * Keeps a count of outstanding work under one mutex. enter() raises it and leave() lowers it; the
 * leave() that reaches zero wakes the waiters and submits the stored notification blocks to their
 * queues. async() wraps a block in such a pair, and wait() and notify() both look at the same
 * count.
 */
#include "platform/dispatch/Group.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/base/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/internal/ThreadState.h"

namespace tessera::dispatch {

struct Group::State {
  base::Mutex mutex;
  std::condition_variable empty;
  long outstanding GUARDED_BY(mutex) = 0;
  std::vector<std::pair<std::shared_ptr<Queue>, Block>> notifications GUARDED_BY(mutex);
};

Group::Group() : state_(std::make_unique<State>()) {}

Group::~Group() = default;

std::shared_ptr<Group> Group::create() { return std::shared_ptr<Group>(new Group); }

void Group::enter() {
  base::MutexLock lock(state_->mutex);
  ++state_->outstanding;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, Block>> due;
  {
    base::MutexLock lock(state_->mutex);
    if (state_->outstanding == 0) {
      base::Log::write(base::LogLevel::Critical, "dispatch: Group::leave() without a matching enter()");
      std::abort();
    }
    if (--state_->outstanding > 0) return;
    // Taking the list means each block is submitted once, and only after the mutex is free. With a
    // count of 2, the first leave() gets 1 and returns above; the second gets 0 and comes here.
    due.swap(state_->notifications);
    // Under the lock: a woken waiter may destroy the group right away.
    state_->empty.notify_all();
  }
  for (auto& [queue, block] : due) queue->async(std::move(block));
}

void Group::async(const std::shared_ptr<Queue>& q, Block block) {
  // Counted before the submit, or a wait() could see zero while the block is still queued.
  enter();
  q->async([self = shared_from_this(), block = std::move(block)]() mutable {
    block();
    block = nullptr;  // what the block held is released before waiters wake
    self->leave();
  });
}

bool Group::wait(double timeoutSeconds) {
  auto deadline = internal::deadlineAfter(timeoutSeconds);
  base::MutexLock lock(state_->mutex);
  auto idle = [this] {
    state_->mutex.assertHeld();
    return state_->outstanding == 0;
  };
  if (!deadline) {
    lock.wait(state_->empty, idle);
    return true;
  }
  return base::Clock::waitUntil(state_->empty, lock.native(), *deadline, idle);
}

void Group::notify(const std::shared_ptr<Queue>& q, Block block) {
  {
    // Test and store share one lock, so the last leave() cannot fall between them and miss the
    // block.
    base::MutexLock lock(state_->mutex);
    if (state_->outstanding > 0) {
      state_->notifications.emplace_back(q, std::move(block));
      return;
    }
  }
  q->async(std::move(block));
}

}  // namespace tessera::dispatch
