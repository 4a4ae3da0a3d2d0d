/*
 * Cleans parameter dictionaries and writes the problems found into them as error entries.
 * APMSanitizedParameters drives the work: for each parameter it checks the name, converts and
 * checks the value, sends raw arrays through APMSanitizedArrayParameter, and finally trims the
 * public names. Array items come back into APMSanitizedParameters as dictionaries of their own, so
 * the two functions call each other. The error helpers share one rule: once a dictionary holds an
 * error code, later problems do not replace it. The closing functions count, trim and pick entries
 * from finished dictionaries.
 */
#include "measurement/store/APMSanitizedParameters.h"

#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMTunables.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMText.h"

namespace tessera {

using foundation::Value;

namespace {

// Limits count code points, not bytes; the "..." that shortening appends comes on top, so a
// shortened name is 43 code points long.
constexpr size_t kNameMaxLength = 40;
constexpr size_t kValueMaxLength = 256;

foundation::Value::Dictionary plain(const APMParameters& parameters) {
  foundation::Value::Dictionary dictionary;
  for (const auto& [name, value] : parameters) dictionary[name] = value.object();
  return dictionary;
}

}  // namespace

// Length is counted in code points and the cut made at a byte offset: with maxLength 2, "aéb"
// stops after 1 + 2 bytes and gives "aé...".
std::string APMShortenedText(std::string_view text, size_t maxLength) {
  if (apm_UTF32Length(text) <= maxLength) return std::string(text);
  // Walk whole UTF-8 sequences so a character is never cut in half.
  size_t offset = 0;
  for (size_t points = 0; points < maxLength && offset < text.size(); ++points) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    // The lead byte tells the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
    // three. A stray byte counts as one, so the walk still advances on malformed text.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    offset = std::min(text.size(), offset + length);
  }
  return std::string(text.substr(0, offset)) + "...";
}

void APMAddErrorValueParameters(APMParameters& parameters, const std::optional<Value>& value, size_t maxLength,
                                const Value* lengthSource) {
  if (parameters.contains("_ev") || parameters.contains("_el")) return;
  std::string text;
  if (!value) {
    text = "(nil)";
  } else if (value->isString()) {
    text = APMShortenedText(value->asString(), maxLength);
  } else {
    text = Value::typeName(value->type());
  }
  parameters.insert_or_assign("_ev", APMValue(std::move(text)));
  if (lengthSource) {
    int64_t length = 0;
    if (lengthSource->isString()) length = static_cast<int64_t>(apm_UTF32Length(lengthSource->asString()));
    if (lengthSource->isArray()) length = static_cast<int64_t>(lengthSource->size());
    parameters.insert_or_assign("_el", APMValue(length));
  }
}

// Any of the three names blocks the whole record, so the code, text and length written here stem
// from one problem.
void APMSetFirstErrorParameters(APMParameters& parameters, int64_t code, const std::optional<Value>& value,
                                size_t maxLength, const Value* lengthSource) {
  if (parameters.contains("_ev") || parameters.contains("_el") || parameters.contains("_err")) return;
  parameters.insert_or_assign("_err", APMValue(code));
  APMAddErrorValueParameters(parameters, value, maxLength, lengthSource);
}

void APMSetErrorCodeIfAbsent(APMParameters& parameters, int64_t code) {
  if (!parameters.contains("_err")) parameters.insert_or_assign("_err", APMValue(code));
}

