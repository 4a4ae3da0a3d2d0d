// Parameter sanitising and the error event: every parameter dictionary that
// enters the measurement engine passes APMSanitizedParameters before it
// becomes part of an event. Names and values are validated, raw values
// turned into APMValues, "items" arrays and their items cleaned, what fails
// dropped, public parameters beyond the limit trimmed, and the first problem
// recorded in the dictionary as "_err" (engine error code), "_ev" (the
// offending text, shortened) and "_el" (its full length). Problems found
// outside a dictionary are logged as the internal event "_err".
//
// Thread-safety: functions over the dictionaries they are given; the only
// shared state read is the tunable limit and the name tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMValue.h"

namespace tessera {

// The text shortened to maxLength code points followed by "..."; a text of
// at most maxLength code points is returned unchanged. Never cuts a
// character in half.
std::string APMShortenedText(std::string_view text, size_t maxLength);

// The parameters of the error event: { "_err": code } with "_ev"/"_el" from
// value as APMLogErrorEventWithValue records them; empty for code 0.
foundation::Value::Dictionary APMErrorEventParameters(int64_t code, const std::optional<foundation::Value>& value,
                                                      size_t maxLength, const foundation::Value* lengthSource);

// Error parameters in a dictionary; the first error recorded wins.
// "_ev" = value's text shortened (nullopt "(nil)", a non-string its type
// name); with a length source "_el" = its length in code points (a string),
// its count (an array), else 0. Nothing when "_ev" or "_el" is present.
void APMAddErrorValueParameters(APMParameters& parameters, const std::optional<foundation::Value>& value,
                                size_t maxLength, const foundation::Value* lengthSource);
// Nothing when "_ev", "_el" or "_err" is present; else "_err" and the above.
void APMSetFirstErrorParameters(APMParameters& parameters, int64_t code, const std::optional<foundation::Value>& value,
                                size_t maxLength, const foundation::Value* lengthSource);
void APMSetErrorCodeIfAbsent(APMParameters& parameters, int64_t code);
// The validator's array failures (10-13) as engine errors (21, 20, 17, 22).
void APMRecordArrayParameterError(APMParameters& parameters, int64_t arrayFailureCode, std::string_view paramName,
                                  std::string_view eventName);

bool APMValidateParameterName(std::string_view name, bool isPublic, APMParameters& changes);

// Sanitised parameters; nullopt for an empty input. eventName is empty for
// parameters without an event (the defaults).
std::optional<APMParameters> APMSanitizedParameters(const APMRawParameters& parameters, std::string_view eventName,
                                                    bool isPublic, bool isItem);
std::optional<APMParameters> APMSanitizedParametersWithoutEvent(const APMRawParameters& parameters, bool isPublic);
std::optional<APMValue> APMSanitizedArrayParameter(const foundation::Value::Array& array, std::string_view paramName,
                                                   std::string_view eventName, APMParameters& changes, bool isNested,
                                                   bool isPublic, APMValidationFailureCode* failureCode);

// The number of public names (in item mode, those that are not item
// parameter names).
int64_t APMPublicParameterCount(const APMParameters& parameters, bool itemMode = false);
// Removes public names, alphabetically last first, until at most limit are
// left; names beginning with "_" are never removed.
void APMTrimParametersToLimit(APMParameters& parameters, int64_t limit, bool itemMode = false);
bool APMHasScreenParameters(const APMParameters& parameters);
APMParameters APMExtractScreenParameters(const APMParameters& parameters);
// The value/currency rule: a "value" must be numeric and come with a valid
// "currency"; else it is removed, the error recorded, and false answered.
bool APMDropValueWithoutCurrency(APMParameters& parameters);

}  // namespace tessera
