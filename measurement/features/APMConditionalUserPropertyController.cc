/*
 * Requests are checked on the caller's thread and queued to the engine's worker queue, where each
 * one reads and rewrites its stored row and the matching user attribute in one database
 * transaction. Event processing runs in one transaction too: time-outs, then expiries, then
 * triggers. Events caused by a transition are collected in locals and leave the controller after
 * the commit, so a rollback discards them along with the stored changes. Triggered events from
 * processing go back to the caller, while the others are written here. The engine and its database
 * are looked up afresh for each piece of work, and a null one ends it early.
 */
#include "measurement/features/APMConditionalUserPropertyController.h"

#include <mutex>

#include "measurement/base/APMError.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMNameMaps.h"
#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace tessera {

namespace {

using foundation::Error;
using foundation::Value;

std::string nameDescription(const std::string& name) { return APMUserPropertyNameDescription(name); }

// The event a transition writes: the requester's event under the property's
// origin, internal, at the given time.
std::optional<APMEvent> transitionEvent(const std::string& origin, const APMEvent& requested, double timestamp) {
  // The requester's event contributes its name and parameters; its own origin and timestamp are
  // not carried over. The result can be nullopt, so callers test it before adding it to a list.
  APMRawParameters parameters;
  for (const auto& [name, value] : requested.parameters()) parameters.emplace(name, value);
  return APMEvent::create(origin, false, requested.name(), timestamp, 0, parameters);
}

// The engine's database; null once the engine is gone (a reset while an
// event it took is still being processed on its worker queue).
std::shared_ptr<APMDatabase> engineDatabase() {
  // The returned pointer shares ownership, so the database stays alive for the caller even if the
  // engine goes away meanwhile.
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  return engine ? engine->database() : nullptr;
}

// The engine's database while collection is on; null otherwise.
std::shared_ptr<APMDatabase> enabledDatabase() {
  // Set, remove and query come through here. The processing steps use engineDatabase instead and
  // so do not depend on isEnabled themselves.
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine || !engine->isEnabled()) return nullptr;
  return engine->database();
}

// Writes the user property a property holds in force; false with *error
// set when it cannot be written.
bool writeUserProperty(APMDatabase& database, const APMConditionalUserProperty& property, double lastSet,
                       Error* error) {
  // A missing value and a value that create refuses both end as an empty attribute, and therefore
  // as the same bad-argument error below.
  std::optional<APMUserAttribute> attribute =
      property.value() ? APMUserAttribute::create(property.origin(), property.name(), *property.value(), lastSet)
                       : std::nullopt;
  if (!attribute) {
    APMSetError(error, kAPMErrorBadArgument, "Received user property that does not validate");
    return false;
  }
  return database.updateUserAttribute(*attribute, error);
}

// Both ends are inclusive: 0.001 and 15552000 (180 × 86400) pass, 0 and 15552000.5 do not. NaN
// fails both comparisons and is rejected as well.
bool isWithinBounds(double seconds) {
  return seconds >= APMConditionalUserPropertyController::kMinimumInterval &&
         seconds <= APMConditionalUserPropertyController::kMaximumInterval;
}

}  // namespace

bool APMValidateConditionalUserProperty(const APMConditionalUserProperty& property) {
  // Checks stop at the first failure, so at most one of 11000 and 11001 is logged per call.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(property.origin(), nullptr)) return false;
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(property.name(), nullptr)) return false;
  // A property without a value passes, because setConditionalUserProperty turns such a request
  // into a removal.
  if (property.value() && !APMDataTypeValidator::isValidConditionalUserPropertyValue(&*property.value(), nullptr))
    return false;
  // Both intervals are checked whether or not the property has a trigger event or a value, so one
  // left at 0 makes the whole request fail.
  if (!isWithinBounds(property.triggerTimeout())) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11000, "Invalid conditional user property trigger timeout",
                             Value(property.triggerTimeout()));
    return false;
  }
  if (!isWithinBounds(property.timeToLive())) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11001, "Invalid conditional user property time to live",
                             Value(property.timeToLive()));
    return false;
  }
  return true;
}

