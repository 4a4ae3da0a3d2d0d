// The measurement engine's name vocabularies: public -> internal names of
// events, parameters and user properties, the engine's error codes (the
// "_err" values) with their names, and the fixed name sets of e-commerce
// events, item parameters and purchase events. Every table is part of the
// wire vocabulary: the internal names and codes reach the service unchanged.
//
// Thread-safety: the tables are built once and never change; every function
// may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "measurement/store/APMValue.h"

namespace tessera {

using APMNameMap = std::map<std::string, std::string, std::less<>>;

const APMNameMap& APMEventNameMap();
const APMNameMap& APMAdEventNameMap();
const APMNameMap& APMEventParameterNameMap();
const APMNameMap& APMUserPropertyNameMap();
const std::map<int64_t, std::string>& APMErrorCodeNames();

// Engine error codes recorded as "_err".
enum APMEngineErrorCode : int64_t {
  kAPMNoError = 0,
  kAPMInvalidEventName = 2,
  kAPMInvalidParameterName = 3,
  kAPMInvalidParameterValue = 4,
  kAPMParameterLimitReached = 5,
  kAPMUserPropertyValueTooLong = 7,
  kAPMConversionEventLimitReached = 10,
  kAPMParameterNameIsReserved = 14,
  kAPMTooManyExtraParamEvents = 17,
  kAPMValueIsNotNumeric = 18,
  kAPMCurrencyCodeIsMissingOrInvalid = 19,
  kAPMInvalidArrayParamName = 20,
  kAPMInvalidArrayParamEventName = 21,
  kAPMInvalidArrayParamNesting = 22,
  kAPMCustomParamsInArrayElement = 23,
};

bool APMIsEcommerceEventName(std::string_view name);
bool APMIsItemParameterName(std::string_view name);
bool APMIsPurchaseEventName(std::string_view name);
// A non-empty name whose first character is not "_"; an empty name logs
// 18003 and answers false.
bool APMIsPublicName(std::string_view name);
bool APMIsNotErrorEventName(std::string_view name);

// Display forms of internal names for log lines. While the monitor is in
// debug mode and the analytics interface class "RUDAnalytics" is present, an
// internal name shows as "public (internal)", for example "first_open (_f)":
// the public name of the map that maps to it, one without the "vevivide_"
// prefix preferred. Otherwise, and for empty or public names or names the
// map does not know, the name is returned unchanged.
std::string APMNameDescription(std::string_view name, const APMNameMap& map);
std::string APMEventNameDescription(std::string_view name);
std::string APMParameterNameDescription(std::string_view name);
// As above; a name beginning with "_exp_" always shows as
// "experiment_id (_exp_...)".
std::string APMUserPropertyNameDescription(std::string_view name);
// Parameters for log lines. In debug mode one "    name = value;" line per
// parameter (names in their display form, an "_err" code with its name),
// sorted without regard to case, inside "{\n" and "}"; otherwise the
// dictionary's plain description.
std::string APMParametersDescription(const APMParameters& parameters);

}  // namespace tessera
