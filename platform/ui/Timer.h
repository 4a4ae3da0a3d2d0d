// Timer: calls a block on the main thread's run loop after an interval,
// once or repeatedly. A repeating timer that falls behind skips the fires it
// missed instead of catching up. A scheduled timer stays alive (held by the
// run loop) until it is invalidated; a one-shot timer invalidates itself
// after firing.
//
// Thread-safety: any thread may schedule or invalidate; blocks run on the
// main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::dispatch {
class TimerSource;
}

namespace tessera::ui {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Block = std::function<void(const std::shared_ptr<Timer>& timer)>;

  // Schedules a timer that fires `interval` seconds from now (and every
  // `interval` seconds after when `repeats`).
  static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer: no fire starts after invalidate() returns (when called
  // on the main thread), and the run loop lets it go.
  void invalidate();
  bool isValid() const;
  double timeInterval() const { return interval_; }
  // Runs the block now, without changing the schedule.
  void fire();

 private:
  Timer(double interval, bool repeats, Block block);
  void handle();

  const double interval_;
  const bool repeats_;
  mutable base::Mutex mutex_;
  bool valid_ GUARDED_BY(mutex_) = true;
  Block block_ GUARDED_BY(mutex_);
  // Set once by scheduledTimer(), before anyone else sees the timer.
  std::shared_ptr<dispatch::TimerSource> source_;
  std::shared_ptr<Timer> retainedByRunLoop_ GUARDED_BY(mutex_);
};

}  // namespace tessera::ui
