/*
 * Gives other service clients a checked way into analytics, registered with the core as a lazily
 * created component. Outgoing events and user properties pass origin and name checks before they
 * go to RUDAnalytics; conditional user properties are built from dictionaries and handed to
 * DAVEConditionalUserPropertyController. Incoming events arrive through one log-event listener per
 * connector, kept while its listener table has entries. From there an event goes to a shared
 * serial queue for conversion, then to the main queue, where the listeners are called. mutex_
 * guards the table and the listener token.
 */
#include "measurement/engine/RUDAnalyticsConnector.h"

#include <atomic>

#include "core/RUDApp.h"
#include "core/RUDComponent.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/engine/RUDConnectorUtils.h"
#include "measurement/features/APMConditionalUserPropertyController.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace tessera {

namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;
namespace Keys = DAVEConditionalUserPropertyDictionary;

bool isNumber(const Value& value) { return value.isInteger() || value.isDouble(); }

// Anything but a dictionary gives empty parameters. Callers that must refuse a wrong type, such as
// eventFromDictionary, test for it first.
APMRawParameters connectorParameters(const Value& parameters) {
  return parameters.isDictionary() ? APMRawParametersFromDictionary(parameters.asDictionary()) : APMRawParameters();
}

// Whether a blocking call made here could never be answered: the answers
// come on the connector queue and the engine's worker queue.
bool isOnAnsweringQueue() {
  if (RUDAnalyticsConnector::connectorQueue()->isCurrent()) return true;
  // Asked first because sharedInstance() logs a warning when there is no engine; without an engine
  // there is no worker queue to block.
  if (!APMMeasurement::hasSharedInstance()) return false;
  // Held once: the engine may go between the question and the call.
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  return engine && engine->scheduler()->workerQueue()->isCurrent();
}

}  // namespace

// --- registration ------------------------------------------------------------------------

const RUDLibrary& RUDAnalyticsConnector::library() {
  static const RUDLibrary* const library = new RUDLibrary{"RUDAnalyticsConnector", &componentsToRegister, nullptr};
  return *library;
}

void RUDAnalyticsConnector::load() { RUDApp::registerInternalLibrary(library(), kLibraryName, kLibraryVersion); }

std::vector<std::shared_ptr<RUDComponent>> RUDAnalyticsConnector::componentsToRegister() {
  return {RUDComponent::componentWithProtocol(
      RUDProtocolOf<RUDAnalyticsInterop>(), RUDInstantiationTimingLazy, {},
      [](RUDComponentContainer&, bool* isCacheable) -> std::shared_ptr<RUDComponentInstance> {
        // Every client keeps the connector it got: its listeners live there.
        *isCacheable = false;
        // Has to be owned by a shared_ptr: registerAnalyticsListener relies on weak_from_this(),
        // which would otherwise give an empty pointer, and events would not reach the listeners.
        return std::make_shared<RUDAnalyticsConnector>();
      })};
}

const std::shared_ptr<dispatch::Queue>& RUDAnalyticsConnector::connectorQueue() {
  // One serial queue serves all connectors, so conversions run one at a time, in the order the
  // events were queued.
  static const std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial(kQueueLabel);
  return queue;
}

// Takes no lock: weak pointers to this connector can no longer be locked by now, so no delivery
// can still be reading the members.
RUDAnalyticsConnector::~RUDAnalyticsConnector() {
  // A connector that goes away with listeners still registered takes its
  // log-event listener with it.
  if (logEventListener_) RUDAnalytics::removeLogEventListener(logEventListener_);
}

// --- conditional user properties ---------------------------------------------------------

std::optional<APMEvent> RUDAnalyticsConnector::eventFromDictionary(const Value& dictionary) {
  if (!dictionary.isDictionary()) return std::nullopt;
  const Value& origin = dictionary[Keys::kEventOrigin];
  const Value& name = dictionary[Keys::kEventName];
  const Value& timestamp = dictionary[Keys::kEventTimestamp];
  const Value& parameters = dictionary[Keys::kEventParameters];
  // Origin and name are required. Timestamp and parameters may be missing, but one that is present
  // with the wrong type refuses the event instead of being ignored.
  if (!origin.isString() || !name.isString()) return std::nullopt;
  if (!timestamp.isNull() && !isNumber(timestamp)) return std::nullopt;
  if (!parameters.isNull() && !parameters.isDictionary()) return std::nullopt;
  return APMEvent::create(origin.asString(), false, name.asString(),
                          timestamp.isNull() ? base::Clock::current()->wallTime() : timestamp.asDouble(), 0,
                          connectorParameters(parameters));
}

