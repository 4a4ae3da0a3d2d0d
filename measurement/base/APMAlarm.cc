/*
 * Runs a block once after a delay, using a dispatch timer and a state object shared with the
 * timer's handler. Scheduling first cancels the pending firing, then records a new generation, due
 * time and timer together under the lock. When the timer fires, its handler compares generations,
 * returns the alarm to idle and only then runs the block.
 */
#include "measurement/base/APMAlarm.h"

#include <mutex>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

namespace tessera {

// Held by shared pointer so the handler can keep a weak reference; a strong one would form a cycle
// from state to timer to handler and back.
struct APMAlarm::State {
  std::shared_ptr<dispatch::Queue> queue;
  std::string name;
  mutable base::Mutex mutex;
  std::shared_ptr<dispatch::TimerSource> timer GUARDED_BY(mutex);
  std::optional<foundation::Date> scheduled GUARDED_BY(mutex);
  uint64_t generation GUARDED_BY(mutex) = 0;  // which scheduling the live timer belongs to

  void cancel() {
    std::shared_ptr<dispatch::TimerSource> stopped;
    {
      base::MutexLock lock(mutex);
      // A set due time is what marks the alarm as pending, so a second cancel ends here without
      // logging.
      if (!scheduled) return;
      scheduled.reset();
      // A handler that has already started but not yet checked its generation now finds a mismatch
      // and drops its block. The timer itself is cancelled after the lock is released.
      ++generation;
      stopped = std::move(timer);
    }
    const auto& monitor = APMProcessMonitor();
    monitor->log(APMLogLevel::Debug, 2003, name + " canceled");
    if (stopped && !stopped->isCancelled()) {
      stopped->cancel();
    } else {
      monitor->log(APMLogLevel::WarningSampled, 2004, name + " is not active");
    }
  }
};

APMAlarm::APMAlarm(std::shared_ptr<dispatch::Queue> queue, std::string name) : state_(std::make_shared<State>()) {
  state_->queue = queue ? std::move(queue) : dispatch::Queue::global(dispatch::Priority::Default);
  state_->name = name.empty() ? std::string("Timer") : std::move(name);
}

APMAlarm::~APMAlarm() { state_->cancel(); }

const std::string& APMAlarm::name() const { return state_->name; }

void APMAlarm::runAfterDelay(double delay, std::function<void()> block) {
  const auto& monitor = APMProcessMonitor();
  if (!block) {
    monitor->log(APMLogLevel::ErrorSampled, 2000, state_->name + " tried to schedule an empty block");
    return;
  }
  state_->cancel();
  auto timer = dispatch::TimerSource::create(state_->queue);
  uint64_t generation;
  {
    base::MutexLock lock(state_->mutex);
    generation = ++state_->generation;
    state_->scheduled = foundation::Date::fromTimeIntervalSince1970(base::Clock::current()->wallTime() + delay);
    state_->timer = timer;
  }
  std::weak_ptr<State> weakState = state_;
  timer->setEventHandler([weakState, generation, block = std::move(block)] {
    std::shared_ptr<State> state = weakState.lock();
    if (!state) return;
    {
      base::MutexLock lock(state->mutex);
      // If generation 4 is pending, re-scheduling cancels it (5) and starts 6, so a late handler
      // holding 4 stops here.
      if (state->generation != generation) return;  // re-scheduled or cancelled meanwhile
    }
    APMProcessMonitor()->log(APMLogLevel::Debug, 2001, state->name + " fired");
    // Must come before the block, which may schedule the alarm again. It also means that a normal
    // firing logs 2001 and then 2003.
    state->cancel();
    block();
  });
  timer->setTimer(delay < 0 ? 0 : delay, 0, 0);
  // Started last, once the handler and the deadline are in place.
  timer->resume();
  monitor->log(APMLogLevel::Debug, 2002, state_->name + " scheduled to fire in approx. (s)", delay);
}

void APMAlarm::cancel() { state_->cancel(); }

bool APMAlarm::hasActiveTimer() const {
  base::MutexLock lock(state_->mutex);
  return state_->timer && !state_->timer->isCancelled();
}

std::optional<foundation::Date> APMAlarm::scheduledTimestamp() const {
  base::MutexLock lock(state_->mutex);
  return state_->scheduled;
}

}  // namespace tessera
