// Clock: the one source of time for the whole system: wall time (what a
// calendar shows), monotonic time (for deadlines and intervals; never jumps)
// and uptime (since boot, counting time spent suspended). Code that reads the
// time or waits for a deadline asks Clock::current(); a test replaces it with
// a ManualClock and moves time itself instead of sleeping.
//
// Every thread that waits for a deadline of the clock (dispatch timers and
// delayed blocks, run-loop timers, timed waits of semaphores, groups and the
// run loop) waits through Clock::waitUntil or a ClockWaiter, so that advancing
// a manual clock, or replacing the clock, wakes it to look at the new time.
//
// Thread-safety: every function and method may be called from any thread.
// Clocks are held in std::shared_ptr and are not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessera::base {

class Clock {
 public:
  // Monotonic readings are steady_clock time points, so deadlines can be
  // handed to the standard library's timed waits while the system clock runs.
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  Clock() = default;
  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The clock the whole process reads.
  static std::shared_ptr<Clock> current();
  // The operating system's clock (the default).
  static std::shared_ptr<Clock> system();
  // Replaces the current clock (a test's manual clock); nullptr restores the
  // system clock. Returns the previous clock. Every thread waiting for a
  // deadline looks at the new clock's time before this returns.
  static std::shared_ptr<Clock> setClockForTesting(std::shared_ptr<Clock> clock);

  // Seconds since 1970-01-01 00:00:00 UTC. May jump (the user sets the time).
  virtual double wallTime() const = 0;
  // A reading that never goes backwards; only differences between readings
  // mean anything.
  virtual TimePoint monotonicNow() const = 0;
  // Seconds since the machine booted, counting time it spent suspended.
  virtual double uptime() const = 0;
  // True when time moves by itself; false when only the owner moves it, in
  // which case a deadline wait blocks until someone advances the clock.
  virtual bool movesByItself() const { return true; }

  // The monotonic reading `seconds` from now on the current clock. Very long
  // spans are capped (a century) so the arithmetic cannot overflow.
  // REQUIRES: seconds >= 0.
  static TimePoint deadlineAfter(double seconds);
  // The current clock's monotonic reading in seconds, for code that keeps
  // times as doubles (animations).
  static double monotonicSeconds();

  // Waits on cv (lock held on entry and on return) until pred() holds or the
  // current clock reaches deadline; returns pred(). Whoever makes pred() true
  // notifies cv as usual. Other than a plain timed wait, this wakes when the
  // clock is advanced or replaced.
  // REQUIRES: lock owns the mutex that guards pred and that notifiers hold.
  template <class Predicate>
  static bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                        Predicate pred);
};

// ManualClock: a clock that stands still until its owner advances it. It
// starts at a fixed wall time and uptime; its monotonic readings start at the
// system's monotonic time when it is made (so deadlines set before it was
// installed keep their distance) and move only with advance().
class ManualClock : public Clock {
 public:
  // 2024-01-01 00:00:00 UTC: a date no test relies on being "today".
  static constexpr double kDefaultWallTime = 1704067200.0;
  static constexpr double kDefaultUptime = 1000.0;

  explicit ManualClock(double wallTime = kDefaultWallTime, double uptime = kDefaultUptime);

  double wallTime() const override;
  TimePoint monotonicNow() const override;
  double uptime() const override;
  bool movesByItself() const override { return false; }

  // Moves wall time, monotonic time and uptime forward by `seconds`, wakes
  // every thread that waits for a deadline, and returns once each of them
  // has looked at the new time and gone back to waiting or left its wait. In
  // particular every dispatch timer and delayed block now due has been handed
  // to its queue (in deadline order) when advance returns; its block runs
  // there as usual.
  // REQUIRES: seconds >= 0 (throws std::invalid_argument otherwise); the
  // caller holds no lock that a waiting thread needs to wake.
  void advance(double seconds);
  void advance(Duration step);

  // Seconds advanced since the clock was made.
  double elapsed() const;

 private:
  std::mutex advancing_;  // one advance at a time
  const double wallStart_;
  const double uptimeStart_;
  const TimePoint monotonicStart_;
  std::atomic<int64_t> elapsedNanos_{0};
};

// Installs a manual clock for the lifetime of the scope and then puts back
// the clock that was current before. For tests.
class ManualClockScope {
 public:
  explicit ManualClockScope(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualClockScope();
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;

  ManualClock& clock() const { return *clock_; }
  void advance(double seconds) const { clock_->advance(seconds); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

// ClockWaiter: the registration that lets a thread's deadline waits on one
// condition variable be woken when the clock is advanced or replaced. A
// thread that waits again and again (a timer thread) keeps one for its life;
// Clock::waitUntil makes one per call.
//
// While a ClockWaiter exists, an advance of a manual clock returns only once
// the waiter is blocked in waitUntil again having seen the new time (or the
// ClockWaiter is gone): code that acts on a deadline between two waits has
// acted before advance returns.
class ClockWaiter {
 public:
  // REQUIRES: the calling thread does not hold mutex (a clock being advanced
  // holds its list of waiters while it takes each waiter's mutex).
  ClockWaiter(std::mutex& mutex, std::condition_variable& cv);
  // REQUIRES: the calling thread does not hold mutex.
  ~ClockWaiter();
  ClockWaiter(const ClockWaiter&) = delete;
  ClockWaiter& operator=(const ClockWaiter&) = delete;

  // Waits on cv until pred() holds or the current clock reaches deadline
  // (TimePoint::max(): no deadline); returns pred().
  // REQUIRES: lock owns the mutex given at construction.
  template <class Predicate>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline, Predicate pred) {
    while (!pred()) {
      if (!waitOnce(lock, deadline)) return pred();
    }
    return true;
  }

  // How many ClockWaiters exist now: a test that must advance only once a
  // thread has entered its timed wait waits for this to grow.
  static size_t count();

  struct Entry;

 private:
  // Blocks once (spurious wake-ups allowed); false when the deadline passed.
  bool waitOnce(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline);

  std::condition_variable& cv_;
  std::shared_ptr<Entry> entry_;
};

template <class Predicate>
bool Clock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                      Predicate pred) {
  for (;;) {
    if (pred()) return true;
    if (current()->monotonicNow() >= deadline) return false;
    // The registration is made and dropped without the mutex (see
    // ClockWaiter); pred() is asked again once it is held afresh.
    std::mutex& mutex = *lock.mutex();
    lock.unlock();
    {
      ClockWaiter waiter(mutex, cv);
      lock.lock();
      waiter.waitUntil(lock, deadline, pred);
      lock.unlock();
    }
    lock.lock();
    if (pred()) return true;
    if (current()->monotonicNow() >= deadline) return false;
  }
}

}  // namespace tessera::base
