// APMConditionalUserPropertyController: the process-wide keeper of the
// conditional user properties that other service clients (A/B testing,
// through the analytics interop connector) ask the engine to set. A property
// is set at once, or when its trigger event is logged within its trigger
// timeout; it lapses again after its time to live. Each transition writes the
// event the requester chose (triggered, timed out, expired, clear).
//
// There are no timers: event intake hands every event it keeps to
// processEventOnWorkerQueue, which applies time-outs and expiries (by the
// clock's wall time) and then the triggers the event fires.
//
// Stored state is one row of the database's conditional properties per name,
// and, while a row is active, the user property of that name with the row's
// value. The controller itself holds no state.
//
// Thread-safety: setConditionalUserProperty, clearConditionalUserProperty and
// conditionalUserPropertiesWithNamePrefix may be called from any thread; they
// validate on the caller's thread and hand the database work to the engine's
// serial worker queue. Methods named "...OnWorkerQueue" and the three steps
// of processing run on the worker queue only. Not copyable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/store/APMConditionalUserProperty.h"
#include "measurement/store/APMEvent.h"
#include "platform/foundation/Value.h"

namespace tessera {

class APMConditionalUserPropertyController : public std::enable_shared_from_this<APMConditionalUserPropertyController> {
 public:
  // The longest a property may wait for its trigger or stay in force: 180
  // days. The shortest is one millisecond. Both bounds are inclusive.
  static constexpr double kMinimumInterval = 0.001;
  static constexpr double kMaximumInterval = 15552000;
  // The longest conditionalUserPropertiesWithNamePrefix waits for the worker
  // queue.
  static constexpr double kQueryTimeoutSeconds = 30;

  static const std::shared_ptr<APMConditionalUserPropertyController>& sharedInstance();

  APMConditionalUserPropertyController() = default;
  APMConditionalUserPropertyController(const APMConditionalUserPropertyController&) = delete;
  APMConditionalUserPropertyController& operator=(const APMConditionalUserPropertyController&) = delete;

  // Validates a copy of property under name (origin, name, value when there
  // is one, trigger timeout and time to live each within the bounds), stamps
  // its creation time with now and schedules the stored set, or, for a
  // property without value, the stored removal with its expired event as the
  // clear event. nullopt logs 11002; an invalid copy is dropped.
  void setConditionalUserProperty(const std::optional<APMConditionalUserProperty>& property,
                                  const std::string& forName);
  // Schedules the removal of the named property, writing clearEvent (with the
  // stored property's origin) when one was stored. An invalid name is
  // dropped.
  void clearConditionalUserPropertyWithClearEvent(const std::optional<APMEvent>& clearEvent,
                                                  const std::string& forName);
  // The stored properties whose name begins with namePrefix and whose origin
  // matches filterByOrigin (SQL LIKE, ASCII case ignored; null means any),
  // waiting up to 30 s for the worker queue. nullopt when a filter is neither
  // null nor a string (11003, 11004), when collection is off (11005), on a
  // read error (11006), on time-out, or at once when called on the worker
  // queue itself (which could never answer).
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithNamePrefix(
      const foundation::Value& namePrefix, const foundation::Value& filterByOrigin);

  // Applies time-outs, expiries and the triggers of event in one
  // transaction. After a commit the time-out and expiry events are written
  // (in that order) and the triggered events returned, for intake to write
  // after event; after a rollback nothing is written and nullopt returned.
  // A null event logs 10000.
  std::optional<std::vector<APMEvent>> processEventOnWorkerQueue(const APMEvent* event);

  // The stored halves of set and removal. A set that cannot store its row
  // changes nothing: the user property it wrote is rolled back with it.
  void setConditionalUserPropertyOnWorkerQueue(const APMConditionalUserProperty* property);
  void removeConditionalUserPropertyOnWorkerQueue(const APMConditionalUserProperty* property);

  // The three steps of processing, each inside the caller's transaction;
  // false / nullopt when a database step failed (the caller rolls back).
  bool removeTimedOutCUPWithTimedOutEvents(std::vector<APMEvent>* timedOutEvents);
  bool removeExpiredCUPWithExpiredEvents(std::vector<APMEvent>* expiredEvents);
  std::optional<std::vector<APMEvent>> updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
      const std::string& eventName);

 private:
  // Through the engine's own write, in order.
  static void writeEventsOnWorkerQueue(const std::vector<APMEvent>& events);
};

// The names under which the interop connector reaches the two classes.
using DAVEConditionalUserPropertyController = APMConditionalUserPropertyController;
using DAVEConditionalUserProperty = APMConditionalUserProperty;

// Whether property may be set: the validator's origin and name rules, its
// value rule when there is a value, and both intervals within the bounds
// (11000, 11001).
bool APMValidateConditionalUserProperty(const APMConditionalUserProperty& property);

}  // namespace tessera
