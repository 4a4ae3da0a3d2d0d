/*
 * Builds, edits and serializes logged events and user attributes. APMEvent::create checks origin
 * and name, sanitizes the parameters and adds the origin as "_o"; the copy methods and
 * createWithEventProto end there too, so they can fail in the same ways. The conversion, realtime
 * and debug flags are read from and written to the parameter map, so a setter changes what
 * protoEvent later sends. protoEvent turns the map into messages with times in milliseconds, and
 * createWithEventProto turns such a message back into an event. User attributes are likewise
 * validated first and then built.
 */
#include "measurement/store/APMEvent.h"

#include <cfloat>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMSanitizedParameters.h"

namespace tessera {

using namespace tessera::measurement;

using foundation::Value;
using measurement::APMPBEvent;
using measurement::APMPBEventParam;
using measurement::APMPBUserAttribute;

namespace {

// Truncates toward zero and does not round: 1.9996 s becomes 1999 ms.
int64_t milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000); }

// Only logs. An event whose previous timestamp is the later one is still created or changed.
void warnIfPreviousIsLater(double timestamp, double previousTimestamp) {
  if (timestamp < previousTimestamp) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 16002,
                             "Event created with previous timestamp after current timestamp");
  }
}

bool isIntegerOne(const APMParameters& parameters, std::string_view name) {
  auto it = parameters.find(name);
  return it != parameters.end() && it->second.isInt64() && it->second.int64Value() == 1;
}

// Puts sanitized parameters back into the form that create accepts, so that copies run through the
// same checks as new events.
APMRawParameters raw(const APMParameters& parameters) {
  APMRawParameters result;
  for (const auto& [name, value] : parameters) result.emplace(name, value);
  return result;
}

// Fills param's value slot from a plain value (an item's parameter).
bool setParamValue(APMPBEventParam* param, const Value& value) {
  if (value.isString()) {
    NANOSetString(param, kParamString, value);
  } else if (value.isDouble()) {
    NANOSetDouble(param, kParamDouble, value.asDouble());
  } else if (value.isInteger() || value.isBool()) {
    // A bool shares the integer slot, so it reads back as a number. Arrays, dictionaries and nulls
    // reach the last branch, which leaves the message without a value.
    NANOSetInt64(param, kParamInt, value.asInt64());
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<APMEvent> APMEvent::create(const std::string& origin, bool isPublic, const std::string& name,
                                         double timestamp, double previousTimestamp,
                                         const APMRawParameters& parameters) {
  APMValidationFailureCode code = APMValidationFailureNone;
  // An origin passes in one of two ways: as a valid forwarded origin, or, if the only objection is
  // that it is not a forwarded one, as a valid internal origin. After any other failure code the
  // internal check is not tried.
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(origin, &code) &&
      !(code == APMValidationFailureNotForwarded && APMDataTypeValidator::isValidInternalEventOrigin(origin, nullptr)))
    return std::nullopt;
  // A public event has to pass both name checks, an internal one only the second.
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(name, nullptr)) return std::nullopt;
  if (!APMDataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
  warnIfPreviousIsLater(timestamp, previousTimestamp);
  APMEvent event;
  event.origin_ = origin;
  event.name_ = name;
  event.timestamp_ = timestamp;
  event.previousTimestamp_ = previousTimestamp;
  // If the sanitizer returns nothing, the event is still created and starts with no parameters.
  if (std::optional<APMParameters> sanitized = APMSanitizedParameters(parameters, name, isPublic, false)) {
    event.parameters_ = std::move(*sanitized);
  }
  // Written after sanitizing, so the checked origin replaces an "_o" that came in with the
  // parameters.
  event.parameters_.insert_or_assign("_o", APMValue(origin));
  // Has to come after the parameters are in place, because shouldValidateParams looks for "_c"
  // among them. If the value check fails, the event is kept but loses its conversion mark.
  if (event.shouldValidateParams() && !APMDropValueWithoutCurrency(event.parameters_)) event.parameters_.erase("_c");
  return event;
}

// Goes through create, so the parameters are sanitized again and the copy can fail;
// setPreviousTimestamp changes the time in place and cannot.
std::optional<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  return create(origin_, false, name_, timestamp_, previousTimestamp, raw(parameters_));
}

