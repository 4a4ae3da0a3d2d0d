// Builders of the audience definitions the audience tests store and
// evaluate: number, string and value filters, event and property filters,
// and whole audiences, each as the measurement service would send them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "platform/foundation/Value.h"

namespace tessera::test {

using namespace tessera::measurement;

// Writes the type in slot 0 and the value and the two bounds as strings in slots 2 to 4. An empty
// argument leaves its slot unset instead of storing an empty string, so numberFilter(1, "5") sets
// slots 0 and 2 only. The type is written even when it is 0.
inline std::unique_ptr<APMPBNumberFilter> numberFilter(int32_t type, const std::string& value,
                                                       const std::string& minimum = "",
                                                       const std::string& maximum = "") {
  auto filter = APMPBNumberFilter::createWithMessageInfo(nullptr);
  NANOSetInt32(filter.get(), 0, type);
  if (!value.empty()) NANOSetString(filter.get(), 2, foundation::Value(value));
  if (!minimum.empty()) NANOSetString(filter.get(), 3, foundation::Value(minimum));
  if (!maximum.empty()) NANOSetString(filter.get(), 4, foundation::Value(maximum));
  return filter;
}

// An empty expression and a false caseSensitive leave their slots unset, so a test can build a
// filter that lacks them. The list is written to slot 3 even when it is empty.
inline std::unique_ptr<APMPBStringFilter> stringFilter(int32_t type, const std::string& expression,
                                                       bool caseSensitive = false,
                                                       const std::vector<std::string>& list = {}) {
  auto filter = APMPBStringFilter::createWithMessageInfo(nullptr);
  NANOSetInt32(filter.get(), 0, type);
  if (!expression.empty()) NANOSetString(filter.get(), 1, foundation::Value(expression));
  if (caseSensitive) NANOSetBool(filter.get(), 2, true);
  foundation::Value::Array items;
  for (const std::string& item : list) items.push_back(foundation::Value(item));
  NANOSetArray(filter.get(), 3, foundation::Value(std::move(items)));
  return filter;
}

// A value filter over a number or a string filter (either may be null),
// for the parameter parameterName when one is given.
inline std::unique_ptr<APMPBFilter> valueFilter(const NANOMessageBase* number, const NANOMessageBase* string,
                                                const std::string& parameterName = "", bool complement = false) {
  auto filter = APMPBFilter::createWithMessageInfo(nullptr);
  // The slots run string then number, the parameters number then string. Both are NANOMessageBase
  // pointers, so the compiler doesn't notice when a caller swaps them.
  if (string) NANOSetMessage(filter.get(), 0, string);
  if (number) NANOSetMessage(filter.get(), 1, number);
  if (complement) NANOSetBool(filter.get(), 2, true);
  if (!parameterName.empty()) NANOSetString(filter.get(), 3, foundation::Value(parameterName));
  return filter;
}

// Shared by event and property filters, which keep the three flags in different slots: 5 to 7 in
// an event filter, 3 to 5 in a property filter. A false flag is left unset, not written as false.
struct FilterFlags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

// An ID of nullopt leaves slot 0 unset, which is not the same as 0: that is written. An empty
// event name and a null count are left out in the same way.
inline std::unique_ptr<APMPBEventFilter> eventFilter(std::optional<int32_t> filterID, const std::string& eventName,
                                                     const std::vector<const APMPBFilter*>& parameters = {},
                                                     const APMPBNumberFilter* count = nullptr,
                                                     FilterFlags flags = {}) {
  auto filter = APMPBEventFilter::createWithMessageInfo(nullptr);
  if (filterID) NANOSetInt32(filter.get(), 0, *filterID);
  if (!eventName.empty()) NANOSetString(filter.get(), 1, foundation::Value(eventName));
  // A vector of APMPBFilter pointers doesn't convert to one of base pointers, so the pointers are
  // copied into the type NANOSetArray takes.
  std::vector<const NANOMessageBase*> items(parameters.begin(), parameters.end());
  NANOSetArray(filter.get(), 2, items);
  if (count) NANOSetMessage(filter.get(), 4, count);
  if (flags.dynamic) NANOSetBool(filter.get(), 5, true);
  if (flags.sequence) NANOSetBool(filter.get(), 6, true);
  if (flags.sessionScoped) NANOSetBool(filter.get(), 7, true);
  return filter;
}

// Takes one value filter where an event filter takes a list, and stores it as a single message in
// slot 2. A null filter, a missing ID and an empty name each leave their slot unset.
inline std::unique_ptr<APMPBPropertyFilter> propertyFilter(std::optional<int32_t> filterID,
                                                           const std::string& propertyName,
                                                           const APMPBFilter* filter, FilterFlags flags = {}) {
  auto property = APMPBPropertyFilter::createWithMessageInfo(nullptr);
  if (filterID) NANOSetInt32(property.get(), 0, *filterID);
  if (!propertyName.empty()) NANOSetString(property.get(), 1, foundation::Value(propertyName));
  if (filter) NANOSetMessage(property.get(), 2, filter);
  if (flags.dynamic) NANOSetBool(property.get(), 3, true);
  if (flags.sequence) NANOSetBool(property.get(), 4, true);
  if (flags.sessionScoped) NANOSetBool(property.get(), 5, true);
  return property;
}

// Events come first in the parameters but go to slot 2, properties to slot 1. Both lists are
// written even when empty: audience(7, {a, b}) sets ID 7, an empty property list and two events.
inline std::unique_ptr<APMPBAudience> audience(std::optional<int32_t> audienceID,
                                               const std::vector<const APMPBEventFilter*>& events,
                                               const std::vector<const APMPBPropertyFilter*>& properties = {}) {
  auto result = APMPBAudience::createWithMessageInfo(nullptr);
  if (audienceID) NANOSetInt32(result.get(), 0, *audienceID);
  NANOSetArray(result.get(), 1, std::vector<const NANOMessageBase*>(properties.begin(), properties.end()));
  NANOSetArray(result.get(), 2, std::vector<const NANOMessageBase*>(events.begin(), events.end()));
  return result;
}

}  // namespace tessera::test