// Stamps the event with the current time. Unlike in eventFromDictionary, params that are not a
// dictionary do not refuse the event; it is built without parameters.
std::optional<APMEvent> RUDAnalyticsConnector::eventWithOrigin(const std::string& origin, const std::string& eventName,
                                                               const Value& params) {
  return APMEvent::create(origin, false, eventName, base::Clock::current()->wallTime(), 0, connectorParameters(params));
}

std::optional<APMConditionalUserProperty> RUDAnalyticsConnector::propertyFromDictionary(const Value& dictionary) {
  if (!dictionary.isDictionary()) return std::nullopt;
  APMConditionalUserProperty property;
  using StringSetter = void (APMConditionalUserProperty::*)(std::string);
  using TimeSetter = void (APMConditionalUserProperty::*)(double);
  using EventSetter = void (APMConditionalUserProperty::*)(std::optional<APMEvent>);
  // The tables pair keys with setters of one type, so the type check is written once per table and
  // a new field of these kinds needs just a row.
  const std::map<std::string_view, StringSetter> strings = {
      {Keys::kOrigin, &APMConditionalUserProperty::setOrigin},
      {Keys::kName, &APMConditionalUserProperty::setName},
      {Keys::kTriggerEventName, &APMConditionalUserProperty::setTriggerEventName}};
  const std::map<std::string_view, TimeSetter> times = {
      {Keys::kCreationTimestamp, &APMConditionalUserProperty::setCreationTimestamp},
      {Keys::kTriggerTimeout, &APMConditionalUserProperty::setTriggerTimeout},
      {Keys::kTimeToLive, &APMConditionalUserProperty::setTimeToLive},
      {"triggeredTimestamp", &APMConditionalUserProperty::setTriggeredTimestamp}};
  const std::map<std::string_view, EventSetter> events = {
      {Keys::kTriggeredEvent, &APMConditionalUserProperty::setTriggeredEvent},
      {Keys::kTimedOutEvent, &APMConditionalUserProperty::setTimedOutEvent},
      {Keys::kExpiredEvent, &APMConditionalUserProperty::setExpiredEvent}};
  // A value of the wrong type refuses the whole map: set field by field it
  // would leave a property other than the one asked for (a value that is
  // not a string would even turn the set into a removal).
  for (const auto& [key, value] : dictionary.asDictionary()) {
    // A key found in no table and no branch is ignored, and a missing key leaves the property's
    // default; nothing here insists on a name or an origin.
    if (auto string = strings.find(key); string != strings.end()) {
      if (!value.isString()) return std::nullopt;
      (property.*(string->second))(value.asString());
    } else if (auto time = times.find(key); time != times.end()) {
      if (!isNumber(value)) return std::nullopt;
      (property.*(time->second))(value.asDouble());
    } else if (auto event = events.find(key); event != events.end()) {
      // A nested event that eventFromDictionary refuses takes the whole property with it: a
      // triggered event without a name, for instance, makes the result nullopt.
      std::optional<APMEvent> built = eventFromDictionary(value);
      if (!built) return std::nullopt;
      (property.*(event->second))(std::move(built));
    } else if (key == Keys::kValue) {
      if (!value.isString()) return std::nullopt;
      std::optional<APMValue> string = APMValue::valueFromObject(value);
      if (!string) return std::nullopt;
      property.setValue(std::move(string));
    } else if (key == "active") {
      if (!value.isBool() && !value.isInteger()) return std::nullopt;
      property.setActive(value.asBool());
    }
  }
  return property;
}

void RUDAnalyticsConnector::setConditionalUserProperty(const Value& conditionalUserProperty) {
  // An empty dictionary would get through propertyFromDictionary as a property with no field set,
  // so it is stopped here.
  if (!conditionalUserProperty.isDictionary() || conditionalUserProperty.asDictionary().empty()) return;
  std::optional<APMConditionalUserProperty> property = propertyFromDictionary(conditionalUserProperty);
  if (!property) return;
  const std::string name = property->name();
  DAVEConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(property, name);
}

void RUDAnalyticsConnector::clearConditionalUserProperty(const std::string& /*userPropertyName*/,
                                                         const std::string& forOrigin,
                                                         const std::string& clearEventName,
                                                         const Value& clearEventParameters) {
  // A/B testing names the property (its experiment ID) by the first key of
  // the clear event's parameters.
  if (!clearEventParameters.isDictionary() || clearEventParameters.asDictionary().empty()) return;
  const auto& [name, value] = *clearEventParameters.asDictionary().begin();
  if (name.empty() || value.isNull()) return;
  // The clear event carries that single pair: parameters {"exp_7": "1"} clear the property "exp_7"
  // with an event whose parameters are {"exp_7": "1"}.
  std::optional<APMEvent> clearEvent = eventWithOrigin(forOrigin, clearEventName, Value::dictionary({{name, value}}));
  DAVEConditionalUserPropertyController::sharedInstance()->clearConditionalUserPropertyWithClearEvent(clearEvent,
                                                                                                      name);
}

