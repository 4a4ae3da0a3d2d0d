// APMValue: the measurement engine's tagged parameter and property value: a
// double, a signed 64-bit integer, a string, or an array of item
// dictionaries (kept as foundation::Values: name -> string or number, or
// anything before sanitising has cleaned the items).
//
// Immutable once made; copies share the value. Safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/foundation/Value.h"

namespace tessera {

class APMValue {
 public:
  enum ValueType : int64_t { kDouble = 0, kInt64 = 1, kString = 2, kArray = 3 };

  explicit APMValue(double value) : value_(value) {}
  explicit APMValue(int64_t value) : value_(value) {}
  explicit APMValue(std::string value) : value_(std::move(value)) {}
  // The items are copied.
  explicit APMValue(foundation::Value::Array items)
      : value_(std::make_shared<const foundation::Value::Array>(std::move(items))) {}

  // A value from a raw object: a string, or a number (doubles as doubles,
  // booleans and integers as integers), or an array when allowArray. Any
  // other object (or null) logs 35000/35001 and gives nullopt.
  static std::optional<APMValue> valueFromObject(const foundation::Value& object, bool allowArray = false);

  ValueType valueType() const { return static_cast<ValueType>(value_.index()); }
  bool isDouble() const { return valueType() == kDouble; }
  bool isInt64() const { return valueType() == kInt64; }
  bool isString() const { return valueType() == kString; }
  bool isArray() const { return valueType() == kArray; }
  // 0 / 0.0 / nullptr when the value is of another type.
  double doubleValue() const { return isDouble() ? std::get<double>(value_) : 0.0; }
  int64_t int64Value() const { return isInt64() ? std::get<int64_t>(value_) : 0; }
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
  const foundation::Value::Array* arrayValue() const {
    return isArray() ? std::get<std::shared_ptr<const foundation::Value::Array>>(value_).get() : nullptr;
  }
  // The value as a plain foundation::Value (an array as its items).
  foundation::Value object() const;
  std::string description() const { return object().description(); }

  // Equal values are of one type with equal value objects; the hash is
  // (type x 31) XOR the value object's hash (an array hashes as its item
  // count), so equal values hash alike.
  friend bool operator==(const APMValue& a, const APMValue& b);
  size_t hash() const;

 private:
  std::variant<double, int64_t, std::string, std::shared_ptr<const foundation::Value::Array>> value_;
};

// Parameters: name -> value, in name order.
using APMParameters = std::map<std::string, APMValue, std::less<>>;
// A parameter before sanitising: a raw object or a value already made.
using APMRawParameter = std::variant<foundation::Value, APMValue>;
using APMRawParameters = std::map<std::string, APMRawParameter, std::less<>>;

// Plain objects as raw parameters, and parameters as plain objects.
APMRawParameters APMRawParametersFromDictionary(const foundation::Value::Dictionary& parameters);
foundation::Value::Dictionary APMPlainParameters(const APMParameters& parameters);

}  // namespace tessera

template <>
struct std::hash<tessera::APMValue> {
  size_t operator()(const tessera::APMValue& value) const noexcept { return value.hash(); }
};
