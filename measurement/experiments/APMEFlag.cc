/*
 * Builds and reads flag messages, which carry a name and a value in a slot chosen by type.
 * APMEFlagWithNameAndValue picks the slot from the value, and APMEFlagValue finds it again by
 * asking which slot is set.
 */
#include "measurement/experiments/APMEFlag.h"

#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"

namespace tessera {

using foundation::Value;
using measurement::APMPBFlag;

namespace {
// Field positions in the flag message, shared by writer and readers. kBool is only read here; the
// builder below does not write it.
enum FlagSlot : int32_t { kName = 0, kInteger = 1, kString = 2, kDouble = 3, kBool = 4 };
}

APMEFlagPtr APMEFlagWithNameAndValue(std::string_view name, const Value& value) {
  if (name.empty()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 850000, "Flag name must not be nil");
    return nullptr;
  }
  if (!value.isNumber() && !value.isString()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 850002, "Flag value is invalid",
                                Value::typeName(value.type()));
    return nullptr;
  }
  std::shared_ptr<APMPBFlag> flag = APMPBFlag::createWithMessageInfo(nullptr);
  if (!flag) return nullptr;
  measurement::NANOSetString(flag.get(), kName, Value(name));
  // One value slot is set per flag: "3" goes to kString, 3.5 to kDouble and 3 to kInteger.
  if (value.isString()) {
    measurement::NANOSetString(flag.get(), kString, value);
  } else if (value.isDouble()) {
    measurement::NANOSetDouble(flag.get(), kDouble, value.asDouble());
  } else {
    measurement::NANOSetInt64(flag.get(), kInteger, value.asInt64());
  }
  return flag;
}

Value APMEFlagValue(const APMPBFlag* flag) {
  if (!flag) return Value();
  // The first slot set wins, in the order integer, double, string, bool. A flag with none set
  // gives an empty Value, the same as a null flag.
  if (measurement::NANOHasField(flag, kInteger)) return Value(measurement::NANOGetInt64(flag, kInteger));
  if (measurement::NANOHasField(flag, kDouble)) return Value(measurement::NANOGetDouble(flag, kDouble));
  if (measurement::NANOHasField(flag, kString)) return measurement::NANOGetString(flag, kString);
  if (measurement::NANOHasField(flag, kBool)) return Value(measurement::NANOGetBool(flag, kBool));
  return Value();
}

std::string APMEFlagName(const APMPBFlag& flag) {
  Value name = measurement::NANOGetString(&flag, kName);
  // A missing name comes back as an empty string, which addFlag takes as "no name" and refuses.
  return name.isString() ? name.asString() : std::string();
}

APMEFlagPtr APMEFlagCopy(const APMPBFlag& flag) { return APMPBFlag::createWithMessageInfo(flag.messageInfo()); }

}  // namespace tessera