Value RUDAnalyticsConnector::conditionalUserProperties(const std::string& origin,
                                                       const std::string& propertyNamePrefix) {
  Value answer = Value::array();
  std::optional<std::vector<APMConditionalUserProperty>> properties =
      DAVEConditionalUserPropertyController::sharedInstance()->conditionalUserPropertiesWithNamePrefix(
          Value(propertyNamePrefix), Value(origin));
  if (!properties) return answer;
  Value::Array items;
  for (const APMConditionalUserProperty& property : *properties) {
    const std::string* string = property.value() ? property.value()->stringValue() : nullptr;
    // Entries that do not make a name and a string are skipped: "exp_7" with the string "1"
    // becomes {"name": "exp_7", "value": "1"}, but with the integer 1 it is left out.
    if (property.name().empty() || !string) continue;
    items.push_back(Value::dictionary({{"name", Value(property.name())}, {"value", Value(*string)}}));
  }
  return Value(std::move(items));
}

// --- user properties and events -------------------------------------------------------------

int64_t RUDAnalyticsConnector::maxUserProperties(const std::string& origin) {
  // Waiting here would hold up the very queue the answer needs until the timeout ran out, so 0 is
  // returned at once.
  if (isOnAnsweringQueue()) return 0;
  // Shared between caller and callback, because after a timeout the caller leaves and a late
  // callback must still find live memory.
  struct Answer {
    dispatch::Semaphore done{0};
    // Atomic because, after a timeout, the callback may store while the caller reads.
    std::atomic<int64_t> count{0};
  };
  auto answer = std::make_shared<Answer>();
  RUDAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, connectorQueue(), [answer](int64_t count) {
    // Stored before the signal, so a woken caller reads the answer and not the initial 0.
    answer->count = count;
    answer->done.signal();
  });
  // The outcome of the wait is not examined. After a timeout the count is normally still 0, so a
  // returned 0 can mean "no answer in time" as well as a real answer of 0.
  answer->done.wait(kMaxUserPropertiesTimeoutSeconds);
  return answer->count.load();
}

void RUDAnalyticsConnector::getUserPropertiesWithCallback(std::function<void(const Value&)> callback) {
  if (!callback) return;
  RUDAnalytics::userPropertiesIncludingInternal(
      false, connectorQueue(),
      [callback = std::move(callback)](const Dictionary& properties) { callback(Value(properties)); });
}

std::optional<Dictionary> RUDAnalyticsConnector::parametersToLog(const std::string& origin, const std::string& name,
                                                                  const Value& parameters) {
  if (!parameters.isNull() && !parameters.isDictionary()) return std::nullopt;
  // The checks see the parameters as the client gave them, before this method adds its own keys.
  if (!RUDConnectorUtils::isOriginAllowed(origin) || !RUDConnectorUtils::shouldLogEventWithName(name, parameters))
    return std::nullopt;
  Dictionary enriched = parameters.isDictionary() ? parameters.asDictionary() : Dictionary();
  // A "_cmp" event from "fcm" gets "_cis" set to "fcm_integration", replacing a "_cis" the client
  // sent; one from an origin outside the table goes on without the addition.
  if (name == "_cmp") {
    static const std::map<std::string, std::string, std::less<>> integrations = {{"fcm", "fcm_integration"},
                                                                                 {"fdl", "fdl_integration"},
                                                                                 {"fiam", "fiam_integration"},
                                                                                 {"frc", "frc_integration"}};
    if (auto integration = integrations.find(origin); integration != integrations.end())
      enriched.insert_or_assign("_cis", Value(integration->second));
  }
  // The crash event is marked real-time after the parameter check, the one
  // reserved parameter a client gets to send.
  if (name == "_ae" && origin == "clx") enriched.insert_or_assign("_r", Value(int64_t{1}));
  return enriched;
}

void RUDAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const Value& parameters) {
  // A refused event ends here; this form has no completion through which the caller could learn of
  // it.
  if (std::optional<Dictionary> enriched = parametersToLog(origin, name, parameters))
    RUDAnalytics::logInternalEventWithOrigin(origin, name, *enriched);
}

void RUDAnalyticsConnector::logEventOnceWithOrigin(const std::string& origin, const std::string& name,
                                                   const Value& parameters, const std::string& key,
                                                   std::function<void(bool stored)> completion) {
  std::optional<Dictionary> enriched = parametersToLog(origin, name, parameters);
  // An empty key is refused like a failed check, and the completion is then called with false
  // before this method returns. Otherwise the completion is handed on to RUDAnalytics.
  if (!enriched || key.empty()) {
    if (completion) completion(false);
    return;
  }
  RUDAnalytics::logInternalEventOnceWithOrigin(origin, name, *enriched, key, std::move(completion));
}

void RUDAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const Value& value) {
  // The name check depends on the origin too. The value is passed on unexamined.
  if (!RUDConnectorUtils::isOriginAllowed(origin) || !RUDConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  RUDAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

// --- listeners ------------------------------------------------------------------------------

void RUDAnalyticsConnector::registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                                      const std::string& withOrigin) {
  if (!listener || !RUDConnectorUtils::isListenerOriginAllowed(withOrigin)) return;
  base::MutexLock lock(mutex_);
  // The log-event listener is already installed, so only the table changes; a second listener for
  // the same origin replaces the first.
  if (logEventListener_) {
    (*listeners_)[withOrigin] = std::move(listener);
    return;
  }
  listeners_.emplace();
  (*listeners_)[withOrigin] = std::move(listener);
  // A strong pointer in the callback would let the analytics side keep this connector alive, and
  // the destructor that removes the callback could not run.
  std::weak_ptr<RUDAnalyticsConnector> weakSelf = weak_from_this();
  // Installed and removed under the lock, so that the analytics side sees
  // the additions and removals in the order the table went through them.
  logEventListener_ = RUDAnalytics::addLogEventListener([weakSelf](const APMEvent& event) {
    if (std::shared_ptr<RUDAnalyticsConnector> self = weakSelf.lock()) self->deliver(event);
  });
}

void RUDAnalyticsConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  base::MutexLock lock(mutex_);
  if (!listeners_) return;
  // An unknown origin erases nothing. With two origins registered, removing the first leaves the
  // log-event listener in place; removing the second empties the table and goes on to remove it.
  listeners_->erase(origin);
  if (!listeners_->empty()) return;
  RUDAnalytics::removeLogEventListener(logEventListener_);
  logEventListener_.reset();
  listeners_.reset();
}

std::optional<APMLogEventListenerToken> RUDAnalyticsConnector::logEventListener() const {
  base::MutexLock lock(mutex_);
  return logEventListener_;
}

std::vector<std::string> RUDAnalyticsConnector::listenerOrigins() const {
  base::MutexLock lock(mutex_);
  std::vector<std::string> origins;
  if (listeners_) {
    for (const auto& [origin, listener] : *listeners_) origins.push_back(origin);
  }
  return origins;
}

void RUDAnalyticsConnector::deliver(const APMEvent& event) {
  if (!RUDConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
  // Takes its own reference, so the lock can be released before anything is queued and the
  // listener outlives an unregistration until its call is made.
  std::shared_ptr<RUDAnalyticsInteropListener> listener;
  {
    base::MutexLock lock(mutex_);
    if (listeners_) {
      if (auto found = listeners_->find(event.origin()); found != listeners_->end()) listener = found->second;
    }
  }
  // An event whose origin has its own listener goes to that one alone. Without one, app events go
  // on to all listeners and other events are dropped.
  if (!listener && !RUDConnectorUtils::isAppOrigin(event.origin())) return;
  std::weak_ptr<RUDAnalyticsConnector> weakSelf = weak_from_this();
  // The event is captured by copy, since the caller's reference may be gone when the block runs.
  connectorQueue()->async([weakSelf, event, listener] {
    Value parameters = simplifiedParametersFromEventParameters(event.parameters());
    dispatch::Queue::main()->async([weakSelf, name = event.name(), parameters, listener] {
      // The listener picked earlier is called even if it has been unregistered since; the
      // connector itself need not exist any more.
      if (listener) {
        listener->messageTriggered(name, parameters);
        return;
      }
      // An app event goes to every listener registered now.
      std::shared_ptr<RUDAnalyticsConnector> self = weakSelf.lock();
      if (!self) return;
      // Copied out so that the lock is not held during messageTriggered; a listener that registers
      // or unregisters from inside would otherwise wait on a mutex its own thread holds.
      std::vector<std::shared_ptr<RUDAnalyticsInteropListener>> everyone;
      {
        base::MutexLock lock(self->mutex_);
        if (self->listeners_) {
          for (const auto& [origin, registered] : *self->listeners_) everyone.push_back(registered);
        }
      }
      for (const auto& registered : everyone) registered->messageTriggered(name, parameters);
    });
  });
}

Value RUDAnalyticsConnector::simplifiedParametersFromEventParameters(const APMParameters& parameters) {
  // Strings, 64-bit integers and doubles are kept: the string "x" and the integer 3 both stay
  // under their names. A value of another type is left out, and the listener is not told.
  Dictionary simplified;
  for (const auto& [name, value] : parameters) {
    if (const std::string* string = value.stringValue()) {
      simplified.emplace(name, Value(*string));
    } else if (value.valueType() == APMValue::kInt64 || value.valueType() == APMValue::kDouble) {
      simplified.emplace(name, value.object());
    }
  }
  return Value(std::move(simplified));
}

}  // namespace tessera
