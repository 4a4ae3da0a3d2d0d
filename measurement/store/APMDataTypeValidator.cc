/*
 * Checks names and values against length, alphabet and reserved-word rules, built up in layers.
 * isValidString judges presence and length, isValidInternalName adds the alphabet,
 * isValidPublicName adds the leading letter, and the named rules on top supply the limits and, for
 * public names, the reserved names or prefixes. Values take another path through isValidValue,
 * which passes whatever is not a string and hands strings to isValidString. A layer goes on after
 * the one below it has passed, so the first failed check decides the failure code. No state is
 * kept between calls.
 */
#include "measurement/store/APMDataTypeValidator.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMText.h"
#include "platform/foundation/CharacterSet.h"

namespace tessera {

namespace {

using Code = APMValidationFailureCode;

// The failure code is optional: callers that need just the yes or no pass null, so codes are
// written through here instead of through the bare pointer.
void set(Code* failureCode, Code code) {
  if (failureCode) *failureCode = code;
}

// These two kinds are treated differently by isValidString: log level 3 instead of 0, and no log
// line for an empty string. Screen parameter values and conditional user property values are not
// among them.
bool isValueKind(APMValidationType type) { return type == kAPMEventParameterValue || type == kAPMUserPropertyValue; }

// The next code point of UTF-8 text at *offset (U+FFFD for a broken sequence).
char32_t nextCodePoint(std::string_view text, size_t* offset) {
  // The cast keeps bytes from 0x80 up positive. Where char is signed they would otherwise be
  // negative, and the shifts and comparisons below would misjudge them.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*offset);
  // The top bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4. A stray continuation byte, or 0xF8 and above, gives 0. Callers must keep
  // *offset below text.size(), since the lead byte is read without a check.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || *offset + length > text.size()) {
    // A broken or cut-off sequence costs one byte, not its claimed length. Loops over the text
    // therefore keep moving, and the next byte is read afresh as a possible lead.
    ++*offset;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For the bytes C3 A9 that is 0xC3 & 0x1F = 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(*offset + i) & 0xC0) != 0x80) {
      ++*offset;
      return 0xFFFD;
    }
    point = (point << 6) | (byte(*offset + i) & 0x3F);
  }
  *offset += length;
  return point;
}

// U+FFFD is neither a letter nor a digit, so broken UTF-8 in a name is rejected here without a
// check of its own.
bool isNameCharacter(char32_t point) {
  return point == U'_' || foundation::isLetterCharacter(point) || foundation::isDecimalDigitCharacter(point);
}

}  // namespace

// A label's position is its enum number, so the array must keep the order of APMValidationType and
// grow with it, together with the bound of 10 below.
std::string APMValidationLabel(int64_t type) {
  static const char* const kLabels[] = {"Event name",
                                        "Event origin",
                                        "Event parameter name",
                                        "Event parameter value",
                                        "User property name",
                                        "User property value",
                                        "Screen parameter value",
                                        "Conditional user property origin",
                                        "Conditional user property name",
                                        "Conditional user property value"};
  return type >= 0 && type < 10 ? kLabels[type] : "Object";
}

