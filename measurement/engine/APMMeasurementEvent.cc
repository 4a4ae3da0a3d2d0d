// Event intake and raw-event storage of APMMeasurement: every step runs on
// the worker queue, which serialises events, counts and database access.
#include <cmath>
#include <cstdio>
#include <limits>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMConditionalUserPropertyController.h"
#include "measurement/features/APMLifetimeValueRecorder.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/features/APMSessionReporter.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMKeychainWrapper.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMSanitizedParameters.h"
#include "platform/base/Clock.h"
#include "platform/system/Bundle.h"

namespace tessera {

namespace {

using foundation::Value;
using measurement::APMPBMeasurementBundle;

// Puts an event through filters and additions, then stores it with its counts in a single database
// transaction. handleEventOnWorkerQueue applies the safelist, settles the session, refuses
// repeated subscriptions and handles the rollout value before it calls writeEventOnWorkerQueue.
// That method opens the transaction in which lifetime value, daily counts and the raw event are
// written together; a false from its block abandons them all. The order matters because later
// steps read what earlier ones set: flags on the event, the counts, the identifiers and the user
// properties.
bool isConversionName(const std::string& name) {
  return name == "ecommerce_purchase" || name == "_f" || name == "_iap" || name == "purchase" || name == "refund";
}

// A failed call that left no error counts as done.
bool failedWithError(bool ok, const foundation::Error& error) { return !ok && error.isSet(); }

}  // namespace

void APMMeasurement::handleEventOnWorkerQueue(const APMEvent& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!enabled_.load()) {
    monitor()->log(APMLogLevel::Debug, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // From here on the steps work on kept and not on event, because the safelist may have added a
  // parameter and a later step may replace the copy again. No value means that the name was
  // refused or that the copy could not be made.
  std::optional<APMEvent> kept = eventAfterSafelistingEvent(event);
  if (!kept) return;
  // The session is settled before the event is written: writeEvent reads the user properties back
  // from the database as metadata, so the event must find them as they stand after an expiry or a
  // new start.
  processSessionFromEvent(*kept);
  // A subscription period is reported once, whichever transaction brings it.
  if (!dedupeSubscriptionEvent(*kept)) return;
  std::optional<std::vector<APMEvent>> triggered =
      APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(&*kept);
  // A failure here costs only the triggered events; the event itself still goes on to be written.
  if (!triggered) {
    monitor()->log(APMLogLevel::WarningSampled, 23050,
                   "Unable to process conditional user property. Event name, origin",
                   APMEventNameDescription(kept->name()), kept->origin());
  }
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(*kept)) return;
  kept = appExceptionEventWithVevivideFeatureRollouts(*kept);
  writeEventOnWorkerQueue(*kept);
  writeSessionStartEventOnWorkerQueue(*kept);
  // An event's triggered events follow it.
  if (triggered) {
    // Triggered events go straight to the write, past the safelist, the session step and the
    // subscription check. The blacklist and the daily limits still apply to them there.
    for (const APMEvent& event : *triggered) writeEventOnWorkerQueue(event);
  }
  updateSchedule();
}

// Keeps the session right for events that arrive while the application is not active. An event can
// ask to extend the session; if the session is still expired afterwards, its properties are
// removed so that events stored later do not carry the ended session.
void APMMeasurement::processSessionFromEvent(const APMEvent& event) {
  if (APMIsAppActive()) return;
  std::shared_ptr<APMSessionReporter> reporter = sessionReporter();
  if (!reporter) return;
  const APMParameters& parameters = event.parameters();
  if (auto extend = parameters.find("extend_session"); extend != parameters.end()) {
    // Only the integer 1 counts. The text "1" or the number 2 gets the warning below, and the
    // event is still handled as if the parameter had not asked for anything.
    if (extend->second.isInt64() && extend->second.int64Value() == 1) {
      if (reporter->isSessionExpired()) {
        // An expired session cannot be extended, so a new one starts at the event's own time,
        // marked as started in the background.
        reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else {
        reporter->extendSession();
      }
    } else {
      monitor()->log(APMLogLevel::Warning, 23179,
                     "extend_session is a reserved parameter. To extend or start a session in the background, set an "
                     "event parameter {@'extend_session': @1}");
    }
  }
  // A session that was just extended or started should no longer be expired and leaves here with
  // its properties in place.
  if (!reporter->isSessionExpired()) return;
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return;
  struct Removal {
    const char* name;
    int64_t code;
    const char* message;
  };
  // Each property has its own log code, so the log tells which removal failed.
  static constexpr Removal kRemovals[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192, "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // One transaction for the three removals: if one fails, none is kept, so the database does not
  // hold a session number without its session ID.
  database->performTransaction([&] {
    for (const Removal& removal : kRemovals) {
      foundation::Error error;
      if (failedWithError(database->deleteUserAttributeWithName(removal.name, &error), error)) {
        monitor()->log(APMLogLevel::ErrorSilent, removal.code, removal.message, error);
        return false;
      }
    }
    return true;
  });
}

// Decides whether an "_ssr" event brings a new rollout value, and remembers that value if it does.
// With "a" stored, another "a" is dropped, while "b", an empty text or a missing parameter is kept
// and replaces it. With nothing stored, an empty text or a missing parameter is the duplicate.
bool APMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event) {
  if (event.name() != "_ssr" || !persistedConfig_) return false;
  const std::optional<std::string> stored = persistedConfig_->vevivideFeatureRollouts();
  const APMParameters& parameters = event.parameters();
  auto found = parameters.find("_ffr");
  const APMValue* value = found == parameters.end() ? nullptr : &found->second;
  const std::string* text = value ? value->stringValue() : nullptr;
  bool duplicate = false;
  if (stored) {
    duplicate = text && *text == *stored;
  } else {
    // A value that is not a string is no duplicate here: it has to reach the log below, and its
    // event is kept.
    duplicate = !value || (text && text->empty());
  }
  if (duplicate) {
    monitor()->log(APMLogLevel::Verbose, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (value && !text)
    monitor()->log(APMLogLevel::ErrorSilent, 23190,
                   "Unable to process vevivide feature rollouts, value is not a string.");
  // Empty, missing and non-string values are all stored as no value. The comparison above relies
  // on this, since it treats an absent stored value and an empty text as the same state.
  persistedConfig_->setVevivideFeatureRollouts(text && !text->empty() ? std::optional<std::string>(*text)
                                                                      : std::nullopt);
  return false;
}

// Gives an "_ae" event the rollouts stored at this moment, replacing an "_ffr" it may already
// hold. If the copy cannot be made, the event is returned unchanged, so it is not lost for want of
// the parameter.
APMEvent APMMeasurement::appExceptionEventWithVevivideFeatureRollouts(const APMEvent& event) {
  if (event.name() != "_ae" || !persistedConfig_) return event;
  const std::optional<std::string> rollouts = persistedConfig_->vevivideFeatureRollouts();
  if (!rollouts) return event;
  APMParameters parameters = event.parameters();
  parameters.insert_or_assign("_ffr", APMValue(*rollouts));
  std::optional<APMEvent> copy = event.copyWithParameters(parameters);
  return copy ? *copy : event;
}

// Follows an "_s" event with an "_ssr" event that repeats the stored rollouts, so that the new
// session has them too.
void APMMeasurement::writeSessionStartEventOnWorkerQueue(const APMEvent& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
  if (event.name() != "_s" || !persistedConfig_) return;
  const std::optional<std::string> rollouts = persistedConfig_->vevivideFeatureRollouts();
  if (!rollouts) return;
  if (std::optional<APMEvent> rolloutEvent =
          APMEvent::create("auto", false, "_ssr", base::Clock::current()->wallTime(), 0,
                           APMRawParameters{{"_ffr", APMValue(*rollouts)}})) {
    // Written directly and not through handleEventOnWorkerQueue: the value equals the stored one,
    // so shouldDropDuplicatedSessionStartWithRolloutEvent would drop it as a duplicate.
    writeEventOnWorkerQueue(*rolloutEvent);
  }
}

// An empty safelist lets events through unchanged. Otherwise the name must match an entry exactly,
// and the event that passes is a copy marked with "ga_safelisted" = 1. No value tells the caller
// to stop.
std::optional<APMEvent> APMMeasurement::eventAfterSafelistingEvent(const APMEvent& event) {
  if (safelistedEvents_.empty()) return event;
  for (const std::string& name : safelistedEvents_) {
    if (name != event.name()) continue;
    APMParameters parameters = event.parameters();
    if (std::optional<APMValue> one = APMValue::valueFromObject(Value(int64_t{1})))
      parameters.insert_or_assign("ga_safelisted", *one);
    return event.copyWithParameters(parameters);
  }
  monitor()->log(APMLogLevel::Warning, 23174, "Event dropped. Reason: not whitelisted. Event name, origin",
                 APMEventNameDescription(event.name()), event.origin());
  return std::nullopt;
}

// Tells whether the key of a once-logged event is in the database, where writeEventOnWorkerQueue
// puts it in the same transaction as the event. A database that is missing or cannot be read
// answers false, which to the caller is the same as not stored.
bool APMMeasurement::isEventKeyKept(const std::string& key) {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return false;
  foundation::Error error;
  std::optional<bool> kept = database->hasEventKey(key, &error);
  // Unreadable: logged again, a possible second copy rather than a loss.
  if (!kept && error.isSet())
    monitor()->log(APMLogLevel::ErrorSampled, 23071, "Data loss. Cannot record raw event. Error", error);
  return kept.value_or(false);
}

// Takes the event by value because the conversion, real-time and debug flags are set on it along
// the way. Both the rejection by the blacklist and a missing database end the method before
// anything is stored.
void APMMeasurement::writeEventOnWorkerQueue(APMEvent event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  // The once-logging's event is the first written of its name (a session
  // start may be written before it).
  std::shared_ptr<APMEventOnce> once;
  // The member is emptied before the blacklist and the limits are checked. An event refused there
  // still uses up the pending key, so a later event of the same name cannot be stored under it.
  if (eventOnce_ && event.name() == eventOnce_->name()) once = std::exchange(eventOnce_, nullptr);
  monitor()->log(APMLogLevel::Debug, 23051, "Logging event: origin, name, params", event.origin(),
                 APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  if (config->isEventBlacklisted(event.name())) {
    monitor()->log(APMLogLevel::WarningSilent, 23052, "Rejected event. Event name",
                   APMEventNameDescription(event.name()));
    // The rejection is itself logged as an error event. Error events are left out of this, or a
    // blacklisted one would set off another of its kind.
    if (!config->blacklistPublic() && !config->blacklistInternal() && !APMIsErrorEvent(event)) {
      APMLogErrorEventWithValue(11, Value(event.name()), 40, nullptr);
    }
    return;
  }
  // Done before the transaction because the metadata built in writeEvent is read from identity_.
  if (identity_) identity_->updateIdentifiers();
  // Must come before isRealtimeEvent, which takes a conversion as a reason to send in real time.
  if (isConversionName(event.name())) event.setConversion(true);

  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return;
  bool firstOpenStored = false;
  bool keyKept = false;
  const bool committed = database->performTransaction([&] {
    // The lifetime value is part of the transaction, so a purchase whose raw event cannot be
    // inserted does not leave its amount behind.
    if (!updateLifetimeValueWithEvent(event)) return false;
    const bool isPublicEvent = APMIsPublicName(event.name());
    foundation::Error error;
    std::optional<APMDailyCounts> counts = database->dailyCounts(&error);
    if (!counts) {
      if (!error.isSet()) return true;
      monitor()->log(APMLogLevel::ErrorSampled, 23054, "Data loss. Unable to query daily event counts. Error", error);
      return false;
    }
    // This call also raises the counts, so it must run before they are saved below, whether the
    // event is kept or not.
    const bool keep = shouldProcessEvent(event, *counts, isPublicEvent);
    // Besides giving its answer, this may change the real-time and debug flags of the event, so it
    // has to run before writeEvent stores the event.
    const bool realtime = isRealtimeEvent(event, *counts);
    foundation::Error updateError;
    if (failedWithError(database->updateDailyCounts(*counts, &updateError), updateError)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23061, "Data loss. Unable to update daily event counts. Name, error",
                     APMEventNameDescription(event.name()), updateError);
      return false;
    }
    // An event over a limit still returns true. The transaction then commits the raised counts,
    // and a purchase keeps its lifetime value, though no raw event is written.
    if (!keep) return true;
    if (!writeEvent(event, isPublicEvent, realtime, &firstOpenStored)) return false;
    if (!once) return true;
    // Kept with the event or not at all, so that a logging repeated after
    // a kill finds the key exactly when the event was stored.
    foundation::Error keyError;
    if (!database->insertEventKey(once->key(), &keyError)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23071, "Data loss. Cannot record raw event. Error", keyError);
      return false;
    }
    keyKept = true;
    return true;
  });
  // keyKept alone is not enough: the commit can still fail after the block has returned true.
  if (committed && keyKept) eventOnceStored_ = true;
  // The first-open count is raised only once the event is committed: a
  // first open that rolled back must not make the next one a reinstall.
  if (firstOpenStored) raiseFirstOpenCount();
}

// Checks the event against the daily limits and counts it either way; false means that it must not
// be stored. The limits are compared with the counts from before this event, so with a limit of
// 500 the event that finds 499 passes and the one that finds 500 is refused.
bool APMMeasurement::shouldProcessEvent(const APMEvent& event, APMDailyCounts& counts, bool isPublicEvent) {
  const double now = base::Clock::current()->wallTime();
  const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  // Days begin at the stored midnight offset. With an offset of 3600, a time of 89999 gives 86399
  // / 86400, so day 0, and 90000 gives day 1. Rounding down, and not towards zero, keeps times
  // before the offset out of day 0.
  const auto day = static_cast<int32_t>(std::floor((now - offset) / 86400.0));
  // The test is for a different day, not a later one, so a clock that was set back also starts new
  // counts.
  if (counts.day() != day) counts.resetWithNewDay(day);
  const bool isError = APMIsErrorEvent(event);
  auto count = [&] {
    if (isError) {
      counts.incrementErrorEventsCountForCurrentDay(day);
    } else {
      // An event weighs one plus its array items: with three items it is counted as 4.
      counts.incrementCountsForCurrentDay(day, isPublicEvent, false,
                                          static_cast<int32_t>(1 + APMEventArrayItemCount(event)));
    }
  };
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const int64_t maxEvents = config->maxEventsPerDay();
  if (counts.allEventsCount() >= maxEvents) {
    // Logs when the excess is a multiple of 1000, so with a limit of 500 at 500 and at 1500, not
    // for each refused event.
    if ((counts.allEventsCount() - maxEvents) % 1000 == 0) {
      monitor()->log(APMLogLevel::ErrorSampled, 23055, "Data loss. Too many events logged. Name, limit",
                     APMEventNameDescription(event.name()), Value(maxEvents));
    }
    // Refused events must be counted as well. Otherwise the excess would stay at 0, and the check
    // above would log for each of them.
    count();
    return false;
  }
  if (isError) {
    const int64_t maxErrors = config->maxErrorEventsPerDay();
    if (counts.errorEventsCount() >= maxErrors) {
      if ((counts.errorEventsCount() - maxErrors) % 1000 == 0) {
        auto code = event.parameters().find("_err");
        monitor()->log(APMLogLevel::ErrorSampled, 23056, "Too many error events logged. Error code, limit",
                       code == event.parameters().end() ? Value() : code->second.object(), Value(maxErrors));
      }
      count();
      // The refused event stays in the error count, which paces the log above, but the overall
      // count is lowered again so that a flood of errors leaves more room for other events.
      counts.decrementAllEventsCount();
      return false;
    }
  }
  if (isPublicEvent) {
    const int64_t maxPublic = config->maxPublicEventsPerDay();
    if (counts.publicEventsCount() >= maxPublic) {
      if ((counts.publicEventsCount() - maxPublic) % 1000 == 0) {
        monitor()->log(APMLogLevel::ErrorSampled, 23057, "Data loss. Too many public events logged. Name, limit",
                       APMEventNameDescription(event.name()), Value(maxPublic));
      }
      // Reported for each refused public event, unlike the log line above.
      APMLogErrorEvent(16);
      count();
      counts.decrementAllEventsCount();
      return false;
    }
  }
  count();
  return true;
}

// Returns whether the event is to be stored as real-time, and adjusts its own flag. A conversion
// qualifies below the daily limit, or without regard to it when exempt. With a limit of 10 and a
// count of 10, an ordinary conversion gets false and an exempt one true.
bool APMMeasurement::isRealtimeEvent(APMEvent& event, const APMDailyCounts& counts) {
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const bool conversion = event.isConversion() || config->isEventCustomConversion(event.name());
  const bool debug = monitor()->isDebugModeEnabled();
  const bool exempt = !APMIsEventSubjectToRealtimeLimit(event);
  const int64_t limit = config->maxRealtimeEventCountPerDay();
  bool realtime = conversion && (counts.realtimeCount() < limit || exempt);
  if (event.isRealtime() && !exempt && counts.realtimeCount() >= limit) {
    event.setRealtime(false);
    monitor()->log(APMLogLevel::WarningSampled, 23060,
                   "Too many real-time events. Event is no longer real-time. Event name, parameters",
                   APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
  }
  // Comes after the limit check so that debug mode overrides it: the flag that may just have been
  // cleared is set again.
  if (debug) {
    event.setRealtime(true);
    event.setDebug(true);
    monitor()->log(APMLogLevel::Debug, 23073,
                   "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
                   APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
  }
  return realtime || event.isRealtime();
}

// Runs inside the transaction of writeEventOnWorkerQueue, which has already checked that there is
// a database. Returning false undoes the daily counts and the lifetime value of this event as
// well, not just the rows written here.
bool APMMeasurement::writeEvent(const APMEvent& event, bool isPublicEvent, bool isRealtime, bool* firstOpenStored) {
  std::shared_ptr<APMDatabase> database = this->database();
  foundation::Error error;
  std::optional<APMEventAggregates> aggregates = database->eventAggregatesWithName(event.name(), &error);
  // An error must not be taken for a name never seen: the code below would then write zero
  // aggregates over those the name already has.
  if (!aggregates && error.isSet()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23063, "Cannot query event aggregates. Name, error",
                   APMEventNameDescription(event.name()), error);
    return false;
  }
  if (!aggregates) {
    if (isPublicEvent) {
      foundation::Error countError;
      std::optional<int64_t> names = database->publicEventCount(&countError);
      if (!names && countError.isSet()) {
        monitor()->log(APMLogLevel::ErrorSampled, 23064, "Cannot query event count. Error", countError);
        return false;
      }
      // The limit is on different names and is checked only for a name without aggregates. With a
      // limit of 500 and 500 names stored, a new name is refused while the known ones are still
      // recorded.
      if (names && *names >= remoteConfig()->maxEventNameCardinality()) {
        monitor()->log(APMLogLevel::ErrorSampled, 23065, "Cannot set event. Reached limit on set events. Name",
                       APMEventNameDescription(event.name()));
        APMLogErrorEvent(8);
        return false;
      }
    }
    if (std::optional<APMEventAggregates> fresh = APMEventAggregates::create(event.name(), 0, 0, 0, 0)) {
      foundation::Error updateError;
      if (failedWithError(database->updateEventAggregates(*fresh, &updateError), updateError)) {
        monitor()->log(APMLogLevel::ErrorSampled, 23066, "Data loss. Cannot record event aggregates. Error",
                       updateError);
        return false;
      }
    }
  }
  // A reset advertising ID is reported as a user property, set before the
  // metadata is read so that this event already carries it.
  if (identity_ && identity_->shouldSetLastAdvertisingIDResetUserProperty()) {
    setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }
  foundation::Error propertiesError;
  auto attributes = database->userAttributesIncludingInternal(true, &propertiesError);
  if (!attributes && propertiesError.isSet()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23067, "Data loss. Cannot query user properties. Error", propertiesError);
    return false;
  }
  std::unique_ptr<APMPBMeasurementBundle> metadata =
      createRawEventMetadataWithUserAttributes(attributes ? *attributes : std::vector<APMUserAttribute>{});
  if (!metadata) return false;
  // A first open stored without an advertising ID stays unmatched until an
  // event carries one; that event brings the consent event "_fx".
  if (persistedConfig_) {
    if (NANOHasField(metadata.get(), 19)) {
      if (persistedConfig_->unmatchedFirstOpenWithoutIDFA()) logFirstOpenConsentedEvent(event.timestamp());
    } else if (event.name() == "_f") {
      persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
    }
  }
  foundation::Error metadataError;
  if (failedWithError(database->insertIfNotExistsRawEventMetadata(*metadata, &metadataError), metadataError)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23068, "Data loss. Cannot record event metadata. Error", metadataError);
    return false;
  }
  foundation::Error trimError;
  // Trimming comes before the insert, so the rows it deletes cannot include the event being
  // written.
  std::optional<int64_t> deleted = database->deleteRawEventsOverAbsoluteLimit(&trimError);
  if (!deleted && trimError.isSet()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23069, "Data loss. Unable to check raw event storage limit. Error",
                   trimError);
    return false;
  }
  if (deleted && *deleted > 0) {
    monitor()->log(APMLogLevel::WarningSampled, 23070, "Data loss. Too many events stored on disk. Deleted count",
                   Value(*deleted));
  }
  // The event is stored with the hash of its serialised metadata, which ties it to the metadata
  // inserted above. The message must not change between that insert and this line. Equal bytes
  // give equal fingerprints, so a field that differed for each event would give each one metadata
  // of its own.
  const int64_t fingerprint = apm_64LSBMD5(metadata->protoBuffer().asData());
  foundation::Error insertError;
  if (failedWithError(database->insertRawEvent(&event, fingerprint, isRealtime, &insertError), insertError)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23071, "Data loss. Cannot record raw event. Error", insertError);
    return false;
  }
  if (event.name() == "_f") *firstOpenStored = true;
  monitor()->log(APMLogLevel::Debug, 23072, "Event logged. Event name, event params",
                 APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
  return true;
}

// True for events that are not purchases, and for purchases whose value was recorded. A false,
// also given when there is no database, abandons the caller's transaction, so a purchase is not
// stored without its lifetime value.
bool APMMeasurement::updateLifetimeValueWithEvent(const APMEvent& event) {
  if (!APMLifetimeValueRecorder::isPurchaseEvent(event)) return true;
  std::shared_ptr<APMDatabase> database = this->database();
  if (database && APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database, event)) return true;
  auto parameter = [&](const char* name) {
    auto it = event.parameters().find(name);
    return it == event.parameters().end() ? Value() : it->second.object();
  };
  monitor()->log(APMLogLevel::ErrorSampled, 23053,
                 "Cannot record lifetime value of event. Name, currency code, transaction value",
                 APMEventNameDescription(event.name()), parameter("currency"), parameter("value"));
  return false;
}

