// The slots (see NANOAccessors.h) of the message fields that more than one
// part of the engine reads or writes, named once so that the parts agree.
// Each slot is the field's 0-based position in its message's declaration
// in APMPBMessages.cc.
#pragma once

#include <cstdint>

namespace tessera::measurement {

// Event.
inline constexpr int32_t kEventParams = 0, kEventName = 1, kEventTimestamp = 2, kEventPreviousTimestamp = 3;
// EventParam.
inline constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4, kParamItems = 5;
// UserAttribute.
inline constexpr int32_t kAttributeTimestamp = 0, kAttributeName = 1, kAttributeString = 2, kAttributeInt = 3,
                         kAttributeDouble = 5;
// MeasurementBundle.
inline constexpr int32_t kBundleEvents = 1, kBundleUserAttributes = 2, kBundleStart = 4, kBundleEnd = 5,
                         kBundlePreviousStart = 6, kBundlePreviousEnd = 7, kBundleAppID = 14, kBundleIndex = 24,
                         kBundleHealth = 25, kBundleAudiences = 28, kBundleConfigVersion = 34,
                         kBundleRetryCount = 35, kBundleExperiments = 37;
// MeasurementConfig.
inline constexpr int32_t kConfigAppIDSlot = 1;
// EventFilter.
inline constexpr int32_t kEventFilterID = 0, kEventFilterName = 1, kEventFilterParameters = 2, kEventFilterCount = 4,
                         kEventFilterDynamic = 5, kEventFilterSequence = 6, kEventFilterSessionScoped = 7;
// PropertyFilter.
inline constexpr int32_t kPropertyFilterID = 0, kPropertyFilterName = 1, kPropertyFilterFilter = 2,
                         kPropertyFilterDynamic = 3, kPropertyFilterSequence = 4, kPropertyFilterSessionScoped = 5;
// Filter.
inline constexpr int32_t kFilterString = 0, kFilterNumber = 1, kFilterComplement = 2, kFilterParameterName = 3;
// ResultData and its timestamp entries.
inline constexpr int32_t kResultStatus = 0, kResultResults = 1, kResultDynamicTimestamps = 2,
                         kResultSequenceTimestamps = 3;
inline constexpr int32_t kTimestampFilterID = 0, kTimestampValue = 1;

}  // namespace tessera::measurement
