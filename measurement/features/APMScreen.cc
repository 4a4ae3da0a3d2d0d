#include "measurement/features/APMScreen.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"

namespace tessera {
namespace {

foundation::Value::Dictionary parameters(const std::shared_ptr<APMScreen>& screen, bool previous) {
  foundation::Value::Dictionary result;
  if (!screen) return result;
  result.emplace(previous ? "_pi" : "_si", foundation::Value(screen->instanceID()));
  const auto& className = screen->className();
  if (!className || className->empty()) {
    if (!previous) APMProcessMonitor()->log(3, 31014, "Screen class name is empty");
  } else if (!screen->hasValidClassName()) {
    if (!previous) {
      APMProcessMonitor()->log(3, 31015, "Screen class name is invalid. Error code", screen->classNameFailure());
    }
    return result;
  } else {
    result.emplace(previous ? "_pc" : "_sc", foundation::Value(*className));
  }
  if (screen->hasValidName()) result.emplace(previous ? "_pn" : "_sn", foundation::Value(*screen->name()));
  return result;
}

}  // namespace

APMScreen::APMScreen(std::optional<std::string> name, std::optional<std::string> className, int64_t instanceID)
    : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {
  APMDataTypeValidator::Code code{};
  nameValid_ = name_ && APMDataTypeValidator::isValidScreenParameterValue(*name_, &code);
  code = {};
  classNameValid_ = className_ && APMDataTypeValidator::isValidScreenParameterValue(*className_, &code);
  if (!classNameValid_) classNameFailure_ = static_cast<int64_t>(code);
}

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