// Only the not-allowed case names the event as the offending text; the others name the parameter.
// A code of none falls to the default and records nothing.
void APMRecordArrayParameterError(APMParameters& parameters, int64_t arrayFailureCode, std::string_view paramName,
                                  std::string_view eventName) {
  switch (arrayFailureCode) {
    case APMValidationFailureArrayNotAllowed:
      return APMSetFirstErrorParameters(parameters, kAPMInvalidArrayParamEventName, Value(eventName), kNameMaxLength,
                                        nullptr);
    case APMValidationFailureInvalidArrayName:
      return APMSetFirstErrorParameters(parameters, kAPMInvalidArrayParamName, Value(paramName), kNameMaxLength,
                                        nullptr);
    case APMValidationFailureTooManyArrayItems:
      return APMSetFirstErrorParameters(parameters, kAPMTooManyExtraParamEvents, Value(paramName), kNameMaxLength,
                                        nullptr);
    case APMValidationFailureNestedArray:
      return APMSetFirstErrorParameters(parameters, kAPMInvalidArrayParamNesting, Value(paramName), kNameMaxLength,
                                        nullptr);
    default:
      return;
  }
}

Value::Dictionary APMErrorEventParameters(int64_t code, const std::optional<Value>& value, size_t maxLength,
                                          const Value* lengthSource) {
  if (code == 0) return {};
  APMParameters parameters{{"_err", APMValue(code)}};
  // The length is recorded where it explains the failure: text over maxLength, or one of two codes
  // that report a bad value. With maxLength 40, a 45-character name gets "_el" 45, while a
  // 12-character one gets none under another code.
  const bool lengthMatters = lengthSource && ((lengthSource->isString() &&
                                               apm_UTF32Length(lengthSource->asString()) > maxLength) ||
                                              code == kAPMInvalidParameterValue ||
                                              code == kAPMUserPropertyValueTooLong);
  APMAddErrorValueParameters(parameters, value, maxLength, lengthMatters ? lengthSource : nullptr);
  return plain(parameters);
}

bool APMValidateParameterName(std::string_view name, bool isPublic, APMParameters& changes) {
  APMValidationFailureCode code = APMValidationFailureNone;
  // For public names the public check runs first; if it fails, the internal one is skipped and
  // code keeps the public reason.
  bool valid = !isPublic || APMDataTypeValidator::isValidPublicEventParameterName(name, &code);
  valid = valid && APMDataTypeValidator::isValidInternalEventParameterName(name, &code);
  if (!valid && code != APMValidationFailureNone && !changes.contains("_err")) {
    const Value text(name);
    const bool longer = apm_UTF32Length(name) > kNameMaxLength;
    // A 45-character name is recorded as its first 40 characters plus "...", with "_el" 45; a name
    // within the limit gets no "_el".
    APMSetFirstErrorParameters(changes,
                               code == APMValidationFailureReserved ? kAPMParameterNameIsReserved
                                                                    : kAPMInvalidParameterName,
                               text, kNameMaxLength, longer ? &text : nullptr);
  }
  return valid;
}

// Answers nullopt when the array itself is refused, otherwise the surviving items, which may be
// none. isNested tells the validator that the array sits inside an item of another array.
std::optional<APMValue> APMSanitizedArrayParameter(const Value::Array& array, std::string_view paramName,
                                                   std::string_view eventName, APMParameters& changes, bool isNested,
                                                   bool isPublic, APMValidationFailureCode* failureCode) {
  APMValidationFailureCode code = APMValidationFailureNone;
  const bool valid = APMDataTypeValidator::isValidArrayParamForEvent(
      eventName, paramName, static_cast<int64_t>(array.size()), isNested, &code);
  if (failureCode) *failureCode = code;
  // Too many items is the one failure that keeps the array: it is cut to the first kMaxArrayItems,
  // and the code still reaches the caller through failureCode to be recorded.
  if (!valid && code != APMValidationFailureTooManyArrayItems) return std::nullopt;
  const size_t count = std::min<size_t>(array.size(), APMDataTypeValidator::kMaxArrayItems);
  Value::Array items;
  for (size_t i = 0; i < count; ++i) {
    const Value& item = array[i];
    if (!item.isDictionary()) {
      // The error text names the position counted from zero, as in "items[2]" for the third item,
      // and the item is left out.
      APMSetFirstErrorParameters(changes, kAPMInvalidParameterValue,
                                 Value(std::string(paramName) + "[" + std::to_string(i) + "]"), kNameMaxLength,
                                 nullptr);
      continue;
    }
    APMRawParameters raw;
    for (const auto& [name, value] : item.asDictionary()) raw.emplace(name, value);
    // An empty item yields nullopt and vanishes. Problems inside an item are recorded in that
    // item's own dictionary, not in changes.
    if (std::optional<APMParameters> cleaned = APMSanitizedParameters(raw, eventName, isPublic, true)) {
      items.emplace_back(plain(*cleaned));
    }
  }
  return APMValue(std::move(items));
}