void APMEvent::setPreviousTimestamp(double previousTimestamp) {
  warnIfPreviousIsLater(timestamp_, previousTimestamp);
  previousTimestamp_ = previousTimestamp;
}

std::optional<APMEvent> APMEvent::copyWithParameters(const APMParameters& parameters) const {
  return create(origin_, false, name_, timestamp_, previousTimestamp_, raw(parameters));
}

bool APMEvent::isConversion() const { return isIntegerOne(parameters_, "_c"); }
bool APMEvent::isDebug() const { return isIntegerOne(parameters_, "_dbg"); }

bool APMEvent::isRealtime() const {
  auto it = parameters_.find("_r");
  if (it == parameters_.end()) return false;
  if (!it->second.isInt64()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 16006, "Realtime parameter must be an int64. Event name", name_);
    return false;
  }
  return it->second.int64Value() == 1;
}

void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    // An event that fails the value check is not marked, and the caller gets no result to tell:
    // isConversion shows whether the mark was set.
    if (!APMDropValueWithoutCurrency(parameters_)) return;
    parameters_.insert_or_assign("_c", APMValue(int64_t{1}));
    auto error = parameters_.find("_err");
    // Takes back only the error that clearing the mark records. Another code in "_err" has a
    // different cause and stays.
    if (error != parameters_.end() && error->second == APMValue(int64_t{kAPMConversionEventLimitReached})) {
      parameters_.erase(error);
    }
    return;
  }
  // The limit error is recorded only if there was a mark to remove, so clearing an event that was
  // not a conversion adds no error. A code that is already there is kept.
  if (parameters_.erase("_c") > 0) APMSetErrorCodeIfAbsent(parameters_, kAPMConversionEventLimitReached);
}

void APMEvent::setRealtime(bool realtime) {
  if (realtime) {
    parameters_.insert_or_assign("_r", APMValue(int64_t{1}));
  } else {
    parameters_.erase("_r");
  }
}

void APMEvent::setDebug(bool debug) {
  if (debug) {
    parameters_.insert_or_assign("_dbg", APMValue(int64_t{1}));
  } else {
    parameters_.erase("_dbg");
  }
}

bool APMEvent::shouldValidateParams() const { return isConversion() || name_ == "ad_impression" || name_ == "_ai"; }

void APMEvent::applyParameters(const APMRawParameters& defaults) {
  if (defaults.empty()) return;
  std::optional<APMParameters> merged = APMSanitizedParameters(defaults, name_, true, false);
  if (!merged || merged->empty()) return;
  // The event's own parameters are laid over the defaults and win: defaults a=1, b=2 with an event
  // holding b=3 give a=1, b=3. This also keeps "_o" and the flags from being replaced by a
  // default.
  for (const auto& [name, value] : parameters_) merged->insert_or_assign(name, value);
  parameters_ = std::move(*merged);
}

