/*
 * Reads experiment payloads out of parsed JSON and applies the naming rule of the lifecycle
 * events. The payload constructor takes the keys one by one through small helpers, which replace a
 * value of the wrong type by nullopt or 0, so bad values do not stop construction. parseFromData
 * and the start time parser report bad input as nullopt instead, and neither writes a log line.
 */
#include "abtesting/ABTExperimentPayload.h"

#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/foundation/Json.h"

namespace tessera {
namespace {

std::optional<std::string> stringOf(const foundation::Value& dictionary, const char* key) {
  const foundation::Value& value = dictionary[key];
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// A JSON number's integer value (fraction dropped; out-of-range values
// clamp), or the leading decimal digits of a string; 0 otherwise.
int64_t int64Of(const foundation::Value& value) {
  // Integers are taken before the double branch, as a double cannot hold each whole number above
  // 2^53.
  if (value.isInteger()) return value.asInt64();
  if (value.isBool()) return value.asBool() ? 1 : 0;
  if (value.isDouble()) {
    const double d = value.asDouble();
    // NaN fails both range tests below and would reach the cast, where its conversion is
    // undefined.
    if (std::isnan(d)) return 0;
    // The bound is 2^63, one more than the largest int64_t, so a cast from here up would be
    // undefined. Infinity is caught here too.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (value.isString()) {
    // "1500ms" gives 1500 and "abc" gives 0; strtoll clamps a number that is too large.
    const long long parsed = std::strtoll(value.asString().c_str(), nullptr, 10);
    return static_cast<int64_t>(parsed);
  }
  return 0;
}

// Answers false past the end of the text. The cast to unsigned char is needed because isdigit is
// undefined for negative char values.
bool isDigits(const std::string& text, size_t at, size_t count) {
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void setLifecycleName(std::string& field, const std::optional<std::string>& name, const char* fallback) {
  field = name && !name->empty() && (*name)[0] == '_' ? *name : std::string(fallback);
}

}  // namespace

std::optional<ABTExperimentPayload> ABTExperimentPayload::parseFromData(const foundation::Value::Data& data) {
  std::optional<foundation::Value> parsed = foundation::Json::parse(data);
  // The server sends objects; anything else is treated as a payload that does
  // not parse.
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return ABTExperimentPayload(*parsed);
}

// The layout is checked first, so the field reads below meet nothing but digits.
// "2020-01-02T03:04:05.678Z" is 18263 days after 1970 plus 11045 seconds and 678 ms, which gives
// 1577934245678.
std::optional<int64_t> ABTExperimentPayload::experimentStartTimeMillisFromString(const std::string& text) {
  // yyyy-MM-ddTHH:mm:ss.SSSZ
  if (text.size() != 24 || !isDigits(text, 0, 4) || text[4] != '-' || !isDigits(text, 5, 2) || text[7] != '-' ||
      !isDigits(text, 8, 2) || text[10] != 'T' || !isDigits(text, 11, 2) || text[13] != ':' ||
      !isDigits(text, 14, 2) || text[16] != ':' || !isDigits(text, 17, 2) || text[19] != '.' ||
      !isDigits(text, 20, 3) || text[23] != 'Z') {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t count) { return std::atoi(text.substr(at, count).c_str()); };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // A day past the month's end runs on into the next month, and second 60
  // into the next minute, as a UTC calendar counts them.
  using namespace std::chrono;
  // February 30 of 2021 passes the range test above and comes out as March 2.
  const sys_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                      std::chrono::day(static_cast<unsigned>(day))};
  const int64_t seconds =
      duration_cast<std::chrono::seconds>(date.time_since_epoch()).count() + hour * 3600 + minute * 60 + second;
  // Whole milliseconds, computed exactly (a double of seconds would lose the
  // last millisecond of some times).
  return static_cast<int64_t>(seconds) * 1000 + number(20, 3);
}

// A value that is not a dictionary leaves the defaults: no strings, zeros and no ongoing
// experiments.
ABTExperimentPayload::ABTExperimentPayload(const foundation::Value& dictionary) {
  if (!dictionary.isDictionary()) return;
  experimentId_ = stringOf(dictionary, "experimentId");
  variantId_ = stringOf(dictionary, "variantId");
  triggerEvent_ = stringOf(dictionary, "triggerEvent");
  setEventToLog_ = stringOf(dictionary, "setEventToLog");
  activateEventToLog_ = stringOf(dictionary, "activateEventToLog");
  clearEventToLog_ = stringOf(dictionary, "clearEventToLog");
  timeoutEventToLog_ = stringOf(dictionary, "timeoutEventToLog");
  ttlExpiryEventToLog_ = stringOf(dictionary, "ttlExpiryEventToLog");

  // The text form wins when its key is present, even if malformed: the start is then 0 and
  // experimentStartTimeMillis is not looked at. An update whose last start time is 0 or later does
  // not set an experiment with start 0.
  if (dictionary.contains("experimentStartTime")) {
    const foundation::Value& text = dictionary["experimentStartTime"];
    experimentStartTimeMillis_ =
        text.isString() ? experimentStartTimeMillisFromString(text.asString()).value_or(0) : 0;
  } else if (dictionary.contains("experimentStartTimeMillis")) {
    experimentStartTimeMillis_ = int64Of(dictionary["experimentStartTimeMillis"]);
  }
  triggerTimeoutMillis_ = int64Of(dictionary["triggerTimeoutMillis"]);
  timeToLiveMillis_ = int64Of(dictionary["timeToLiveMillis"]);

  const foundation::Value& policy = dictionary["overflowPolicy"];
  // A string is compared with the two names only, so "2" becomes 999, while the number 2 means
  // ignore-newest. A number such as 7 is kept as it is, and overflowPolicyIsValid turns it down.
  if (policy.isString()) {
    if (policy.asString() == "DISCARD_OLDEST") {
      overflowPolicy_ = ABTExperimentPayloadExperimentOverflowPolicyDiscardOldest;
    } else if (policy.asString() == "IGNORE_NEWEST") {
      overflowPolicy_ = ABTExperimentPayloadExperimentOverflowPolicyIgnoreNewest;
    } else {
      overflowPolicy_ = ABTExperimentPayloadExperimentOverflowPolicyUnrecognizedValue;
    }
  } else {
    overflowPolicy_ = static_cast<int32_t>(int64Of(policy));
  }

  const foundation::Value& ongoing = dictionary["ongoingExperiments"];
  if (ongoing.isArray()) {
    for (const foundation::Value& element : ongoing.asArray()) {
      if (std::optional<std::string> id = stringOf(element, "experimentId")) ongoingExperiments_.emplace_back(*id);
    }
  }
}

bool ABTExperimentPayload::overflowPolicyIsValid() const {
  return overflowPolicy_ == ABTExperimentPayloadExperimentOverflowPolicyDiscardOldest ||
         overflowPolicy_ == ABTExperimentPayloadExperimentOverflowPolicyIgnoreNewest;
}

// "_my_set" is kept; "my_set", an empty name and nullopt give the default. The default in this and
// the four setters below equals the field's initial value, so nullopt undoes an earlier change.
void RUDLifecycleEvents::setSetExperimentEventName(const std::optional<std::string>& name) {
  setLifecycleName(setExperimentEventName_, name, "_exp_set");
}
void RUDLifecycleEvents::setActivateExperimentEventName(const std::optional<std::string>& name) {
  setLifecycleName(activateExperimentEventName_, name, "_exp_activate");
}
void RUDLifecycleEvents::setClearExperimentEventName(const std::optional<std::string>& name) {
  setLifecycleName(clearExperimentEventName_, name, "_exp_clear");
}
void RUDLifecycleEvents::setTimeoutExperimentEventName(const std::optional<std::string>& name) {
  setLifecycleName(timeoutExperimentEventName_, name, "_exp_timeout");
}
void RUDLifecycleEvents::setExpireExperimentEventName(const std::optional<std::string>& name) {
  setLifecycleName(expireExperimentEventName_, name, "_exp_expire");
}

}  // namespace tessera
