#include "measurement/features/APMScreen.h"

#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"

namespace tessera {
namespace {

bool isValid(const std::optional<std::string>& value, APMDataTypeValidator::Code* code) {
  APMDataTypeValidator::Code ignored{};
  return value && APMDataTypeValidator::isValidScreenParameterValue(*value, code ? code : &ignored);
}

foundation::Value::Dictionary parameters(const std::shared_ptr<APMScreen>& screen, bool previous) {
  foundation::Value::Dictionary result;
  if (!screen) return result;
  result[previous ? "_pi" : "_si"] = foundation::Value(screen->instanceID());
  const auto& className = screen->className();
  if (!className || className->empty()) {
    if (!previous) APMMeasurement::monitor()->log(3, 31014, "Screen class name is empty");
  } else {
    APMDataTypeValidator::Code code{};
    if (!isValid(className, &code)) {
      if (!previous) {
        APMMeasurement::monitor()->log(3, 31015, "Screen class name is invalid. Error code",
                                       static_cast<int64_t>(code));
      }
      return result;
    } else {
      result[previous ? "_pc" : "_sc"] = foundation::Value(*className);
    }
  }
  if (isValid(screen->name(), nullptr)) result[previous ? "_pn" : "_sn"] = foundation::Value(*screen->name());
  return result;
}

}  // namespace

foundation::Value::Dictionary APMScreenParametersForScreen(const std::shared_ptr<APMScreen>& screen) {
  return parameters(screen, false);
}

foundation::Value::Dictionary APMPreviousScreenParametersForScreen(const std::shared_ptr<APMScreen>& screen) {
  return parameters(screen, true);
}

std::string APMScreenClassNameForClassName(const std::string& className) {
  size_t dot = className.rfind('.');
  if (dot == std::string::npos || dot + 1 == className.size()) return className;
  return className.substr(dot + 1);
}

}  // namespace tessera
