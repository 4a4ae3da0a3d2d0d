/*
 * Wraps a dispatch timer source on the main queue in an object that keeps itself alive while
 * valid. scheduledTimer() stores a reference to the timer in the timer itself, and invalidate()
 * breaks that cycle. The source's handler holds only a weak reference.
 */
#include "platform/ui/Timer.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

namespace tessera::ui {

// A negative or NaN interval fails the comparison and becomes 0.
Timer::Timer(double interval, bool repeats, Block block)
    : interval_(interval > 0.0 ? interval : 0.0), repeats_(repeats), block_(std::move(block)) {}

Timer::~Timer() {
  if (source_) source_->cancel();
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
  std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(block)));
  {
    base::MutexLock lock(timer->mutex_);
    timer->retainedByRunLoop_ = timer;
  }
  timer->source_ = dispatch::TimerSource::create(dispatch::Queue::main());
  // A repeating timer of no interval would spin: it fires as a one-shot.
  timer->source_->setTimer(timer->interval_, timer->repeats_ && timer->interval_ > 0.0 ? timer->interval_ : 0.0, 0.0);
  std::weak_ptr<Timer> weak = timer;
  timer->source_->setEventHandler([weak] {
    if (std::shared_ptr<Timer> self = weak.lock()) self->handle();
  });
  timer->source_->resume();
  return timer;
}

void Timer::handle() {
  Block block;
  {
    base::MutexLock lock(mutex_);
    if (!valid_) return;
    // The block is copied so that it can run without the lock; it may then call invalidate(),
    // which takes the same mutex and clears block_.
    block = block_;
  }
  std::shared_ptr<Timer> self = shared_from_this();
  if (block) block(self);
  if (!repeats_ || interval_ <= 0.0) invalidate();
}

void Timer::invalidate() {
  // Declared outside the locked scope so that the reference is dropped after the mutex is
  // released; it may be the last one, and the mutex dies with the timer.
  std::shared_ptr<Timer> released;
  std::shared_ptr<dispatch::TimerSource> source;
  {
    base::MutexLock lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    block_ = nullptr;
    source = source_;
    released = std::move(retainedByRunLoop_);
  }
  if (source) source->cancel();
}

bool Timer::isValid() const {
  base::MutexLock lock(mutex_);
  return valid_;
}

// The block runs in the calling thread before this returns. A one-shot timer is then invalidated,
// so its scheduled fire no longer comes; a repeating one keeps its schedule.
void Timer::fire() {
  Block block;
  {
    base::MutexLock lock(mutex_);
    if (!valid_) return;
    block = block_;
  }
  if (block) block(shared_from_this());
  if (!repeats_) invalidate();
}

}  // namespace tessera::ui
