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

}  // namespace tessera
