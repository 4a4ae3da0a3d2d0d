// A flag of the experiment client is the flag message itself (APMPBFlag:
// slot 0 name, 1 integer, 2 string, 3 double, 4 boolean value), shared
// read-only once built. These plain functions make one from a registered
// default and read its value.
//
// Thread-safety: plain functions over immutable messages; callable from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "measurement/messages/APMPBMessages.h"
#include "platform/foundation/Value.h"

namespace tessera {

using APMEFlagPtr = std::shared_ptr<const measurement::APMPBFlag>;

// A new flag named name holding value: a string in slot 2, a floating-point
// number in slot 3, every other number (integers and booleans alike) in slot
// 1 as a 64-bit integer; slot 4 is never written. nullptr, with a monitor
// line, for an empty name (850000) or a value that is neither a number nor a
// string (850002).
APMEFlagPtr APMEFlagWithNameAndValue(std::string_view name, const foundation::Value& value);

// The first value slot set, in the order integer (slot 1), double (slot 3),
// string (slot 2), boolean (slot 4); null for a null flag or one with no
// value.
foundation::Value APMEFlagValue(const measurement::APMPBFlag* flag);
inline foundation::Value APMEFlagValue(const APMEFlagPtr& flag) { return APMEFlagValue(flag.get()); }

// The flag's name (slot 0), "" when it has none.
std::string APMEFlagName(const measurement::APMPBFlag& flag);

// A shared read-only copy of a flag message.
APMEFlagPtr APMEFlagCopy(const measurement::APMPBFlag& flag);

}  // namespace tessera
