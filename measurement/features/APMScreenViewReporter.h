// APMScreenViewReporter: the engine's one notion of the application being in
// the foreground. The shared reporter watches the application's life-cycle
// notifications: become-active sets isAppActive and appHasBeenInitialized,
// will-resign-active clears isAppActive; appHasBeenInitialized never goes
// back. Before the first become-active the application counts as launching.
//
// Thread-safety: the flags are written by the notifications (on the main
// thread) and read from any thread. Not copyable.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"

namespace tessera {

namespace dispatch {
class Queue;
}

class APMScreenViewReporter {
 public:
  // The shared reporter, made (and observing) on first use.
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();

  // Observes the default notification center until destroyed.
  APMScreenViewReporter();
  ~APMScreenViewReporter();
  APMScreenViewReporter(const APMScreenViewReporter&) = delete;
  APMScreenViewReporter& operator=(const APMScreenViewReporter&) = delete;

  bool isAppActive() const { return isAppActive_.load(); }
  bool appHasBeenInitialized() const { return appHasBeenInitialized_.load(); }
  // The reporter's serial queue "APMScreenViewReporter".
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

  void applicationDidBecomeActive();
  void applicationWillResignActive();

  // The current screen's parameters ("_sn", "_sc", "_si"), which events
  // carry. Screens are not tracked yet, so there are none.
  foundation::Value::Dictionary screenParameters() const { return {}; }
  // A screen view the application logged itself (an event named
  // "screen_view"), and a screen the application names: screens are not
  // tracked yet, so there is nothing to do.
  void trackScreenWithParameters(const foundation::Value::Dictionary& parameters, double timestamp);
  void setScreenName(const std::optional<std::string>& screenName, const std::optional<std::string>& screenClass);

 private:
  std::atomic<bool> isAppActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
  std::shared_ptr<dispatch::Queue> queue_;
  foundation::NotificationObserverToken becomeActive_;
  foundation::NotificationObserverToken resignActive_;
};

}  // namespace tessera
