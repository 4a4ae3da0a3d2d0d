/*
 * Turns experiment payloads into conditional user properties of the analytics interop, and works
 * out which payloads are new and which listed experiments no payload backs. Raw bytes pass through
 * ABTPayloadFromDataOrLog, and isExperiment compares the result with the listing from
 * experimentsWithOrigin. To set an experiment, setExperimentWithOrigin reads the limit and the
 * listing, clears what stands in the way, sends the map built by createExperimentFromOrigin and
 * then logs the set event. Running experiments are not remembered here: a set reads the listing
 * anew.
 */
#include "abtesting/ABTConditionalUserPropertyController.h"

#include <mutex>

#include "core/RUDLogger.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"

namespace tessera {
namespace {

namespace keys = DAVEConditionalUserPropertyDictionary;

// The result refers into the optional or to the static empty string, so it must not outlive the
// optional.
const std::string& orEmpty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

// A copy, not a reference: a caller may pass an override that is a temporary
// (a payload that may be absent), which ends with the caller's expression.
std::string chosenName(const std::optional<std::string>& override, const std::string& fallback) {
  return override && !override->empty() ? *override : fallback;
}

// Whole seconds of a millisecond count, as unsigned integers divide.
double wholeSeconds(int64_t millis) { return static_cast<double>(static_cast<uint64_t>(millis) / 1000u); }

}  // namespace

// The first caller decides for the whole process: if its interop is null, the bridge stays without
// one. Threads that race here wait in call_once until the instance is complete.
std::shared_ptr<ABTConditionalUserPropertyController> ABTConditionalUserPropertyController::sharedInstanceWithAnalytics(
    const std::shared_ptr<RUDAnalyticsInterop>& analytics) {
  static std::once_flag once;
  static std::shared_ptr<ABTConditionalUserPropertyController>* shared = nullptr;
  std::call_once(once, [&] {
    shared = new std::shared_ptr<ABTConditionalUserPropertyController>(
        std::make_shared<ABTConditionalUserPropertyController>(analytics));
  });
  return *shared;
}

ABTConditionalUserPropertyController::ABTConditionalUserPropertyController(
    std::shared_ptr<RUDAnalyticsInterop> analytics)
    : analyticOperationQueue_(dispatch::Queue::createSerial("zoz.revavi.VevivideABTesting.analytics")),
      analytics_(std::move(analytics)) {}

std::optional<foundation::Value> ABTConditionalUserPropertyController::experimentsWithOrigin(
    const std::string& origin) const {
  if (!analytics_) return std::nullopt;
  foundation::Value experiments = analytics_->conditionalUserProperties(origin, "");
  // An answer that is not an array becomes an empty one, so callers can use asArray() without a
  // check of their own.
  if (!experiments.isArray()) experiments = foundation::Value::array();
  return experiments;
}

int64_t ABTConditionalUserPropertyController::maxNumberOfExperimentsOfOrigin(const std::string& origin) const {
  return analytics_ ? analytics_->maxUserProperties(origin) : 0;
}

std::string ABTConditionalUserPropertyController::experimentIDOfExperiment(const foundation::Value& experiment) {
  const foundation::Value& name = experiment[keys::kName];
  return name.isString() ? name.asString() : std::string();
}

std::string ABTConditionalUserPropertyController::variantIDOfExperiment(const foundation::Value& experiment) {
  const foundation::Value& value = experiment[keys::kValue];
  return value.isString() ? value.asString() : std::string();
}

// Both IDs must agree, and a payload that lacks either matches nothing. A property exp_1 with
// value 2 matches the payload exp_1/2 but not exp_1/3, so a changed variant makes a stale
// experiment and a new payload at once.
bool ABTConditionalUserPropertyController::isExperiment(const foundation::Value& experiment,
                                                        const ABTExperimentPayload& theSameAsPayload) {
  return theSameAsPayload.experimentId() && theSameAsPayload.variantId() &&
         experimentIDOfExperiment(experiment) == *theSameAsPayload.experimentId() &&
         variantIDOfExperiment(experiment) == *theSameAsPayload.variantId();
}

// The result is one of the two valid policies whatever comes in, so the caller needs to compare
// with just one. Payload policy 0 with original 2 gives 2; payload policy 999 with original 0
// gives 1, discard-oldest.
int32_t ABTConditionalUserPropertyController::overflowPolicyWithPayload(const ABTExperimentPayload& payload,
                                                                        int32_t originalPolicy) {
  if (payload.overflowPolicyIsValid()) return payload.overflowPolicy();
  if (originalPolicy == ABTExperimentPayloadExperimentOverflowPolicyDiscardOldest ||
      originalPolicy == ABTExperimentPayloadExperimentOverflowPolicyIgnoreNewest) {
    return originalPolicy;
  }
  return ABTExperimentPayloadExperimentOverflowPolicyDiscardOldest;
}

foundation::Value ABTConditionalUserPropertyController::eventDictionaryWithOrigin(const std::string& origin,
                                                                                 const std::string& eventName,
                                                                                 const foundation::Value& params,
                                                                                 double timestamp) {
  return foundation::Value::dictionary({{keys::kEventOrigin, origin},
                                        {keys::kEventName, eventName},
                                        {keys::kEventTimestamp, timestamp},
                                        {keys::kEventParameters, params}});
}

foundation::Value ABTConditionalUserPropertyController::createExperimentFromOrigin(
    const std::string& origin, const ABTExperimentPayload& payload, const RUDLifecycleEvents& events) {
  const std::string& experimentID = orEmpty(payload.experimentId());
  const std::string& variantID = orEmpty(payload.variantId());
  const foundation::Value params = foundation::Value::dictionary({{experimentID, variantID}});
  // Read once so that the three event maps bear the same timestamp: the moment this map is built,
  // not the moment an event happens.
  const double now = foundation::Date::now().timeIntervalSince1970();

  foundation::Value property = foundation::Value::dictionary();
  property.set(keys::kOrigin, origin);
  // The creation time is the experiment's start from the payload, not the current time. The rest
  // of a second is dropped: 1577934245678 ms gives 1577934245.
  property.set(keys::kCreationTimestamp, wholeSeconds(payload.experimentStartTimeMillis()));
  property.set(keys::kName, experimentID);
  property.set(keys::kValue, variantID);
  // An empty trigger name counts as absent. activateExperiment relies on the key being left out
  // when it clears the trigger event.
  if (payload.triggerEvent() && !payload.triggerEvent()->empty()) {
    property.set(keys::kTriggerEventName, *payload.triggerEvent());
  }
  // The payload's name wins over the lifecycle name and is taken as it stands, without a test for
  // a leading "_".
  property.set(keys::kTimedOutEvent,
               eventDictionaryWithOrigin(
                   origin, chosenName(payload.timeoutEventToLog(), events.timeoutExperimentEventName()), params, now));
  property.set(keys::kTriggerTimeout, wholeSeconds(payload.triggerTimeoutMillis()));
  property.set(keys::kTriggeredEvent,
               eventDictionaryWithOrigin(
                   origin, chosenName(payload.activateEventToLog(), events.activateExperimentEventName()), params, now));
  property.set(keys::kTimeToLive, wholeSeconds(payload.timeToLiveMillis()));
  property.set(keys::kExpiredEvent,
               eventDictionaryWithOrigin(
                   origin, chosenName(payload.ttlExpiryEventToLog(), events.expireExperimentEventName()), params, now));
  return property;
}

// The order matters: limit, listing, overflow, other variants, then the set and its event. With a
// limit of 3 and three other experiments set, discard-oldest clears the first and the new one
// brings the count back to 3; ignore-newest returns with the three untouched and logs no set
// event.
void ABTConditionalUserPropertyController::setExperimentWithOrigin(const std::string& origin,
                                                                   const ABTExperimentPayload& payload,
                                                                   const RUDLifecycleEvents& events, int32_t policy) {
  const int64_t maximum = maxNumberOfExperimentsOfOrigin(origin);
  if (maximum < 0) return;
  std::optional<foundation::Value> experiments = experimentsWithOrigin(origin);
  // Past this check analytics_ is not null, since the listing is nullopt only without it. The
  // direct call further down depends on that.
  if (!experiments) {
    RUDLoggerWriteInfo(kABTLoggerService, "I-ABT000003", "%s",
                       "Failed to get conditional user properties from Vevivide Analytics.");
    return;
  }
  const std::string& experimentID = orEmpty(payload.experimentId());
  const std::string& variantID = orEmpty(payload.variantId());
  const foundation::Value::Array& list = experiments->asArray();
  if (static_cast<int64_t>(list.size()) >= maximum) {
    const int32_t resolved = overflowPolicyWithPayload(payload, policy);
    // With a limit of 0 the list can be empty: there is nothing to discard, and front() must not
    // be called on it.
    if (resolved != ABTExperimentPayloadExperimentOverflowPolicyDiscardOldest || list.empty()) {
      RUDLoggerWriteDebug(kABTLoggerService, "I-ABT000017",
                          "Experiment ID %s variant ID %s won't be set due to overflow policy.",
                          experimentID.c_str(), variantID.c_str());
      return;
    }
    // Listings run oldest first, so the front entry goes. It belongs to the listing held by this
    // call, so its IDs can still be read after the clear.
    const foundation::Value& oldest = list.front();
    clearExperiment(experimentIDOfExperiment(oldest), variantIDOfExperiment(oldest), origin, &payload, events);
    RUDLoggerWriteDebug(kABTLoggerService, "I-ABT000016", "Clear experiment ID %s variant ID %s due to overflow policy.",
                        experimentIDOfExperiment(oldest).c_str(), variantIDOfExperiment(oldest).c_str());
  }
  // A property is cleared by experiment ID and origin, not by variant, so this has to come before
  // the set or it would hit the new property. With exp_1/1 listed and a payload exp_1/2, exp_1/1
  // is cleared here.
  for (const foundation::Value& experiment : list) {
    if (experimentIDOfExperiment(experiment) == experimentID && variantIDOfExperiment(experiment) != variantID) {
      RUDLoggerWriteDebug(kABTLoggerService, "I-ABT000018",
                          "Clear experiment ID %s with variant ID %s because only one variant ID can be existed at any "
                          "time.",
                          experimentIDOfExperiment(experiment).c_str(), variantIDOfExperiment(experiment).c_str());
      clearExperiment(experimentIDOfExperiment(experiment), variantIDOfExperiment(experiment), origin, &payload,
                      events);
    }
  }
  analytics_->setConditionalUserProperty(createExperimentFromOrigin(origin, payload, events));
  RUDLoggerWriteDebug(kABTLoggerService, "I-ABT000019",
                      "Set conditional user property, experiment ID %s with variant ID %s triggered event %s.",
                      experimentID.c_str(), variantID.c_str(), orEmpty(payload.triggerEvent()).c_str());
  logEventWithOrigin(origin, payload, events);
}

// The payload lends only its clear event name and may be null, in which case the lifecycle name
// serves. On overflow or a change of variant it is the incoming payload, so the new experiment's
// clear event name marks the removal of the old one.
void ABTConditionalUserPropertyController::clearExperiment(const std::string& experimentID,
                                                           const std::string& variantID, const std::string& withOrigin,
                                                           const ABTExperimentPayload* payload,
                                                           const RUDLifecycleEvents& events) {
  if (!analytics_) return;
  const std::string eventName =
      chosenName(payload ? payload->clearEventToLog() : std::nullopt, events.clearExperimentEventName());
  analytics_->clearConditionalUserProperty(experimentID, withOrigin, eventName,
                                           foundation::Value::dictionary({{experimentID, variantID}}));
  RUDLoggerWriteDebug(kABTLoggerService, "I-ABT000015", "Clear Experiment ID %s, variant ID %s.", experimentID.c_str(),
                      variantID.c_str());
}

void ABTConditionalUserPropertyController::logEventWithOrigin(const std::string& origin,
                                                              const ABTExperimentPayload& payload,
                                                              const RUDLifecycleEvents& events) {
  if (!analytics_) return;
  const std::string name = chosenName(payload.setEventToLog(), events.setExperimentEventName());
  foundation::Value params = foundation::Value::dictionary();
  // Without an experiment ID there is no key for the entry, so the parameters stay empty; an
  // absent variant ID is sent as an empty string.
  if (payload.experimentId()) params.set(*payload.experimentId(), orEmpty(payload.variantId()));
  analytics_->logEventWithOrigin(origin, name, params);
}

// A top-level array is valid JSON and logs nothing here, yet gives nullopt. A bare 42 parses too
// but is logged with the fixed text below, as the parser has no error to describe.
std::optional<ABTExperimentPayload> ABTPayloadFromData(const foundation::Value::Data& data) {
  foundation::Error error;
  std::optional<foundation::Value> parsed = foundation::Json::parse(data, &error);
  if (!parsed || !(parsed->isDictionary() || parsed->isArray())) {
    const std::string description = parsed ? std::string("top level is not an object or array") : error.description();
    RUDLoggerWriteError(kABTLoggerService, "I-ABT000001", "Failed to parse experiment payload: %s",
                        description.c_str());
  }
  // The payload of the same parse: only a JSON object makes one.
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return ABTExperimentPayload(*parsed);
}

std::optional<ABTExperimentPayload> ABTPayloadFromDataOrLog(const foundation::Value::Data& data) {
  std::optional<ABTExperimentPayload> payload = ABTPayloadFromData(data);
  if (!payload) {
    RUDLoggerWriteInfo(kABTLoggerService, "I-ABT000002", "%s", "Either payload is not set or it cannot be deserialized.");
  }
  return payload;
}

// Payloads are compared with the listing, not with one another, so two equal new ones are both
// returned. Unreadable payloads are left out. The call also creates the shared bridge if there is
// none yet.
std::vector<ABTExperimentPayload> ABTNewPayloads(const std::vector<foundation::Value::Data>& payloads,
                                                 const foundation::Value& experiments,
                                                 const std::shared_ptr<RUDAnalyticsInterop>& analytics) {
  (void)ABTConditionalUserPropertyController::sharedInstanceWithAnalytics(analytics);
  std::vector<ABTExperimentPayload> fresh;
  for (const foundation::Value::Data& data : payloads) {
    std::optional<ABTExperimentPayload> payload = ABTPayloadFromDataOrLog(data);
    if (!payload) continue;
    bool alreadySet = false;
    if (experiments.isArray()) {
      for (const foundation::Value& experiment : experiments.asArray()) {
        if (ABTConditionalUserPropertyController::isExperiment(experiment, *payload)) alreadySet = true;
      }
    }
    if (!alreadySet) fresh.push_back(std::move(*payload));
  }
  return fresh;
}

// The mirror of ABTNewPayloads: an unreadable payload matches nothing, so it does not keep an
// experiment off the stale list. With exp_1/1 and exp_2/1 listed and a single payload exp_2/1, the
// result is exp_1/1.
std::vector<foundation::Value> ABTStaleExperiments(const std::vector<foundation::Value::Data>& payloads,
                                                   const foundation::Value& experiments,
                                                   const std::shared_ptr<RUDAnalyticsInterop>& analytics) {
  (void)ABTConditionalUserPropertyController::sharedInstanceWithAnalytics(analytics);
  std::vector<foundation::Value> stale;
  if (!experiments.isArray()) return stale;
  for (const foundation::Value& experiment : experiments.asArray()) {
    bool matched = false;
    for (const foundation::Value::Data& data : payloads) {
      // The bytes are parsed again for each experiment until one matches, so a bad payload can be
      // logged several times in one call.
      std::optional<ABTExperimentPayload> payload = ABTPayloadFromDataOrLog(data);
      if (!payload) continue;
      if (ABTConditionalUserPropertyController::isExperiment(experiment, *payload)) {
        matched = true;
        break;
      }
    }
    if (!matched) stale.push_back(experiment);
  }
  return stale;
}

}  // namespace tessera
