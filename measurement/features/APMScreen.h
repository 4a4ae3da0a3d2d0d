// APMScreen: one screen of the application as the engine reports it: its
// name and class (either may be absent), an instance ID unique per screen
// object, whether it was named by hand or came from a manual screen view,
// and that view's time. Screens are shared (std::shared_ptr) and compared by
// identity: returning to a view controller reuses its screen.
//
// The screen parameters of events are built here, in one place: "_si",
// "_sc", "_sn" for the current screen and "_pi", "_pc", "_pn" for the
// previous one.
//
// Thread-safety: a screen is filled in before it is shared and read-only
// after; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

class APMScreen {
 public:
  // Checks the name and class as screen values once, here: every event
  // logged on the screen reads the answers.
  APMScreen(std::optional<std::string> name, std::optional<std::string> className, int64_t instanceID);
  APMScreen(const APMScreen&) = delete;
  APMScreen& operator=(const APMScreen&) = delete;

  // A new screen with the name, class name and instance ID only (flags off,
  // no timestamp).
  std::shared_ptr<APMScreen> copy() const { return std::make_shared<APMScreen>(name_, className_, instanceID_); }

  bool isManuallySet() const { return isManuallySet_; }
  void setManuallySet(bool value) { isManuallySet_ = value; }
  bool isManuallyTracked() const { return isManuallyTracked_; }
  void setManuallyTracked(bool value) { isManuallyTracked_ = value; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& className() const { return className_; }
  int64_t instanceID() const { return instanceID_; }
  double eventTimestamp() const { return eventTimestamp_; }
  void setEventTimestamp(double seconds) { eventTimestamp_ = seconds; }
  // Present and a valid screen value; for the class, the validator's code
  // when it is present and not valid (0 otherwise).
  bool hasValidName() const { return nameValid_; }
  bool hasValidClassName() const { return classNameValid_; }
  int64_t classNameFailure() const { return classNameFailure_; }

 private:
  bool isManuallySet_ = false;
  bool isManuallyTracked_ = false;
  const std::optional<std::string> name_;
  const std::optional<std::string> className_;
  const int64_t instanceID_;
  double eventTimestamp_ = 0.0;
  bool nameValid_ = false;
  bool classNameValid_ = false;
  int64_t classNameFailure_ = 0;
};

// "_si", and "_sc" / "_sn" when valid screen values. An empty class logs
// 31014; an invalid one logs 31015 and the result holds "_si" alone. Empty
// for a null screen.
foundation::Value::Dictionary APMScreenParametersForScreen(const std::shared_ptr<APMScreen>& screen);
// "_pi", "_pc", "_pn" the same way, without log lines.
foundation::Value::Dictionary APMPreviousScreenParametersForScreen(const std::shared_ptr<APMScreen>& screen);
// Both of the above added to parameters in place (a key already there
// stays), without a dictionary of their own.
void APMAddScreenViewParameters(foundation::Value::Dictionary& parameters, const std::shared_ptr<APMScreen>& screen,
                                const std::shared_ptr<APMScreen>& previous);
// The class name without a module prefix: the text after the last "."
// unless that dot ends the name.
std::string APMScreenClassNameForClassName(const std::string& className);

}  // namespace tessera