std::optional<APMParameters> APMSanitizedParameters(const APMRawParameters& parameters, std::string_view eventName,
                                                    bool isPublic, bool isItem) {
  if (parameters.empty()) return std::nullopt;
  auto& monitor = *APMProcessMonitor();
  std::vector<std::string> dropped;
  APMParameters changes;
  APMParameters kept;  // values that were APMValues already
  for (const auto& [name, raw] : parameters) {
    if (!APMValidateParameterName(name, isPublic, changes)) {
      dropped.push_back(name);
      continue;
    }
    const APMValue* given = std::get_if<APMValue>(&raw);
    std::optional<APMValue> value = given ? std::optional<APMValue>(*given)
                                          : APMValue::valueFromObject(std::get<Value>(raw), true);
    // Only a raw Value can fail to convert, so std::get below finds the alternative it asks for.
    if (!value) {
      monitor.log(3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
                  Value::typeName(std::get<Value>(raw).type()));
      dropped.push_back(name);
      continue;
    }
    APMValidationFailureCode code = APMValidationFailureNone;
    bool valid = !isPublic || APMDataTypeValidator::isValidPublicEventParameterValue(&*value, &code);
    // An overlong "_ev" passed in is shortened instead of refused. A 300-character text becomes
    // 256 plus "..." with "_el" 300; one of exactly 259 ending in "..." is taken as shortened
    // before and stays.
    if (valid && name == "_ev" && value->isString()) {
      const std::string& text = *value->stringValue();
      const size_t length = apm_UTF32Length(text);
      const bool alreadyShortened = length == kValueMaxLength + 3 && text.ends_with("...");
      if (length > kValueMaxLength && !alreadyShortened) {
        const Value lengthSource(text);
        if (!changes.contains("_ev") && !changes.contains("_el")) {
          changes.insert_or_assign("_el", APMValue(static_cast<int64_t>(length)));
        }
        value = APMValue(APMShortenedText(text, kValueMaxLength));
      }
    } else if (valid && name != "_ev") {
      valid = APMDataTypeValidator::isValidInternalEventParameterValue(&*value, &code);
      // Arrays that arrived as APMValues are not cleaned again. isItem is passed as isNested,
      // which is how an array inside an item is recognised.
      if (valid && value->isArray() && !given) {
        APMValidationFailureCode arrayCode = APMValidationFailureNone;
        std::optional<APMValue> cleaned =
            APMSanitizedArrayParameter(*value->arrayValue(), name, eventName, changes, isItem, isPublic, &arrayCode);
        // Recorded even when a cleaned array came back, since a shortened array is kept but still
        // reported.
        if (arrayCode != APMValidationFailureNone) APMRecordArrayParameterError(changes, arrayCode, name, eventName);
        valid = cleaned.has_value();
        if (cleaned) value = std::move(cleaned);
      }
    }
    if (!valid) {
      // Only an overlong value is recorded here, with the parameter's name as "_ev" and the
      // value's length as "_el"; array failures were recorded above.
      if (code == APMValidationFailureTooLong) {
        const Value text = value->isString() ? Value(*value->stringValue()) : Value();
        APMSetFirstErrorParameters(changes, kAPMInvalidParameterValue, Value(name), kNameMaxLength,
                                   value->isString() ? &text : nullptr);
      }
      dropped.push_back(name);
      continue;
    }
    if (given) {
      kept.insert_or_assign(name, *value);
    } else {
      changes.insert_or_assign(name, *value);
    }
  }
  APMParameters result;
  if (dropped.size() == parameters.size()) {
    result = std::move(changes);
  } else {
    result = std::move(kept);
    // Changes overwrite, so a new "_err" replaces one that came in among the kept values.
    for (auto& [name, value] : changes) result.insert_or_assign(name, std::move(value));
  }
  if (isItem) {
    // An item may hold item parameters and names starting with "_"; with limit 0 the trim removes
    // all other names, however few.
    if (APMPublicParameterCount(result, true) > 0) {
      APMTrimParametersToLimit(result, 0, true);
      APMSetErrorCodeIfAbsent(result, kAPMCustomParamsInArrayElement);
      monitor.log(0, 18016, "Item cannot contain custom parameters");
    }
  } else {
    const int64_t limit = APMCurrentTunables()->maxPublicEventParams();
    if (APMPublicParameterCount(result) > limit) {
      APMTrimParametersToLimit(result, limit);
      APMSetErrorCodeIfAbsent(result, kAPMParameterLimitReached);
      monitor.log(1, 18017, "Event cannot contain more than " + std::to_string(limit) + " parameters", limit);
    }
  }
  return result;
}

