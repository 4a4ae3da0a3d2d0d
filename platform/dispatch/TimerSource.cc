#include "platform/dispatch/TimerSource.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/internal/ThreadState.h"
#include "platform/dispatch/internal/TimerThread.h"

namespace tessera::dispatch {

using Clock = internal::TimerThread::Clock;

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  base::Mutex mutex;
  std::shared_ptr<Queue> queue;  // set once by create(), before anyone else sees the source
  std::shared_ptr<const Block> handler GUARDED_BY(mutex);
  Block cancelHandler GUARDED_BY(mutex);
  int suspendCount GUARDED_BY(mutex) = 1;  // a new source waits for its first resume()
  bool cancelled GUARDED_BY(mutex) = false;
  bool armed GUARDED_BY(mutex) = false;
  // Bumped by setTimer and cancel; stale deadlines are ignored.
  uint64_t generation GUARDED_BY(mutex) = 0;
  Clock::TimePoint nextFire GUARDED_BY(mutex);
  Clock::Duration interval GUARDED_BY(mutex){0};  // zero: one-shot
  bool eventQueued GUARDED_BY(mutex) = false;     // a handler run is on the queue, not yet started
  bool handlerRunning GUARDED_BY(mutex) = false;
  bool eventPending GUARDED_BY(mutex) = false;    // a fire that could not be handed over yet
  bool rescheduleOnResume GUARDED_BY(mutex) = false;

  void scheduleLocked() REQUIRES(mutex) {
    internal::TimerThread::shared().schedule(nextFire, [weak = weak_from_this(), generation = generation] {
      if (auto state = weak.lock()) state->fire(generation);
    });
  }

  void fire(uint64_t firedGeneration) {
    base::MutexLock lock(mutex);
    if (cancelled || firedGeneration != generation) return;
    if (suspendCount > 0) {
      // Delivered once on resume; a repeating timer restarts its period then.
      eventPending = true;
      rescheduleOnResume = interval.count() > 0;
      return;
    }
    deliverLocked();
    if (interval.count() > 0) {
      auto now = Clock::current()->monotonicNow();
      nextFire += interval;
      if (nextFire <= now) {
        // Fell behind (a busy machine): skip the missed periods, keep the phase.
        auto missed = (now - nextFire) / interval + 1;
        nextFire += missed * interval;
      }
      scheduleLocked();
    }
  }

  // Hands one handler run to the queue, or remembers it when one is already
  // queued or running (fires are merged) or the source is suspended.
  void deliverLocked() REQUIRES(mutex) {
    if (eventQueued || handlerRunning || suspendCount > 0) {
      eventPending = true;
      return;
    }
    eventPending = false;
    eventQueued = true;
    queue->async([weak = weak_from_this()] {
      if (auto state = weak.lock()) state->runHandler();
    });
  }

  void runHandler() {
    std::shared_ptr<const Block> toRun;
    {
      base::MutexLock lock(mutex);
      eventQueued = false;
      if (cancelled) return;
      if (suspendCount > 0) {
        eventPending = true;  // suspended after the run was queued: hold it
        return;
      }
      toRun = handler;
      handlerRunning = true;
    }
    if (toRun && *toRun) (*toRun)();
    toRun.reset();
    std::shared_ptr<const Block> released;
    {
      base::MutexLock lock(mutex);
      handlerRunning = false;
      if (cancelled) {
        finishCancelLocked(released);
      } else if (eventPending && suspendCount == 0) {
        deliverLocked();
      }
    }
  }

  // After cancel, once no handler runs: queue the cancel handler and drop both
  // handlers (they often hold the source, which would otherwise never go away).
  // `released` receives the event handler, to be destroyed outside the lock.
  void finishCancelLocked(std::shared_ptr<const Block>& released) REQUIRES(mutex) {
    released = std::move(handler);
    Block onCancel = std::move(cancelHandler);
    cancelHandler = nullptr;
    if (onCancel) queue->async(std::move(onCancel));
  }
};

TimerSource::TimerSource() : state_(std::make_shared<State>()) {}

TimerSource::~TimerSource() = default;

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> q) {
  auto source = std::shared_ptr<TimerSource>(new TimerSource);
  source->state_->queue = q ? std::move(q) : Queue::global();
  return source;
}

void TimerSource::setTimer(double startInSeconds, double intervalSeconds, double leewaySeconds) {
  // Fires are never held back on purpose, which keeps within any leeway.
  (void)leewaySeconds;
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  if (s.cancelled) return;
  ++s.generation;
  s.armed = true;
  s.eventPending = false;
  s.rescheduleOnResume = false;
  s.interval = intervalSeconds > 0
                   ? std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(intervalSeconds))
                   : Clock::Duration::zero();
  if (s.interval.count() <= 0 && intervalSeconds > 0) s.interval = Clock::Duration(1);
  s.nextFire = *internal::deadlineAfter(startInSeconds > 0 ? startInSeconds : 0);
  s.scheduleLocked();
}

void TimerSource::setEventHandler(Block block) {
  auto fresh = std::make_shared<const Block>(std::move(block));
  std::shared_ptr<const Block> previous;
  base::MutexLock lock(state_->mutex);
  if (state_->cancelled) {
    previous = std::move(fresh);
    return;
  }
  previous = std::move(state_->handler);
  state_->handler = std::move(fresh);
}

void TimerSource::setCancelHandler(Block block) {
  Block previous;
  base::MutexLock lock(state_->mutex);
  if (state_->cancelled) {
    previous = std::move(block);
    return;
  }
  previous = std::move(state_->cancelHandler);
  state_->cancelHandler = std::move(block);
}

void TimerSource::resume() {
  State& s = *state_;
  base::MutexLock lock(s.mutex);
  if (s.suspendCount == 0) return;
  if (--s.suspendCount > 0 || s.cancelled || !s.armed) return;
  if (s.eventPending) s.deliverLocked();
  if (s.rescheduleOnResume) {
    s.rescheduleOnResume = false;
    s.nextFire = Clock::current()->monotonicNow() + s.interval;
    s.scheduleLocked();
  }
}

void TimerSource::suspend() {
  base::MutexLock lock(state_->mutex);
  ++state_->suspendCount;
}

void TimerSource::cancel() {
  State& s = *state_;
  std::shared_ptr<const Block> released;
  base::MutexLock lock(s.mutex);
  if (s.cancelled) return;
  s.cancelled = true;
  ++s.generation;
  if (!s.handlerRunning) s.finishCancelLocked(released);
}

bool TimerSource::isCancelled() const {
  base::MutexLock lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace tessera::dispatch