const std::shared_ptr<APMConditionalUserPropertyController>& APMConditionalUserPropertyController::sharedInstance() {
  // The language initialises a function-local static once, even when threads race to the first
  // call. The object must be owned by a shared_ptr: otherwise weak_from_this yields an empty
  // pointer and the queued blocks would return without doing anything.
  static const std::shared_ptr<APMConditionalUserPropertyController> instance =
      std::make_shared<APMConditionalUserPropertyController>();
  return instance;
}

void APMConditionalUserPropertyController::writeEventsOnWorkerQueue(const std::vector<APMEvent>& events) {
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  // With the engine gone the events are dropped, although the transaction that caused them has
  // already been committed.
  if (!engine) return;
  for (const APMEvent& event : events) engine->writeEventOnWorkerQueue(event);
}

// --- requests from any thread ---------------------------------------------------------

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const std::optional<APMConditionalUserProperty>& property, const std::string& forName) {
  if (!property) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11002, "Cannot set nil conditional user property");
    return;
  }
  // The caller's property stays unchanged. The name is set before validation so that forName is
  // what gets checked, replacing any name the property carried.
  APMConditionalUserProperty copy = *property;
  copy.setName(forName);
  if (!APMValidateConditionalUserProperty(copy)) return;
  // Stamped here and not in the worker block, so time spent waiting in the queue does not shift
  // the request time. The stored set later uses this as the triggered time of a property without a
  // trigger event.
  copy.setCreationTimestamp(base::Clock::current()->wallTime());
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) return;
  // The block holds a weak pointer, so a queued request does not keep the controller alive; copy
  // is captured by value because the caller's property may be gone when the block runs.
  std::weak_ptr<APMConditionalUserPropertyController> weakSelf = weak_from_this();
  engine->scheduler()->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:88", [weakSelf, copy] {
    std::shared_ptr<APMConditionalUserPropertyController> self = weakSelf.lock();
    if (!self) return;
    if (copy.value()) {
      self->setConditionalUserPropertyOnWorkerQueue(&copy);
    } else {
      // The removal takes the name and the expired event from copy. The event's origin comes from
      // the stored row, so copy's origin matters here for logging alone.
      self->removeConditionalUserPropertyOnWorkerQueue(&copy);
    }
  });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::optional<APMEvent>& clearEvent, const std::string& forName) {
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(forName, nullptr)) return;
  // This object just carries the name and the clear event to the removal, which reads the event
  // from the expired-event field. It has no origin set; the removal uses the stored row's. A
  // nullopt clearEvent removes the property without writing an event.
  APMConditionalUserProperty request;
  request.setName(forName);
  request.setExpiredEvent(clearEvent);
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) return;
  std::weak_ptr<APMConditionalUserPropertyController> weakSelf = weak_from_this();
  engine->scheduler()->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:113", [weakSelf, request] {
    if (std::shared_ptr<APMConditionalUserPropertyController> self = weakSelf.lock())
      self->removeConditionalUserPropertyOnWorkerQueue(&request);
  });
}