bool APMEvent::addScreenParameters(const APMRawParameters& screen) {
  // Screen parameters are added at most once, and only with an "_si"; the lookup of "_si" further
  // down relies on this check.
  if (screen.empty() || APMHasScreenParameters(parameters_) || !screen.contains("_si")) return false;
  auto text = [](const APMRawParameter& raw) -> std::optional<std::string> {
    if (const APMValue* value = std::get_if<APMValue>(&raw)) {
      if (value->isString()) return *value->stringValue();
    } else if (std::get<Value>(raw).isString()) {
      return std::get<Value>(raw).asString();
    }
    return std::nullopt;
  };
  auto checkText = [&](const char* name, int64_t code, const char* message) {
    auto it = screen.find(name);
    // A missing class or name is fine; only one that is present and invalid rejects the screen.
    if (it == screen.end()) return true;
    std::optional<std::string> value = text(it->second);
    if (value && APMDataTypeValidator::isValidScreenParameterValue(*value, nullptr)) return true;
    APMProcessMonitor()->log(APMLogLevel::Warning, code, message, value.value_or(""));
    return false;
  };
  if (!checkText("_sc", 16003, "Received invalid screen class")) return false;
  const APMRawParameter& id = screen.find("_si")->second;
  const APMValue* idValue = std::get_if<APMValue>(&id);
  if (idValue ? !idValue->isInt64() : !std::get<Value>(id).isNumber()) return false;
  if (!checkText("_sn", 16004, "Received invalid screen name")) return false;
  // The writes start only after all the checks have passed, so a rejected screen leaves the event
  // as it was.
  for (const char* name : {"_si", "_sc", "_sn"}) {
    auto it = screen.find(name);
    if (it == screen.end()) continue;
    const APMValue* given = std::get_if<APMValue>(&it->second);
    std::optional<APMValue> value = given ? std::optional<APMValue>(*given)
                                          : APMValue::valueFromObject(std::get<Value>(it->second));
    if (value) parameters_.insert_or_assign(name, *value);
  }
  return true;
}

std::unique_ptr<APMPBEvent> APMEvent::protoEvent() const {
  auto proto = APMPBEvent::createWithMessageInfo(nullptr);
  NANOSetString(proto.get(), kEventName, Value(name_));
  NANOSetInt64(proto.get(), kEventTimestamp, milliseconds(timestamp_));
  // A previous timestamp of zero or below counts as not set, and the field is left out of the
  // message.
  if (previousTimestamp_ > DBL_EPSILON) NANOSetInt64(proto.get(), kEventPreviousTimestamp, milliseconds(previousTimestamp_));
  std::vector<std::unique_ptr<APMPBEventParam>> params;
  // The origin travels as the ordinary parameter "_o"; the code that reads events back picks it
  // out of this list.
  for (const auto& [name, value] : parameters_) {
    auto param = APMPBEventParam::createWithMessageInfo(nullptr);
    NANOSetString(param.get(), kParamName, Value(name));
    if (value.isArray()) {
      std::vector<std::unique_ptr<APMPBEventParam>> items;
      for (const Value& item : *value.arrayValue()) {
        auto itemParam = APMPBEventParam::createWithMessageInfo(nullptr);
        std::vector<std::unique_ptr<APMPBEventParam>> itemParams;
        // An item that is not a dictionary still adds an empty entry, so the number and order of
        // items are kept.
        if (item.isDictionary()) {
          for (const auto& [itemName, itemValue] : item.asDictionary()) {
            auto nested = APMPBEventParam::createWithMessageInfo(nullptr);
            NANOSetString(nested.get(), kParamName, Value(itemName));
            // Only the field that cannot be stored is dropped; the rest of the item is still sent.
            if (!setParamValue(nested.get(), itemValue)) {
              APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 16007,
                                       "Nested params cannot have more than 1 level. Event name, param name", name_,
                                       itemName);
              continue;
            }
            itemParams.push_back(std::move(nested));
          }
        }
        NANOMoveArray(itemParam.get(), kParamItems, std::move(itemParams));
        items.push_back(std::move(itemParam));
      }
      NANOMoveArray(param.get(), kParamItems, std::move(items));
    } else {
      setParamValue(param.get(), value.object());
    }
    params.push_back(std::move(param));
  }
  // Moved, not copied: a bundle's events are built a thousand at a time.
  NANOMoveArray(proto.get(), kEventParams, std::move(params));
  return proto;
}

