/*
 * Watches the application's delegate property and makes the swizzler forget its stored delegate
 * once the application moves away from it. The registered callback passes old and new values to
 * observeValueForKeyPath(), which then ends the observation, so a later observeUIApplication() can
 * register afresh.
 */
#include "support/utilities/RULAppDelegateObserver.h"

#include "platform/ui/Application.h"
#include "support/utilities/RULAppDelegateSwizzler.h"

namespace tessera {

namespace {
constexpr const char* kDelegateKeyPath = "delegate";
}  // namespace

std::shared_ptr<RULAppDelegateObserver> RULAppDelegateObserver::sharedInstance() {
  // Never freed, so the "this" captured by the callback stays valid.
  static auto* const instance = new std::shared_ptr<RULAppDelegateObserver>(new RULAppDelegateObserver);
  return *instance;
}

void RULAppDelegateObserver::observeUIApplication() {
  if (isObserving_) return;
  std::shared_ptr<ui::Application> application = RULAppDelegateSwizzler::sharedApplication();
  if (!application) return;
  ui::Application* observed = application.get();  // the application lives for the process
  observation_ = application->addDelegateObserver(
      [this, observed](const std::shared_ptr<ui::ApplicationDelegate>& oldValue,
                       const std::shared_ptr<ui::ApplicationDelegate>& newValue) {
        observeValueForKeyPath(kDelegateKeyPath, *observed, oldValue, newValue);
      });
  isObserving_ = true;
}

void RULAppDelegateObserver::observeValueForKeyPath(const std::string& keyPath, ui::Application& object,
                                                    const std::shared_ptr<ui::ApplicationDelegate>& oldValue,
                                                    const std::shared_ptr<ui::ApplicationDelegate>& newValue) {
  if (keyPath != kDelegateKeyPath || newValue == oldValue) return;
  // Replacing some other delegate leaves the observation running. A new value of nullptr counts as
  // a change away from the stored one.
  if (oldValue != RULAppDelegateSwizzler::originalDelegate()) return;
  RULAppDelegateSwizzler::clearOriginalDelegate();
  if (isObserving_) object.removeDelegateObserver(observation_);
  isObserving_ = false;
}

}  // namespace tessera