// True lets the event go on. Events that are not about subscriptions, or that have no integer
// "_did", cannot be compared and pass, as they do when there is no database.
bool APMMeasurement::dedupeSubscriptionEvent(const APMEvent& event) {
  if (!APMIsSubscriptionEvent(event)) return true;
  auto did = event.parameters().find("_did");
  if (did == event.parameters().end() || !did->second.isInt64()) return true;
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return true;
  auto productID = [&] {
    auto it = event.parameters().find("product_id");
    return it == event.parameters().end() ? Value() : it->second.object();
  };
  foundation::Error error;
  std::optional<bool> isNew =
      database->insertIfNotDuplicateSubscriptionID(std::to_string(did->second.int64Value()), &error);
  if (!isNew && error.isSet()) {
    monitor()->log(APMLogLevel::ErrorSilent, 23181, "Failed to save subscription ID. Product ID, error", productID(),
                   error);
  }
  // Only a clear answer that the ID is already stored makes a duplicate. An ID that could not be
  // saved is treated as new, so a failing database does not make a purchase look repeated.
  if (isNew.value_or(true) || error.isSet()) {
    foundation::Error trimError;
    std::optional<int64_t> deleted = database->deleteSubscriptionsOverLimit(&trimError);
    if (!deleted && trimError.isSet()) {
      monitor()->log(APMLogLevel::WarningSilent, 23183, "Failed to delete older subscription records. Error",
                     trimError);
      return false;
    }
    if (deleted && *deleted > 0) {
      monitor()->log(APMLogLevel::WarningSilent, 23184, "Deleted older subscription records beyond limit",
                     Value(*deleted));
    }
    return true;
  }
  monitor()->log(APMLogLevel::WarningSampled, 23182,
                 "Event dropped. Reason: Subscription purchase is a duplicate. Product ID", productID());
  return false;
}

void APMMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  // Cleared before the event is scheduled, so that further events handled in the meantime do not
  // schedule another "_fx".
  if (persistedConfig_) persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // Scheduled and not written in place, because the caller is writeEvent with its transaction
  // still open, and the write would begin another one inside it. The weak pointer lets the engine
  // go away before the block runs.
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:833", [weak, timestamp] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<APMEvent> consented = APMEvent::create("auto", false, "_fx", timestamp, 0, APMRawParameters{});
    if (!consented) return;
    consented->setRealtime(true);
    self->writeEventOnWorkerQueue(*consented);
  });
}

// Adds one to the first-open count in the keychain, which on iOS can outlive the application's own
// files. reportFirstOpenOnWorkerQueue reads it on a later install to tell a reinstall from a first
// install.
void APMMeasurement::raiseFirstOpenCount() {
  const std::string bundleID = system::Bundle::main()->bundleIdentifier();
  int64_t count = firstOpenCountFromKeychain();
  // Stays at the largest value, since adding one to it would overflow.
  if (count < std::numeric_limits<int64_t>::max()) ++count;
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(count));
  APMKeychainWrapper::upsertKeychainValue(text, kFirstOpenCountIdentifier, bundleID);
}

// Builds the metadata stored beside the raw event. Its bytes are hashed in writeEvent, so a change
// in one field, such as the time zone offset, leads to a new fingerprint. Null is returned only
// when the message cannot be created.
std::unique_ptr<APMPBMeasurementBundle> APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<APMUserAttribute>& attributes) {
  std::unique_ptr<APMPBMeasurementBundle> metadata = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  if (!metadata) return nullptr;
  NANOSetInt32(metadata.get(), 0, 1);
  if (!attributes.empty()) {
    std::vector<std::unique_ptr<measurement::APMPBUserAttribute>> protos;
    for (const APMUserAttribute& attribute : attributes) {
      // An attribute that has no message form is left out, and the others are still sent.
      if (auto proto = attribute.protoUserAttribute()) protos.push_back(std::move(proto));
    }
    NANOSetArray(metadata.get(), 2, protos);
  }
  std::shared_ptr<APMEnvironmentInfo> environment = APMEnvironmentInfo::sharedInstance();
  NANOSetString(metadata.get(), 8, Value("ios"));
  NANOSetString(metadata.get(), 9, Value(environment->deviceOSVersion()));
  NANOSetString(metadata.get(), 10, Value(environment->deviceModel()));
  if (std::optional<std::string> language = environment->userDefaultLanguage())
    NANOSetString(metadata.get(), 11, Value(*language));
  NANOSetInt32(metadata.get(), 12, environment->timeZoneOffsetMinutes());
  if (identity_) {
    if (!identity_->isFromAppStore()) NANOSetString(metadata.get(), 13, Value("manual_install"));
    NANOSetString(metadata.get(), 14, Value(identity_->appID()));
    NANOSetString(metadata.get(), 16, Value(identity_->appVersion()));
    // Written only when the setting is known, so that unknown stays different from false.
    if (identity_->hasLimitedAdTracking()) NANOSetBool(metadata.get(), 21, identity_->limitedAdTracking());
    const std::string vadAppID = identity_->appIDFromVAD().value_or("");
    const std::string roVuzAppID = identity_->appIDFromRoVuz().value_or("");
    // At most one of the two IDs is written, and the first wins when both are present.
    if (!vadAppID.empty()) {
      NANOSetString(metadata.get(), 26, Value(vadAppID));
    } else if (!roVuzAppID.empty()) {
      NANOSetString(metadata.get(), 36, Value(roVuzAppID));
    }
    if (std::optional<std::string> installation = identity_->vevivideInstallationID())
      NANOSetString(metadata.get(), 29, Value(*installation));
    if (auto major = identity_->appVersionMajor()) NANOSetInt32(metadata.get(), 30, static_cast<int32_t>(*major));
    if (auto minor = identity_->appVersionMinor()) NANOSetInt32(metadata.get(), 31, static_cast<int32_t>(*minor));
    if (auto release = identity_->appVersionRelease())
      NANOSetInt32(metadata.get(), 32, static_cast<int32_t>(*release));
  }
  NANOSetInt64(metadata.get(), 17, APMIdentity::dizOririzazizeLibraryVersion());
  // The device identifiers and consent signals follow the bundling's
  // consent rules and are added with it.
  return metadata;
}

}  // namespace tessera
