// APMConditionalUserProperty: a user property that another service client
// asks the engine to set either at once or when a named trigger event is
// logged within a trigger timeout, and that lapses after a time to live.
// Each transition logs an event chosen by the requester. Stored as one row of
// the measurement database's conditional properties, keyed by name.
//
// Thread-safety: a plain value; copies are independent.
#pragma once

#include <optional>
#include <string>

#include "measurement/store/APMEvent.h"
#include "measurement/store/APMValue.h"

namespace tessera {

class APMConditionalUserProperty {
 public:
  // true while the user property is in force; false while waiting for the
  // trigger.
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  // The user property name; also the stored row's key.
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& origin() const { return origin_; }
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  // The value to give the user property; nullopt means "remove".
  const std::optional<APMValue>& value() const { return value_; }
  void setValue(std::optional<APMValue> value) { value_ = std::move(value); }
  // The event that activates the property; empty: at once.
  const std::string& triggerEventName() const { return triggerEventName_; }
  void setTriggerEventName(std::string name) { triggerEventName_ = std::move(name); }
  // Seconds an inactive property waits for its trigger, from creation.
  double triggerTimeout() const { return triggerTimeout_; }
  void setTriggerTimeout(double seconds) { triggerTimeout_ = seconds; }
  // Seconds an active property lasts, from its triggering.
  double timeToLive() const { return timeToLive_; }
  void setTimeToLive(double seconds) { timeToLive_ = seconds; }
  const std::optional<APMEvent>& triggeredEvent() const { return triggeredEvent_; }
  void setTriggeredEvent(std::optional<APMEvent> event) { triggeredEvent_ = std::move(event); }
  const std::optional<APMEvent>& timedOutEvent() const { return timedOutEvent_; }
  void setTimedOutEvent(std::optional<APMEvent> event) { timedOutEvent_ = std::move(event); }
  const std::optional<APMEvent>& expiredEvent() const { return expiredEvent_; }
  void setExpiredEvent(std::optional<APMEvent> event) { expiredEvent_ = std::move(event); }
  // Seconds since 1970.
  double creationTimestamp() const { return creationTimestamp_; }
  void setCreationTimestamp(double timestamp) { creationTimestamp_ = timestamp; }
  double triggeredTimestamp() const { return triggeredTimestamp_; }
  void setTriggeredTimestamp(double timestamp) { triggeredTimestamp_ = timestamp; }

 private:
  bool active_ = false;
  std::string name_;
  std::string origin_;
  std::optional<APMValue> value_;
  std::string triggerEventName_;
  double triggerTimeout_ = 0;
  double timeToLive_ = 0;
  std::optional<APMEvent> triggeredEvent_;
  std::optional<APMEvent> timedOutEvent_;
  std::optional<APMEvent> expiredEvent_;
  double creationTimestamp_ = 0;
  double triggeredTimestamp_ = 0;
};

}  // namespace tessera