std::optional<std::vector<APMConditionalUserProperty>>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const Value& namePrefix,
                                                                              const Value& filterByOrigin) {
  if (!namePrefix.isNull() && !namePrefix.isString()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11003,
                             "Cannot query for conditional user properties. Name prefix is not a string. Class",
                             Value(Value::typeName(namePrefix.type())));
    return std::nullopt;
  }
  if (!filterByOrigin.isNull() && !filterByOrigin.isString()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11004,
                             "Cannot query for conditional user properties. Origin is not a string. Class",
                             Value(Value::typeName(filterByOrigin.type())));
    return std::nullopt;
  }
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) return std::nullopt;
  // The worker queue cannot answer a wait it is itself running.
  if (engine->scheduler()->workerQueue()->isCurrent()) return std::nullopt;

  // Shared with the worker block, which may finish after the wait gave up.
  struct Answer {
    // Starts at zero, so the wait below blocks until the worker block signals.
    dispatch::Semaphore done{0};
    // Needed because after a time-out the caller may read the answer at the moment the worker
    // block fills it in.
    base::Mutex mutex;
    std::optional<std::vector<APMConditionalUserProperty>> result GUARDED_BY(mutex);
    Error error GUARDED_BY(mutex);
  };
  // Owned jointly by this call and the block. Held on the stack, it would be gone if the block ran
  // after the time-out.
  auto answer = std::make_shared<Answer>();
  const std::string prefix = namePrefix.isString() ? namePrefix.asString() : std::string();
  const std::string origin = filterByOrigin.isString() ? filterByOrigin.asString() : std::string();
  engine->scheduler()->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:161", [answer, prefix,
                                                                                                   origin] {
    // Checked when the block runs, so switching collection off while the query is queued still
    // counts. In that case the error stays unset and 11006 is not logged on top of 11005.
    std::shared_ptr<APMDatabase> database = enabledDatabase();
    if (!database) {
      APMProcessMonitor()->log(APMLogLevel::Warning, 11005,
                               "Cannot query for conditional user properties. Analytics is disabled");
    } else {
      // The query fills locals and the lock covers just the two moves, so a caller whose wait has
      // run out is not held up further by a slow read.
      Error error;
      auto result = database->conditionalUserPropertiesWithPrefix(prefix, origin, &error);
      base::MutexLock lock(answer->mutex);
      answer->result = std::move(result);
      answer->error = std::move(error);
    }
    // Reached on both branches and after the lock is released. A path that skipped it would leave
    // the caller waiting the full 30 seconds.
    answer->done.signal();
  });
  // The outcome of the wait is not examined. After a time-out the result is normally still nullopt
  // with no error set, so nullopt is returned without a log; if the block finishes just before the
  // lock is taken, its result is used after all.
  answer->done.wait(kQueryTimeoutSeconds);
  base::MutexLock lock(answer->mutex);
  if (!answer->result && answer->error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11006,
                             "Cannot query for conditional user properties. Name prefix, origin, error", Value(prefix),
                             Value(origin), answer->error);
  }
  return answer->result;
}

// --- worker queue -------------------------------------------------------------------------

void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue:");
  // Collection may have been switched off between the request and this block, so it is checked
  // here and not when the request is scheduled.
  std::shared_ptr<APMDatabase> database = enabledDatabase();
  if (!database) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 11007,
                             "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 11008,
                             "Cannot set nil conditional user property on worker queue");
    return;
  }
  std::optional<APMEvent> triggeredEvent;
  const bool committed = database->performTransaction([&] {
    // Makes the block repeatable: if it is run again, an event from an earlier attempt cannot
    // survive into a run that produces none.
    triggeredEvent.reset();
    APMConditionalUserProperty next = *property;
    // Saved now because next's creation time is overwritten below when an active row exists, and
    // the new value still needs the time of this request.
    const double requestTime = next.creationTimestamp();
    const std::string& name = next.name();
    Error readError;
    std::optional<APMConditionalUserProperty> stored = database->conditionalUserPropertyWithName(name, &readError);
    // nullopt stands for both "no row" and "read failed"; the error tells them apart. Taking a
    // failed read for a missing row would bring an active property into force anew and lose its
    // first triggering time.
    if (!stored && readError.isSet()) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 11009,
                               "Cannot query conditional user property. Name, origin, error", nameDescription(name),
                               next.origin(), readError);
      return false;
    }
    // A differing origin is logged but does not stop the set. If the stored row is active its
    // origin is kept below; otherwise the new origin replaces it.
    if (stored && stored->origin() != next.origin()) {
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 11010,
                               "Updating a conditional user property with different origin. Name, origin, saved origin",
                               nameDescription(name), next.origin(), stored->origin());
    }
    // This starting value remains when neither branch below applies, and it matters only if the
    // incoming property is already marked active.
    double lastSet = next.triggeredTimestamp();
    // Value, time to live and the timed-out and expired events come from the request; the rest is
    // taken from the stored row. Say the row was triggered at 1000 and a request at 1500 brings a
    // new value and a time to live of 600: the triggered time stays 1000, so it expires at 1600
    // and not 2100, while the user property gets the new value with time 1500. No triggered event
    // is written, since the property was in force already.
    if (stored && stored->isActive()) {
      // A property in force keeps how and when it came into force; its
      // expiry still counts from the first triggering.
      next.setOrigin(stored->origin());
      next.setCreationTimestamp(stored->creationTimestamp());
      next.setTriggerEventName(stored->triggerEventName());
      next.setTriggeredEvent(stored->triggeredEvent());
      next.setTriggerTimeout(stored->triggerTimeout());
      next.setActive(true);
      next.setTriggeredTimestamp(stored->triggeredTimestamp());
      // Its user property takes the new value now: left at the old one,
      // bundles would go on carrying the replaced value.
      lastSet = requestTime;
    } else if (next.triggerEventName().empty()) {
      // Without a trigger event the property comes into force as of the request. Created at 1000
      // and handled at 1002, it gets 1000 as its triggered time, its user property's time and its
      // event's time.
      next.setActive(true);
      next.setTriggeredTimestamp(next.creationTimestamp());
      lastSet = next.triggeredTimestamp();
      if (next.triggeredEvent()) {
        triggeredEvent = transitionEvent(next.origin(), *next.triggeredEvent(), next.triggeredTimestamp());
      }
    }
    // A property still waiting for its trigger skips this, so a user property of the same name
    // keeps its value until the trigger event arrives.
    if (next.isActive()) {
      Error attributeError;
      // A failure here is logged and the row is stored all the same; it is the row's own failure
      // below that rolls the transaction back.
      if (writeUserProperty(*database, next, lastSet, &attributeError)) {
        APMProcessMonitor()->log(APMLogLevel::Debug, 11012, "User property updated. Name, origin",
                                 nameDescription(name), next.origin());
      } else {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 11011,
                                 "Cannot update user property from conditional user property. Name, origin, error",
                                 nameDescription(name), next.origin(), attributeError);
      }
    }
    Error storeError;
    if (!database->updateConditionalUserProperty(next, &storeError)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 11014,
                               "Cannot insert user property from conditional user property. Name, origin, error",
                               nameDescription(name), next.origin(), storeError);
      // Committing now would leave a user property without its row: one
      // that nothing would ever expire.
      return false;
    }
    APMProcessMonitor()->log(APMLogLevel::Debug, 11013, "Conditional user property added. Name, origin",
                             nameDescription(name), next.origin());
    return true;
  });
  // Written outside the transaction, because a rollback could not take back an event already
  // passed to the engine.
  if (committed && triggeredEvent) writeEventsOnWorkerQueue({*triggeredEvent});
}

void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeConditionalUserPropertyOnWorkerQueue:");
  std::shared_ptr<APMDatabase> database = enabledDatabase();
  if (!database) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 11015,
                             "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMProcessMonitor()->log(APMLogLevel::Error, 11016, "Cannot remove nil conditional user property on worker queue");
    return;
  }
  const std::string& name = property->name();
  std::optional<APMEvent> clearEvent;
  const bool committed = database->performTransaction([&] {
    clearEvent.reset();
    Error readError;
    std::optional<APMConditionalUserProperty> stored = database->conditionalUserPropertyWithName(name, &readError);
    // As in the set, an error separates a failed read from an absent row. The first rolls back,
    // the second is just logged.
    if (!stored && readError.isSet()) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 11017,
                               "Cannot query conditional user property to remove. Name, origin, error",
                               nameDescription(name), property->origin(), readError);
      return false;
    }
    if (!stored) {
      APMProcessMonitor()->log(APMLogLevel::WarningSampled, 11018,
                               "Cannot remove nonexistent conditional user property. Name, origin",
                               nameDescription(name), property->origin());
      // Returning before the end of the block leaves clearEvent empty, so removing an unknown name
      // writes no event.
      return true;
    }
    Error deleteError;
    if (!database->deleteConditionalUserPropertyWithName(name, &deleteError)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 11019,
                               "Cannot delete conditional user property. Name, origin, error", nameDescription(name),
                               stored->origin(), deleteError);
      return false;
    }
    // A waiting row has not put its value into the user property, so one of the same name must be
    // left alone. For an active row both deletes have to succeed; failing here also brings back
    // the row deleted above.
    if (stored->isActive()) {
      Error attributeError;
      if (!database->deleteUserAttributeWithName(name, &attributeError)) {
        APMProcessMonitor()->log(
            APMLogLevel::ErrorSampled, 11020,
            "Cannot remove conditional user property. Failed to delete the user property. Name, origin, "
            "error",
            nameDescription(name), stored->origin(), attributeError);
        return false;
      }
    }
    // Uses the stored origin because a clear request carries none. The time is that of the removal
    // on the worker queue, not of the request.
    if (property->expiredEvent())
      clearEvent = transitionEvent(stored->origin(), *property->expiredEvent(), base::Clock::current()->wallTime());
    return true;
  });
  if (committed && clearEvent) writeEventsOnWorkerQueue({*clearEvent});
}

std::optional<std::vector<APMEvent>> APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const APMEvent* event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 10000, "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return std::nullopt;
  std::vector<APMEvent> lapsed;
  std::optional<std::vector<APMEvent>> triggered;
  const bool committed = database->performTransaction([&] {
    // Both lists restart with the block, so a repeated run cannot report the same transition
    // twice.
    lapsed.clear();
    triggered.reset();
    // Lapsed rows go before triggers are matched, so this event cannot revive them. For example, a
    // property created at 1000 with a trigger timeout of 60 is deleted here when its trigger event
    // is processed at 1070, and the last step no longer finds it.
    if (!removeTimedOutCUPWithTimedOutEvents(&lapsed)) return false;
    if (!removeExpiredCUPWithExpiredEvents(&lapsed)) return false;
    // The trigger match depends on the event's name alone; its parameters and timestamp are not
    // passed on.
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    // An empty list means that nothing was triggered and still commits. nullopt means that a step
    // failed and undoes the deletions made above as well.
    return triggered.has_value();
  });
  if (!committed) return std::nullopt;
  // Lapsed events are written before returning, and so before anything the caller writes after
  // this call.
  writeEventsOnWorkerQueue(lapsed);
  return triggered;
}

// Appends to the list as it goes, so on false the list may hold events for deletions about to be
// rolled back. The caller must discard it then, as processEventOnWorkerQueue does.
bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(std::vector<APMEvent>* timedOutEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return false;
  Error error;
  auto timedOut = database->timedOutConditionalUserPropertiesWithError(&error);
  if (!timedOut) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10001,
                             "Cannot fetch timed out conditional user properties. Error", error);
    return false;
  }
  for (const APMConditionalUserProperty& property : *timedOut) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 10002, "Conditional user property has timed out. Name",
                             nameDescription(property.name()));
    Error deleteError;
    // Deleting the row is enough: a property that timed out was still waiting, so it has no user
    // property of its own to remove, unlike an expired one.
    if (!database->deleteConditionalUserPropertyWithName(property.name(), &deleteError)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10003,
                               "Cannot delete timed out condition user property. Name, error",
                               nameDescription(property.name()), deleteError);
      return false;
    }
    if (property.timedOutEvent()) {
      // If the event cannot be built, the property is still removed and simply produces no event.
      if (auto event =
              transitionEvent(property.origin(), *property.timedOutEvent(), base::Clock::current()->wallTime()))
        timedOutEvents->push_back(std::move(*event));
    }
  }
  return true;
}

