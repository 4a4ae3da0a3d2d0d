// APMAlarm: a named one-shot timer on a dispatch queue. Scheduling cancels
// the pending firing, so an alarm has at most one; the block runs after the
// alarm is idle again, so it may schedule the alarm anew. The engine's
// alarms: "Measurement timer", "APMExperimentAlarm", "Session timer",
// "Engagement timer", "Search Ad campaign report alarm".
//
// Deadlines are the dispatch timer's, which follow monotonic time: setting
// the device's clock does not move a pending firing (scheduledTimestamp()
// still reports the wall time it was due at when scheduled).
//
// Thread-safety: the owner calls runAfterDelay and cancel from the queue the
// alarm fires on, so that a firing and a re-schedule never overlap; the
// alarm also keeps its own state under a lock, so a call from another thread
// is safe too. Destroying the alarm cancels it. Not copyable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"

namespace tessera {

namespace dispatch {
class Queue;
}

class APMAlarm {
 public:
  // A null queue fires on the default-priority global queue; an empty name
  // becomes "Timer".
  APMAlarm(std::shared_ptr<dispatch::Queue> queue, std::string name);
  ~APMAlarm();
  APMAlarm(const APMAlarm&) = delete;
  APMAlarm& operator=(const APMAlarm&) = delete;

  // Cancels the pending firing and fires block once, delay seconds from now,
  // on the queue. An empty block logs 2000 and changes nothing.
  void runAfterDelay(double delay, std::function<void()> block);
  // Drops the pending firing (log 2003); nothing when idle.
  void cancel();
  bool hasActiveTimer() const;
  // When the pending firing is due; nullopt when idle.
  std::optional<foundation::Date> scheduledTimestamp() const;
  const std::string& name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessera
