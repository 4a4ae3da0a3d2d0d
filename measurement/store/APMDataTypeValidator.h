// APMDataTypeValidator: every rule the measurement engine applies to the
// names and values that reach it: event names and origins, parameter names
// and values, user property names and values, screen parameters,
// conditional user properties, numbers, currency codes and "items" arrays.
// Each rule answers true or false, writes an APMValidationFailureCode into
// an optional out-parameter, and logs its rejections to the monitor with the
// kind's label. What happens to a rejected thing is the caller's business.
//
// Letters are Unicode letters (general category L: a combining mark is not
// one); name characters are letters, decimal digits and "_". Lengths count
// code points.
//
// Thread-safety: pure apart from the monitor; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMValue.h"

namespace tessera {

enum APMValidationFailureCode : int64_t {
  APMValidationFailureNone = 0,
  APMValidationFailureMissing = 1,
  APMValidationFailureTooLong = 2,
  APMValidationFailureInvalidCharacters = 3,
  APMValidationFailureReserved = 4,
  APMValidationFailureWrongType = 5,
  APMValidationFailureNotForwarded = 6,
  APMValidationFailureTooShort = 7,
  APMValidationFailureNotNumeric = 8,
  APMValidationFailureInvalidCurrency = 9,
  APMValidationFailureArrayNotAllowed = 10,
  APMValidationFailureInvalidArrayName = 11,
  APMValidationFailureTooManyArrayItems = 12,
  APMValidationFailureNestedArray = 13,
  APMValidationFailureArrayItemNotDictionary = 14,
};

// The kinds of things checked; each puts its label in front of messages.
enum APMValidationType : int64_t {
  kAPMEventName = 0,
  kAPMEventOrigin = 1,
  kAPMEventParameterName = 2,
  kAPMEventParameterValue = 3,
  kAPMUserPropertyName = 4,
  kAPMUserPropertyValue = 5,
  kAPMScreenParameterValue = 6,
  kAPMConditionalUserPropertyOrigin = 7,
  kAPMConditionalUserPropertyName = 8,
  kAPMConditionalUserPropertyValue = 9,
};

class APMDataTypeValidator {
 public:
  using Code = APMValidationFailureCode;
  static constexpr int64_t kMaxArrayItems = 200;

  // Building blocks. A missing string (nullopt) or value (nullptr) is "nil".
  static bool isValidString(std::optional<std::string_view> string, int64_t minLength, int64_t maxLength,
                            APMValidationType type, Code* failureCode);
  static bool isValidInternalName(std::optional<std::string_view> name, int64_t maxLength, APMValidationType type,
                                  Code* failureCode);
  static bool isValidPublicName(std::optional<std::string_view> name, int64_t maxLength, APMValidationType type,
                                Code* failureCode);
  static bool isValidValue(const APMValue* value, int64_t minLength, int64_t maxLength, APMValidationType type,
                           Code* failureCode);
  static bool hasReservedPrefixes(std::string_view name);

  // The engine's rules.
  static bool isValidPublicEventName(std::string_view name, Code* failureCode);
  static bool isValidPublicEventParameterName(std::string_view name, Code* failureCode);
  static bool isValidPublicEventParameterValue(const APMValue* value, Code* failureCode);
  static bool isValidInternalEventOrigin(std::string_view origin, Code* failureCode);
  static bool isValidForwardedEventOrigin(std::string_view origin, Code* failureCode);
  static bool isValidInternalEventName(std::string_view name, Code* failureCode);
  static bool isValidInternalEventParameterName(std::string_view name, Code* failureCode);
  static bool isValidInternalEventParameterValue(const APMValue* value, Code* failureCode);
  static bool isValidPublicUserAttributeName(std::string_view name, Code* failureCode);
  static bool isValidPublicUserAttributeValue(const APMValue* value, Code* failureCode);
  static bool isValidInternalUserAttributeName(std::string_view name, Code* failureCode);
  static bool isValidInternalUserAttributeValue(const APMValue* value, std::string_view name, Code* failureCode);
  static bool isValidScreenParameterValue(std::optional<std::string_view> value, Code* failureCode);
  static bool isValidConditionalUserPropertyOrigin(std::string_view origin, Code* failureCode);
  static bool isValidConditionalUserPropertyName(std::string_view name, Code* failureCode);
  static bool isValidConditionalUserPropertyValue(const APMValue* value, Code* failureCode);
  static bool isValidNumericValue(const APMValue* value, Code* failureCode);
  static bool isValidCurrencyCode(const APMValue* value, Code* failureCode);
  static bool isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName, int64_t arrayCount,
                                        bool isNestedArrayParam, Code* failureCode);
  // Leaves *failureCode alone when the item is a dictionary.
  static bool isValidArrayParamItem(const foundation::Value& item, Code* failureCode);
};

// The label of a kind ("Object" for any other).
std::string APMValidationLabel(int64_t type);

}  // namespace tessera