std::optional<APMParameters> APMSanitizedParametersWithoutEvent(const APMRawParameters& parameters, bool isPublic) {
  return APMSanitizedParameters(parameters, "", isPublic, false);
}

namespace {

// Public means not starting with "_"; item mode further leaves out item parameter names, so there
// it counts only custom ones.
bool counts(std::string_view name, bool itemMode) {
  return !name.empty() && name.front() != '_' && !(itemMode && APMIsItemParameterName(name));
}

}  // namespace

int64_t APMPublicParameterCount(const APMParameters& parameters, bool itemMode) {
  int64_t count = 0;
  for (const auto& [name, value] : parameters) count += counts(name, itemMode) ? 1 : 0;
  return count;
}

void APMTrimParametersToLimit(APMParameters& parameters, int64_t limit, bool itemMode) {
  int64_t count = APMPublicParameterCount(parameters, itemMode);
  // The map is in ascending name order: walk it from the last name.
  for (auto it = parameters.end(); count > limit && it != parameters.begin();) {
    --it;
    if (counts(it->first, itemMode)) {
      // The iterator that erase returns stands after the removed entry, so the next step back
      // lands on the one before it. With a, b, c and limit 1, c goes, then b.
      it = parameters.erase(it);
      --count;
    }
  }
}

bool APMHasScreenParameters(const APMParameters& parameters) {
  return parameters.contains("_si") || parameters.contains("_sc") || parameters.contains("_sn");
}

APMParameters APMExtractScreenParameters(const APMParameters& parameters) {
  APMParameters screen;
  for (const char* name : {"_sn", "_sc", "_si"}) {
    if (auto it = parameters.find(name); it != parameters.end()) screen.insert_or_assign(name, it->second);
  }
  return screen;
}

// No "value" at all counts as success. The text recorded is the name of the parameter at fault,
// "value" or "currency", not its content.
bool APMDropValueWithoutCurrency(APMParameters& parameters) {
  auto value = parameters.find("value");
  if (value == parameters.end()) return true;
  if (!APMDataTypeValidator::isValidNumericValue(&value->second, nullptr)) {
    parameters.erase(value);
    APMSetFirstErrorParameters(parameters, kAPMValueIsNotNumeric, Value("value"), kValueMaxLength, nullptr);
    return false;
  }
  auto currency = parameters.find("currency");
  if (currency == parameters.end() || !APMDataTypeValidator::isValidCurrencyCode(&currency->second, nullptr)) {
    APMProcessMonitor()->log(3, 18014,
                             "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency "
                             "code in the currency parameter.");
    parameters.erase(value);
    APMSetFirstErrorParameters(parameters, kAPMCurrencyCodeIsMissingOrInvalid, Value("currency"), kValueMaxLength,
                               nullptr);
    return false;
  }
  return true;
}

}  // namespace tessera
