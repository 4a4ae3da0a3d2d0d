// RULAppDelegateObserver: notices when the application replaces the
// delegate that the app-delegate proxy was put in front of, so that
// RULAppDelegateSwizzler::originalDelegate() stops naming an object the
// application no longer uses. It observes the application's delegate
// property from the proxy's set-up until that change.
//
// Thread safety: main thread only (where the application changes its
// delegate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessera {

namespace ui {
class Application;
class ApplicationDelegate;
}  // namespace ui

class RULAppDelegateObserver {
 public:
  static std::shared_ptr<RULAppDelegateObserver> sharedInstance();

  RULAppDelegateObserver(const RULAppDelegateObserver&) = delete;
  RULAppDelegateObserver& operator=(const RULAppDelegateObserver&) = delete;

  bool isObserving() const { return isObserving_; }

  // Starts observing the application's "delegate" (when not yet observing
  // and there is an application).
  void observeUIApplication();

  // The observation's callback. A change of "delegate" to another object,
  // away from the proxied delegate, clears the proxied delegate and ends the
  // observation.
  void observeValueForKeyPath(const std::string& keyPath, ui::Application& object,
                              const std::shared_ptr<ui::ApplicationDelegate>& oldValue,
                              const std::shared_ptr<ui::ApplicationDelegate>& newValue);

 private:
  RULAppDelegateObserver() = default;

  bool isObserving_ = false;
  uint64_t observation_ = 0;
};

}  // namespace tessera
