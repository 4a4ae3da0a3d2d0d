/*
 * Converts loosely typed foundation values into tagged measurement values and back, and defines
 * equality and hashing for the tagged form. The tag drives each step: it picks the accessor on the
 * way out, must match before contents are compared, and is mixed into the hash.
 */
#include "measurement/store/APMValue.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"

namespace tessera {

std::optional<APMValue> APMValue::valueFromObject(const foundation::Value& object, bool allowArray) {
  if (object.isNull()) {
    APMProcessMonitor()->log(APMLogLevel::Error, 35000, "Cannot create Value type with nil value");
    return std::nullopt;
  }
  if (object.isString()) return APMValue(object.asString());
  if (object.isDouble()) return APMValue(object.asDouble());
  // Booleans lose their kind here: object() later gives them back as integers.
  if (object.isInteger() || object.isBool()) return APMValue(object.asInt64());
  if (object.isArray() && allowArray) return APMValue(object.asArray());
  APMProcessMonitor()->log(APMLogLevel::Error, 35001,
                           "Cannot create Value type with unsupported value. The Value has to be NSNumber, "
                           "NSString or NSArray (if supported). Value",
                           object.description());
  return std::nullopt;
}

foundation::Value APMValue::object() const {
  switch (valueType()) {
    case kDouble:
      return foundation::Value(doubleValue());
    case kInt64:
      return foundation::Value(int64Value());
    case kString:
      return foundation::Value(*stringValue());
    case kArray:
      return foundation::Value(*arrayValue());
  }
  return {};
}

bool operator==(const APMValue& a, const APMValue& b) {
  if (a.valueType() != b.valueType()) return false;
  // The variant holds arrays by shared pointer, so comparing variants would compare addresses and
  // call two equal arrays made separately different.
  if (a.isArray()) return *a.arrayValue() == *b.arrayValue();
  return a.value_ == b.value_;
}

size_t APMValue::hash() const {
  size_t objectHash = 0;
  switch (valueType()) {
    case kDouble:
      objectHash = std::hash<double>{}(doubleValue());
      break;
    case kInt64:
      objectHash = std::hash<int64_t>{}(int64Value());
      break;
    case kString:
      objectHash = std::hash<std::string>{}(*stringValue());
      break;
    case kArray:
      // Cheap, and still consistent with equality: three items give (3 x 31) XOR 3 = 94 whatever
      // they hold, and operator== tells such arrays apart.
      objectHash = arrayValue()->size();
      break;
  }
  return (static_cast<size_t>(valueType()) * 31) ^ objectHash;
}

// Wraps each object untouched; valueFromObject isn't called, so nothing is rejected or logged at
// this point.
APMRawParameters APMRawParametersFromDictionary(const foundation::Value::Dictionary& parameters) {
  APMRawParameters raw;
  for (const auto& [name, value] : parameters) raw.emplace(name, value);
  return raw;
}

foundation::Value::Dictionary APMPlainParameters(const APMParameters& parameters) {
  foundation::Value::Dictionary plain;
  for (const auto& [name, value] : parameters) plain.emplace(name, value.object());
  return plain;
}

}  // namespace tessera
