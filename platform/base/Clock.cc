#include "platform/base/Clock.h"

#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::base {

struct ClockWaiter::Entry {
  std::mutex* mutex;
  std::condition_variable* cv;
  // Guarded by the registry's ackMutex.
  uint64_t seen = 0;
  bool gone = false;
};

namespace {

double secondsOf(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class SystemClock final : public Clock {
 public:
  double wallTime() const override { return secondsOf(CLOCK_REALTIME); }
  TimePoint monotonicNow() const override { return std::chrono::steady_clock::now(); }
  // CLOCK_BOOTTIME, unlike the monotonic clock, keeps counting while the
  // machine is suspended.
  double uptime() const override { return secondsOf(CLOCK_BOOTTIME); }
};

struct Slot {
  Mutex mutex;
  std::shared_ptr<Clock> clock GUARDED_BY(mutex);
};

Slot& slot() {
  // Never destroyed: threads may read the time while the process exits.
  static Slot* s = new Slot;
  return *s;
}

// Every ClockWaiter alive, and the count of clock changes (advances and
// replacements) they are told about. Lock order: `mutex`, then a waiter's own
// mutex, then `ackMutex`; nobody takes `mutex` while holding a waiter's.
struct Registry {
  Mutex mutex;
  std::vector<std::shared_ptr<ClockWaiter::Entry>> entries GUARDED_BY(mutex);
  std::atomic<uint64_t> changes{0};
  std::mutex ackMutex;
  std::condition_variable acked;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Tells every waiter that the time or the clock changed and returns once each
// has seen the change (it blocked again after looking, or went away).
void wakeWaiters() {
  Registry& r = registry();
  std::vector<std::shared_ptr<ClockWaiter::Entry>> woken;
  uint64_t change;
  {
    MutexLock lock(r.mutex);
    change = ++r.changes;
    woken = r.entries;
    for (const auto& entry : woken) {
      // Under the waiter's mutex: it is either still to read the time (and
      // reads the new one) or already blocked (and this wakes it).
      std::lock_guard waiterLock(*entry->mutex);
      entry->cv->notify_all();
    }
  }
  std::unique_lock ack(r.ackMutex);
  r.acked.wait(ack, [&] {
    return std::all_of(woken.begin(), woken.end(),
                       [change](const auto& entry) { return entry->gone || entry->seen >= change; });
  });
}

}  // namespace

// ---- Clock ------------------------------------------------------------------

std::shared_ptr<Clock> Clock::system() {
  static std::shared_ptr<Clock>* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::current() {
  Slot& s = slot();
  {
    MutexLock lock(s.mutex);
    if (s.clock) return s.clock;
  }
  return system();
}

std::shared_ptr<Clock> Clock::setClockForTesting(std::shared_ptr<Clock> clock) {
  Slot& s = slot();
  std::shared_ptr<Clock> previous;
  {
    MutexLock lock(s.mutex);
    previous = std::exchange(s.clock, std::move(clock));
  }
  wakeWaiters();
  return previous ? previous : system();
}

Clock::TimePoint Clock::deadlineAfter(double seconds) {
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  seconds = std::clamp(seconds, 0.0, kMaxSeconds);
  return current()->monotonicNow() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

double Clock::monotonicSeconds() {
  return std::chrono::duration<double>(current()->monotonicNow().time_since_epoch()).count();
}

// ---- ManualClock ------------------------------------------------------------

ManualClock::ManualClock(double wallTime, double uptime)
    : wallStart_(wallTime), uptimeStart_(uptime), monotonicStart_(std::chrono::steady_clock::now()) {}

double ManualClock::elapsed() const { return static_cast<double>(elapsedNanos_.load()) / 1e9; }

double ManualClock::wallTime() const { return wallStart_ + elapsed(); }

Clock::TimePoint ManualClock::monotonicNow() const {
  return monotonicStart_ + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(elapsedNanos_.load()));
}

double ManualClock::uptime() const { return uptimeStart_ + elapsed(); }

void ManualClock::advance(double seconds) {
  if (!(seconds >= 0)) throw std::invalid_argument("ManualClock: time only moves forward");
  advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

void ManualClock::advance(Duration step) {
  if (step < Duration::zero()) throw std::invalid_argument("ManualClock: time only moves forward");
  std::lock_guard lock(advancing_);
  elapsedNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
  wakeWaiters();
}

// ---- ManualClockScope -------------------------------------------------------

ManualClockScope::ManualClockScope(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), previous_(Clock::setClockForTesting(clock_)) {}

ManualClockScope::~ManualClockScope() { Clock::setClockForTesting(previous_ == Clock::system() ? nullptr : previous_); }

// ---- ClockWaiter ------------------------------------------------------------

ClockWaiter::ClockWaiter(std::mutex& mutex, std::condition_variable& cv)
    : cv_(cv), entry_(std::make_shared<Entry>()) {
  entry_->mutex = &mutex;
  entry_->cv = &cv;
  Registry& r = registry();
  MutexLock lock(r.mutex);
  {
    std::lock_guard ack(r.ackMutex);
    entry_->seen = r.changes.load();
  }
  r.entries.push_back(entry_);
}

ClockWaiter::~ClockWaiter() {
  Registry& r = registry();
  {
    MutexLock lock(r.mutex);
    std::erase(r.entries, entry_);
  }
  {
    std::lock_guard ack(r.ackMutex);
    entry_->gone = true;
  }
  r.acked.notify_all();
}

size_t ClockWaiter::count() {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  return r.entries.size();
}

bool ClockWaiter::waitOnce(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline) {
  Registry& r = registry();
  // The count first: a change made after it is read wakes this wait below.
  const uint64_t change = r.changes.load();
  const std::shared_ptr<Clock> clock = Clock::current();
  const bool bounded = deadline != Clock::TimePoint::max();
  if (bounded && clock->monotonicNow() >= deadline) return false;
  {
    std::lock_guard ack(r.ackMutex);
    entry_->seen = change;
  }
  r.acked.notify_all();
  if (bounded && clock->movesByItself()) {
    cv_.wait_until(lock, deadline);
  } else {
    cv_.wait(lock);
  }
  return true;
}

}  // namespace tessera::base