std::optional<APMEvent> APMEvent::createWithEventProto(const APMPBEvent& proto) {
  const Value name = NANOGetString(&proto, kEventName);
  const std::string eventName = name.isString() ? name.asString() : std::string();
  std::optional<std::string> origin;
  APMRawParameters parameters;
  for (const auto& param : NANOGetArray<APMPBEventParam>(&proto, kEventParams)) {
    const Value paramName = NANOGetString(param.get(), kParamName);
    if (!paramName.isString()) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 15000, "Ignoring parameter. Parameter name is nil. Event name",
                               eventName);
      continue;
    }
    const Value text = NANOGetString(param.get(), kParamString);
    if (paramName.asString() == "_o") {
      if (!text.isString()) {
        APMProcessMonitor()->log(
            APMLogLevel::ErrorSilent, 15001,
            "Cannot create an event from event proto. Origin parameter is not a string. Event name", eventName);
        return std::nullopt;
      }
      origin = text.asString();
      continue;
    }
    if (text.isString()) {
      // emplace keeps the first of two parameters with the same name, where
      // rawEventDataFromColumns keeps the last.
      parameters.emplace(paramName.asString(), text);
    } else if (NANOHasField(param.get(), kParamInt)) {
      parameters.emplace(paramName.asString(), Value(NANOGetInt64(param.get(), kParamInt)));
    } else if (NANOHasField(param.get(), kParamDouble)) {
      parameters.emplace(paramName.asString(), Value(NANOGetDouble(param.get(), kParamDouble)));
    } else {
      APMProcessMonitor()->log(
          APMLogLevel::WarningSilent, 15002,
          "Unknown event parameter type from converting an event proto into APMEvent instance. Event param "
          "name",
          paramName.asString());
    }
  }
  // Without an "_o" there is no event. An empty origin does get past this line and is left to the
  // check in create.
  if (!origin) return std::nullopt;
  return create(*origin, false, eventName, NANOGetInt64(&proto, kEventTimestamp) / 1000.0,
                NANOGetInt64(&proto, kEventPreviousTimestamp) / 1000.0, parameters);
}

std::optional<APMUserAttribute> APMUserAttribute::create(const std::string& origin, const std::string& name,
                                                         const APMValue& value, double lastSetTimestamp) {
  // Name and value are both checked, the value together with the name it belongs to; origin and
  // time are stored as given.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(name, nullptr)) return std::nullopt;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(&value, name, nullptr)) return std::nullopt;
  return APMUserAttribute(origin, name, value, lastSetTimestamp);
}

std::unique_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto proto = APMPBUserAttribute::createWithMessageInfo(nullptr);
  NANOSetString(proto.get(), kAttributeName, Value(name_));
  if (value_.isDouble()) {
    NANOSetDouble(proto.get(), kAttributeDouble, value_.doubleValue());
  } else if (value_.isInt64()) {
    NANOSetInt64(proto.get(), kAttributeInt, value_.int64Value());
  } else if (value_.isString()) {
    NANOSetString(proto.get(), kAttributeString, Value(*value_.stringValue()));
  }
  NANOSetInt64(proto.get(), kAttributeTimestamp, milliseconds(lastSetTimestamp_));
  return proto;
}

bool APMIsErrorEvent(const APMEvent& event) {
  if (event.name().empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 18004, "Cannot check the event name. Name is empty");
    return false;
  }
  return event.name() == "_err";
}

bool APMIsSubscriptionEvent(const APMEvent& event) {
  const std::string& name = event.name();
  if (name == "_assc" || name == "_assr") return true;
  // The first two names count by themselves, while "_iap" counts only with a "subscription"
  // parameter that is the integer 1: a string "1" or a double 1.0 does not.
  if (name != "_iap") return false;
  auto subscription = event.parameters().find("subscription");
  return subscription != event.parameters().end() && subscription->second.isInt64() &&
         subscription->second.int64Value() == 1;
}

int64_t APMEventArrayItemCount(const APMEvent& event) {
  int64_t count = 0;
  for (const auto& [name, value] : event.parameters()) {
    // Adds up the items of all array parameters: arrays of 3 and 2 items give 5, and scalars add
    // nothing.
    if (const foundation::Value::Array* items = value.arrayValue()) count += static_cast<int64_t>(items->size());
  }
  return count;
}

}  // namespace tessera
