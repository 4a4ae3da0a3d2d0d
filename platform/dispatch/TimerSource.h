// TimerSource: a timer whose event handler runs on a queue. Deadlines are kept
// by the layer's single timer thread.
//
// A new source is suspended: set the timer and handlers, then resume() it.
// While suspended it does not fire; a deadline that passed meanwhile is
// delivered once on resume(). Events not yet handled are merged, so a slow
// handler never has more than one further run pending.
//
// The handler never runs twice at once, even on a concurrent queue. Dropping
// the last reference to a source stops it without running the cancel handler.
//
// Thread safety: every method may be called from any thread. Handlers run on
// the source's queue.
#pragma once

#include <memory>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch {

class Queue;

class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  // A null queue means the global queue of default priority.
  static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> q);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First fire startInSeconds from now, then every intervalSeconds (0 or
  // kForever: once only). A fire may come up to leewaySeconds late, never
  // early. Replaces any earlier setting.
  void setTimer(double startInSeconds, double intervalSeconds, double leewaySeconds);
  void setEventHandler(Block block);
  // Runs on the queue once after cancel(), when no event handler is running.
  void setCancelHandler(Block block);
  // Balanced like Queue::suspend/resume; a surplus resume() has no effect.
  void resume();
  void suspend();
  // Stops the timer: no event handler starts after cancel() returns. The
  // cancel handler then runs on the queue, and both handlers are released.
  void cancel();
  bool isCancelled() const;

  struct State;

 private:
  TimerSource();
  std::shared_ptr<State> state_;
};

}  // namespace tessera::dispatch
