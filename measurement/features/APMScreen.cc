/*
 * Builds the event parameters that describe a screen and settles a screen's validity when it is
 * constructed. The public functions choose the current or previous key set and share one helper,
 * which reads the stored validity flags and does not validate again.
 */
#include "measurement/features/APMScreen.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"

namespace tessera {
namespace {

// Adds the screen's parameters to result, leaving a key already there as it
// is: the screen view event builds one dictionary from both screens.
void addParameters(foundation::Value::Dictionary& result, const std::shared_ptr<APMScreen>& screen, bool previous) {
  // An absent or empty class still lets the name through, but an invalid class returns early, so
  // the name is dropped with it. Only the current screen logs, so one bad class is not reported
  // again when that screen becomes the previous one.
  if (!screen) return;
  result.emplace(previous ? "_pi" : "_si", foundation::Value(screen->instanceID()));
  const auto& className = screen->className();
  if (!className || className->empty()) {
    if (!previous) APMProcessMonitor()->log(APMLogLevel::Warning, 31014, "Screen class name is empty");
  } else if (!screen->hasValidClassName()) {
    if (!previous) {
      APMProcessMonitor()->log(APMLogLevel::Warning, 31015, "Screen class name is invalid. Error code",
                               screen->classNameFailure());
    }
    return;
  } else {
    result.emplace(previous ? "_pc" : "_sc", foundation::Value(*className));
  }
  if (screen->hasValidName()) result.emplace(previous ? "_pn" : "_sn", foundation::Value(*screen->name()));
}

}  // namespace

APMScreen::APMScreen(std::optional<std::string> name, std::optional<std::string> className, int64_t instanceID)
    : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {
  // The code is reset between the two checks so that a failure of the name cannot show up as the
  // class's. An absent class skips the validator and leaves the failure at 0.
  APMDataTypeValidator::Code code{};
  nameValid_ = name_ && APMDataTypeValidator::isValidScreenParameterValue(*name_, &code);
  code = {};
  classNameValid_ = className_ && APMDataTypeValidator::isValidScreenParameterValue(*className_, &code);
  if (!classNameValid_) classNameFailure_ = static_cast<int64_t>(code);
}

foundation::Value::Dictionary APMScreenParametersForScreen(const std::shared_ptr<APMScreen>& screen) {
  foundation::Value::Dictionary result;
  addParameters(result, screen, false);
  return result;
}

foundation::Value::Dictionary APMPreviousScreenParametersForScreen(const std::shared_ptr<APMScreen>& screen) {
  foundation::Value::Dictionary result;
  addParameters(result, screen, true);
  return result;
}

void APMAddScreenViewParameters(foundation::Value::Dictionary& parameters, const std::shared_ptr<APMScreen>& screen,
                                const std::shared_ptr<APMScreen>& previous) {
  addParameters(parameters, screen, false);
  addParameters(parameters, previous, true);
}

std::string APMScreenClassNameForClassName(const std::string& className) {
  // "App.Main.Home" gives "Home"; "Home" and "Home." come back whole, so a non-empty name never
  // turns empty.
  size_t dot = className.rfind('.');
  if (dot == std::string::npos || dot + 1 == className.size()) return className;
  return className.substr(dot + 1);
}

}  // namespace tessera