// The first check to fail sets the code. Empty text with a minimum of 1 or more counts as Missing,
// so TooShort arises for minimums of 2 and up. With a minimum of 0 an empty string passes.
bool APMDataTypeValidator::isValidString(std::optional<std::string_view> string, int64_t minLength, int64_t maxLength,
                                         APMValidationType type, Code* failureCode) {
  set(failureCode, APMValidationFailureNone);
  const std::string label = APMValidationLabel(type);
  const int64_t level = isValueKind(type) ? 3 : 0;
  auto& monitor = *APMProcessMonitor();
  if (!string) {
    set(failureCode, APMValidationFailureMissing);
    monitor.log(level, 13001, label + " is required and can't be nil");
    return false;
  }
  if (string->empty() && minLength > 0) {
    set(failureCode, APMValidationFailureMissing);
    // An empty value is turned away with a code but no log line, while an empty name is logged.
    if (!isValueKind(type)) monitor.log(level, 13001, label + " is required and can't be empty");
    return false;
  }
  // The length is in code points, not bytes, and both limits are inclusive: with a maximum of 40,
  // a name of 40 passes and one of 41 fails.
  const auto length = static_cast<int64_t>(apm_UTF32Length(*string));
  if (length > maxLength) {
    set(failureCode, APMValidationFailureTooLong);
    monitor.log(level, 13000, label + " is too long. The maximum supported length is " + std::to_string(maxLength),
                std::string(*string));
    return false;
  }
  if (length < minLength) {
    set(failureCode, APMValidationFailureTooShort);
    monitor.log(level, 13000, label + " is too short. The minimum supported length is " + std::to_string(minLength),
                std::string(*string));
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalName(std::optional<std::string_view> name, int64_t maxLength,
                                               APMValidationType type, Code* failureCode) {
  // The minimum of 1 rules out both nullopt and empty text. The dereferences below and the
  // first-character check in isValidPublicName depend on that.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  // The loop head has no increment because nextCodePoint moves the offset itself.
  for (size_t offset = 0; offset < name->size();) {
    if (!isNameCharacter(nextCodePoint(*name, &offset))) {
      set(failureCode, APMValidationFailureInvalidCharacters);
      APMProcessMonitor()->log(0, 13002, APMValidationLabel(type) + " must contain only letters, numbers, or underscores",
                               std::string(*name));
      return false;
    }
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(std::optional<std::string_view> name, int64_t maxLength,
                                             APMValidationType type, Code* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  size_t offset = 0;
  // All characters have passed by now, so this excludes a leading digit or underscore: "_exp" and
  // "1st" are valid internal names but not public ones. The code is the same as for a bad
  // character; the log number tells the two apart.
  if (!foundation::isLetterCharacter(nextCodePoint(*name, &offset))) {
    set(failureCode, APMValidationFailureInvalidCharacters);
    APMProcessMonitor()->log(0, 13003, APMValidationLabel(type) + " must start with a letter", std::string(*name));
    return false;
  }
  return true;
}

namespace {

// A null value is logged at level 3 whatever its kind, unlike in isValidString, where the kind
// decides the level.
bool checkValueObject(const APMValue* value, APMValidationType type, Code* failureCode) {
  if (value) return true;
  set(failureCode, APMValidationFailureMissing);
  APMProcessMonitor()->log(3, 13004, APMValidationLabel(type) + " cannot be nil");
  return false;
}

}  // namespace

bool APMDataTypeValidator::isValidValue(const APMValue* value, int64_t minLength, int64_t maxLength,
                                        APMValidationType type, Code* failureCode) {
  set(failureCode, APMValidationFailureNone);
  // The null check has to come before the value is asked for its type. A string then takes its
  // result, code and log line from isValidString.
  if (!checkValueObject(value, type, failureCode)) return false;
  if (!value->isString()) return true;  // numbers and arrays have no length
  return isValidString(*value->stringValue(), minLength, maxLength, type, failureCode);
}

// The match is case-sensitive and includes the underscore: "ga_test" is reserved, "gallery" and
// "GA_test" are not.
bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  return name.starts_with("vevivide_") || name.starts_with("revavi_") || name.starts_with("ga_");
}

bool APMDataTypeValidator::isValidPublicEventName(std::string_view name, Code* failureCode) {
  if (!isValidPublicName(name, 40, kAPMEventName, failureCode)) return false;
  // Accepted ahead of the reserved lookup, so this name passes whether or not APMEventNameMap
  // holds it.
  if (name == "screen_view") return true;
  // Ad event names are an exception to the reserved list: a name found in both maps goes on to the
  // prefix check.
  if (APMEventNameMap().contains(name) && !APMAdEventNameMap().contains(name)) {
    set(failureCode, APMValidationFailureReserved);
    APMProcessMonitor()->log(0, 13006, "Event name is reserved. Ignoring event", std::string(name));
    return false;
  }
  if (hasReservedPrefixes(name)) {
    set(failureCode, APMValidationFailureReserved);
    APMProcessMonitor()->log(0, 13007, "Event name uses reserved prefix. Ignoring event", std::string(name));
    return false;
  }
  return true;
}

// Parameter names are held against the reserved prefixes but not against a map of reserved names,
// unlike event and user property names.
bool APMDataTypeValidator::isValidPublicEventParameterName(std::string_view name, Code* failureCode) {
  if (!isValidPublicName(name, 40, kAPMEventParameterName, failureCode)) return false;
  if (hasReservedPrefixes(name)) {
    set(failureCode, APMValidationFailureReserved);
    APMProcessMonitor()->log(0, 13008, "Parameter name uses reserved prefix. Ignoring parameter",
                             std::string(name));
    return false;
  }
  return true;
}

// The minimum of 0 lets an empty string through as a parameter value; user property values need at
// least one code point.
bool APMDataTypeValidator::isValidPublicEventParameterValue(const APMValue* value, Code* failureCode) {
  return isValidValue(value, 0, 100, kAPMEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(std::string_view origin, Code* failureCode) {
  return isValidInternalName(origin, 32, kAPMEventOrigin, failureCode);
}

bool APMDataTypeValidator::isValidForwardedEventOrigin(std::string_view origin, Code* failureCode) {
  set(failureCode, APMValidationFailureNone);
  // An empty origin or a missing suffix sets a code without a log line. Faults in the rest of the
  // origin are logged by the name check at the end.
  if (origin.empty()) {
    set(failureCode, APMValidationFailureMissing);
    return false;
  }
  static constexpr std::string_view kSuffix = "+ziv";
  if (!origin.ends_with(kSuffix)) {
    set(failureCode, APMValidationFailureNotForwarded);
    return false;
  }
  // The suffix has to come off first because "+" is not a name character. "app+ziv" is checked as
  // "app", while "+ziv" alone leaves an empty name and ends as Missing. The limit of 32 applies to
  // what is left, so a whole origin may have 36 code points.
  return isValidInternalEventOrigin(origin.substr(0, origin.size() - kSuffix.size()), failureCode);
}

bool APMDataTypeValidator::isValidInternalEventName(std::string_view name, Code* failureCode) {
  return isValidInternalName(name, 40, kAPMEventName, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterName(std::string_view name, Code* failureCode) {
  return isValidInternalName(name, 40, kAPMEventParameterName, failureCode);
}

// The limit is 256 against 100 in the public rule. The kind is the same, so label and log level do
// not tell which rule rejected a value.
bool APMDataTypeValidator::isValidInternalEventParameterValue(const APMValue* value, Code* failureCode) {
  return isValidValue(value, 0, 256, kAPMEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeName(std::string_view name, Code* failureCode) {
  if (!isValidPublicName(name, 24, kAPMUserPropertyName, failureCode)) return false;
  // A reserved name and a reserved prefix give the same code; the log number tells them apart.
  if (APMUserPropertyNameMap().contains(name)) {
    set(failureCode, APMValidationFailureReserved);
    APMProcessMonitor()->log(0, 13009, "User property name is reserved. Ignoring user property",
                             std::string(name));
    return false;
  }
  if (hasReservedPrefixes(name)) {
    set(failureCode, APMValidationFailureReserved);
    APMProcessMonitor()->log(0, 13010, "User property name uses reserved prefix. Ignoring user property",
                             std::string(name));
    return false;
  }
  return true;
}

// An empty string fails with Missing and no log line, because isValidString keeps quiet about
// empty values of this kind.
bool APMDataTypeValidator::isValidPublicUserAttributeValue(const APMValue* value, Code* failureCode) {
  return isValidValue(value, 1, 36, kAPMUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(std::string_view name, Code* failureCode) {
  return isValidInternalName(name, 24, kAPMUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeValue(const APMValue* value, std::string_view name,
                                                             Code* failureCode) {
  // The longer limit depends on the exact name "_id". The name itself is not validated here; that
  // is the job of isValidInternalUserAttributeName.
  return isValidValue(value, 1, name == "_id" ? 256 : 36, kAPMUserPropertyValue, failureCode);
}

// Takes text instead of an APMValue, so an absent value arrives as nullopt and is logged at level
// 0.
bool APMDataTypeValidator::isValidScreenParameterValue(std::optional<std::string_view> value, Code* failureCode) {
  return isValidString(value, 1, 100, kAPMScreenParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(std::string_view origin, Code* failureCode) {
  return isValidInternalName(origin, 32, kAPMConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(std::string_view name, Code* failureCode) {
  return isValidInternalName(name, 24, kAPMConditionalUserPropertyName, failureCode);
}

// The limits match those of a user property value, but isValueKind does not include this kind: an
// empty string is logged here, and text faults go out at level 0.
bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const APMValue* value, Code* failureCode) {
  return isValidValue(value, 1, 36, kAPMConditionalUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidNumericValue(const APMValue* value, Code* failureCode) {
  set(failureCode, APMValidationFailureNone);
  if (!checkValueObject(value, kAPMEventParameterValue, failureCode)) return false;
  // The stored type decides, not the content: the string "12" is rejected.
  if (value->isInt64() || value->isDouble()) return true;
  set(failureCode, APMValidationFailureNotNumeric);
  APMProcessMonitor()->log(3, 13011,
                           APMValidationLabel(kAPMEventParameterValue) +
                                     " must be specified with a numeric type. value",
                                 value->description());
  return false;
}

bool APMDataTypeValidator::isValidCurrencyCode(const APMValue* value, Code* failureCode) {
  set(failureCode, APMValidationFailureNone);
  if (!checkValueObject(value, kAPMEventParameterValue, failureCode)) return false;
  // Starts out false so that a value that is not a string falls through to the rejection below.
  bool valid = false;
  if (const std::string* text = value->stringValue()) {
    // Three UTF-16 units, all letters: three letters of the Basic
    // Multilingual Plane.
    size_t offset = 0;
    int letters = 0;
    valid = true;
    // This tests the form, not the list of existing codes, so "usd" and "XYZ" pass. "US" fails
    // with 2 letters, "EURO" with 4, "US1" at its digit and an empty string with 0.
    while (offset < text->size() && valid) {
      const char32_t point = nextCodePoint(*text, &offset);
      valid = point <= 0xFFFF && foundation::isLetterCharacter(point);
      ++letters;
    }
    valid = valid && letters == 3;
  }
  if (valid) return true;
  set(failureCode, APMValidationFailureInvalidCurrency);
  APMProcessMonitor()->log(3, 13012,
                           APMValidationLabel(kAPMEventParameterValue) +
                                     " must contain a 3-letter ISO_4217 currency code. value",
                                 value->description());
  return false;
}

// The checks stop at the first failure, so one code is reported: a nested array of 300 items gets
// NestedArray, not TooManyArrayItems.
bool APMDataTypeValidator::isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName,
                                                     int64_t arrayCount, bool isNestedArrayParam, Code* failureCode) {
  set(failureCode, APMValidationFailureNone);
  auto& monitor = *APMProcessMonitor();
  if (isNestedArrayParam) {
    set(failureCode, APMValidationFailureNestedArray);
    monitor.log(0, 13013, "Nested array parameters are not allowed. Name", std::string(paramName));
    return false;
  }
  if (!APMIsEcommerceEventName(eventName)) {
    set(failureCode, APMValidationFailureArrayNotAllowed);
    monitor.log(0, 13013, "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
                std::string(eventName));
    return false;
  }
  if (paramName != "items") {
    set(failureCode, APMValidationFailureInvalidArrayName);
    monitor.log(0, 13013,
                APMValidationLabel(kAPMEventParameterName) +
                    " is an invalid ecommerce items. The name of array parameters for ecommerce should be \"items\". "
                    "Invalid parameter name",
                std::string(paramName));
    return false;
  }
  // 200 items pass and 201 fail. The message spells the limit out, so it must change together with
  // kMaxArrayItems.
  if (arrayCount > kMaxArrayItems) {
    set(failureCode, APMValidationFailureTooManyArrayItems);
    monitor.log(0, 13013,
                "Array parameter has too many items. The maximum number of supported items is 200. Invalid array size",
                arrayCount);
    return false;
  }
  return true;
}

// A code left by an earlier call survives a good item, so callers looping over items should go by
// the return value.
bool APMDataTypeValidator::isValidArrayParamItem(const foundation::Value& item, Code* failureCode) {
  if (item.isDictionary()) return true;
  set(failureCode, APMValidationFailureArrayItemNotDictionary);
  APMProcessMonitor()->log(0, 13014, "Array param must be a dictionary. Parameters", item.description());
  return false;
}

}  // namespace tessera