// Has the same contract as the time-out step: it relies on the caller's transaction, and the list
// is of use only if that commits.
bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(std::vector<APMEvent>* expiredEvents) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return false;
  Error error;
  auto expired = database->expiredConditionalUserPropertiesWithError(&error);
  if (!expired) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10004,
                             "Cannot fetch expired conditional user properties. Error", error);
    return false;
  }
  for (const APMConditionalUserProperty& property : *expired) {
    APMProcessMonitor()->log(
        APMLogLevel::Debug, 10005, "Conditional user property has expired. Name, expired event",
        nameDescription(property.name()),
        property.expiredEvent() ? APMEventNameDescription(property.expiredEvent()->name()) : std::string());
    Error attributeError;
    // An expired property was in force, so its user property has to go together with its row. If
    // either delete fails, the false return makes the caller restore both, and the next processed
    // event can try again.
    if (!database->deleteUserAttributeWithName(property.name(), &attributeError)) {
      APMProcessMonitor()->log(
          APMLogLevel::ErrorSampled, 10006,
          "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error",
          nameDescription(property.name()), property.origin(), attributeError);
      return false;
    }
    Error deleteError;
    if (!database->deleteConditionalUserPropertyWithName(property.name(), &deleteError)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10007,
                               "Cannot delete expired condition user property. Name, error",
                               nameDescription(property.name()), deleteError);
      return false;
    }
    if (property.expiredEvent()) {
      // Stamped with the time of processing, since lapses are noticed when an event comes in: a
      // property that expires at 1600 and is found by an event processed at 2000 gets an expired
      // event at 2000.
      if (auto event = transitionEvent(property.origin(), *property.expiredEvent(), base::Clock::current()->wallTime()))
        expiredEvents->push_back(std::move(*event));
    }
  }
  return true;
}

std::optional<std::vector<APMEvent>>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateConditionalUserPropertiesWithEventNameOnWorkerQueue:");
  std::shared_ptr<APMDatabase> database = engineDatabase();
  if (!database) return std::nullopt;
  Error error;
  auto waiting = database->triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!waiting) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10008,
                             "Cannot fetch triggering conditional user properties. Event name, error",
                             APMEventNameDescription(eventName), error);
    return std::nullopt;
  }
  std::vector<APMEvent> triggered;
  // Taken by non-const reference because each fetched property is changed in place and then stored
  // back.
  for (APMConditionalUserProperty& property : *waiting) {
    // Read once per property, so that the user property, the triggered event and the row's
    // triggered time agree exactly. Two properties triggered by the same event may differ
    // slightly.
    const double time = base::Clock::current()->wallTime();
    Error attributeError;
    // As in the direct set, a failed write is logged and the property still becomes active, with
    // its triggered event.
    if (writeUserProperty(*database, property, time, &attributeError)) {
      APMProcessMonitor()->log(APMLogLevel::Debug, 10010, "User property updated. Name, origin, value",
                               nameDescription(property.name()), property.origin(),
                               property.value() ? property.value()->object() : Value());
    } else {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10009,
                               "Cannot update user property from conditional user property. Name, origin, error",
                               nameDescription(property.name()), property.origin(), attributeError);
    }
    if (property.triggeredEvent()) {
      if (auto event = transitionEvent(property.origin(), *property.triggeredEvent(), time))
        triggered.push_back(std::move(*event));
    }
    // Marking the row active tells later calls that a user property belongs to it: a removal then
    // deletes both, and a repeated set keeps this triggered time.
    property.setActive(true);
    property.setTriggeredTimestamp(time);
    Error storeError;
    if (!database->updateConditionalUserProperty(property, &storeError)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 10011,
                               "Cannot update conditional user property. Name, origin, error",
                               nameDescription(property.name()), property.origin(), storeError);
      // Gives up the whole batch: events gathered for earlier properties are dropped with the
      // list, and the caller's rollback undoes their stored changes.
      return std::nullopt;
    }
  }
  return triggered;
}

}  // namespace tessera
