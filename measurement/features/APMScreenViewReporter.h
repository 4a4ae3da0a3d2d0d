// APMScreenViewReporter: the engine's one notion of the application being in
// the foreground and of the screen the user is looking at. The shared
// reporter watches the application's life-cycle notifications: become-active
// sets isAppActive and appHasBeenInitialized, will-resign-active clears
// isAppActive; appHasBeenInitialized never goes back. Before the first
// become-active the application counts as launching.
//
// Screens reach it from view-controller tracking (setCurrentViewController,
// see APMViewControllerTracking.h): each change of screen logs the screen
// view "_vs" with the new and previous screens' parameters and is passed on
// to the engine's session reporter and to the ad-exposure reporter. Become-
// and resign-active are passed on to them too.
//
// Thread-safety: the flags are written by the notifications (on the main
// thread) and read from any thread; the screens are touched only on the
// reporter's serial queue "APMScreenViewReporter". Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/features/APMScreen.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace ui {
class ViewController;
}

// What another performance component hears of view controllers' appearance.
class APMScreenViewReporterDelegate {
 public:
  virtual ~APMScreenViewReporterDelegate() = default;
  virtual void viewControllerDidAppear(ui::ViewController& viewController, bool trackedByAnalytics) = 0;
  virtual void viewControllerDidDisappear(ui::ViewController& viewController) = 0;
};

// The Info.plist switch: "VevivideScreenReportingEnabled", or when that key
// is absent "VevivideAutomaticScreenReportingEnabled"; a number or Boolean
// gives its truth, anything else (or nothing) means on. Read once: the
// Info.plist does not change while the process runs.
bool APMIsAutomaticScreenReportingEnabled();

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

  // The current screen's "_si", "_sc", "_sn"; empty when not active, or
  // when the Info.plist switch is off and there is no current screen.
  foundation::Value::Dictionary screenParameters();
  std::shared_ptr<APMScreen> currentScreen();
  std::shared_ptr<APMScreen> previousScreen();

  // Makes viewController's screen current (automatic screen change): its
  // attached screen, or a new one named after its runtime class. Nothing
  // unless the engine exists and is enabled; runs on the queue, waiting.
  void setCurrentViewController(const std::shared_ptr<ui::ViewController>& viewController);
  // Where setCurrentViewController left a controller that ended up current:
  // the count of changes to the current controller and screen then, and the
  // current screen's ID.
  struct CurrentMark {
    uint64_t changes = 0;
    int64_t screenID = 0;
  };
  // setCurrentViewController, with the mark when the controller is the
  // current one afterwards (none when it is not: no engine, the engine off,
  // an invalid class).
  std::optional<CurrentMark> makeCurrentViewController(const std::shared_ptr<ui::ViewController>& viewController);
  // Whether setCurrentViewController(viewController) would only find it
  // already tracked: the engine is there and on, and nothing has changed
  // the current controller or screen since mark. Then logs 31006 as that
  // call would, without the wait for the queue. Any thread.
  bool isStillCurrent(const ui::ViewController& viewController, const CurrentMark& mark);
  // The engine's start is asynchronous, and a screen may appear before it:
  // a view controller offered while no engine exists yet is remembered
  // (weakly), and tracked here when the engine has come (called by the
  // engine once the features reach it). A controller offered while the
  // engine is switched off by choice is not remembered.
  void trackScreenShownBeforeEngine();

  // Logs "_vs" for newScreen (nothing for null; 31013 when not active) with
  // the extra parameters and the previous screen's.
  void logViewScreenEvent(const std::shared_ptr<APMScreen>& previous, const std::shared_ptr<APMScreen>& newScreen,
                          const foundation::Value::Dictionary& extra);
  // Passes a screen change on to the session and ad-exposure reporters
  // while active.
  void postScreenDidChangeNotification(const std::shared_ptr<APMScreen>& previous,
                                       const std::shared_ptr<APMScreen>& newScreen);
  // The next instance ID (the last plus one).
  int64_t incrementScreenInstanceID();

  // View-controller tracking (APMViewControllerTracking.h), main thread:
  // a controller appeared or disappeared, or a window stopped being key.
  void viewControllerDidAppear(const std::shared_ptr<ui::ViewController>& viewController);
  void viewControllerDidDisappear(const std::shared_ptr<ui::ViewController>& viewController);
  void handleWindowDidResign();

  // The delegate, held weakly: a second one while one is set is refused
  // (31016); null clears it.
  void setVevividePerfDelegate(const std::shared_ptr<APMScreenViewReporterDelegate>& delegate);
  std::shared_ptr<APMScreenViewReporterDelegate> vevividePerfDelegate() const;

  // The current screen's name and class (either pointer may be null).
  void getScreenName(std::optional<std::string>* screenName, std::optional<std::string>* screenClass);

  // A screen view the application logged itself (the public event
  // "screen_view", any thread): its "screen_name" and "screen_class" name a
  // new screen, made current at once and logged as "_vs" with origin "app"
  // at `timestamp` (seconds since 1970), the other parameters sanitised as
  // the event's own. Without a class, the key window's root controller
  // names it on the main thread, the current screen elsewhere. 31026 while
  // not active; 31027 / 31028 for an invalid name / class.
  void trackScreenWithParameters(const foundation::Value::Dictionary& parameters, double timestamp);
  // Names the screen of the top controller of the key window's stack (main
  // thread): a new screen, made current and logged as "_vs". The class
  // defaults to the controller's. 31000 when screen reporting is off,
  // 31001 / 31002 for an invalid name / class, 31003 with no controller
  // yet, 31004 when nothing changes.
  void setScreenName(const std::optional<std::string>& screenName, const std::optional<std::string>& screenClass);
  // Names the screen of that controller without making it current: the
  // name shows when the controller next becomes current. 31030 when screen
  // reporting is off, 31020 / 31021 / 31022 for an invalid name / class /
  // controller, 31023 when nothing changes.
  void setScreenName(const std::optional<std::string>& screenName, const std::optional<std::string>& screenClass,
                     const std::shared_ptr<ui::ViewController>& viewController);

 private:
  // "_vs" for a manual screen view, on the queue.
  void logManualScreenView(const std::shared_ptr<APMScreen>& previous, const std::shared_ptr<APMScreen>& newScreen,
                           const foundation::Value::Dictionary& parameters);

  std::atomic<bool> isAppActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
  std::shared_ptr<dispatch::Queue> queue_;
  foundation::NotificationObserverToken becomeActive_;
  foundation::NotificationObserverToken resignActive_;
  foundation::NotificationObserverToken windowResign_;
  // Counts every change of the current controller or screen, and of the
  // controller remembered before the engine; written on the queue.
  std::atomic<uint64_t> currentChanges_{0};
  // On the queue.
  std::weak_ptr<ui::ViewController> currentViewController_;
  // The last controller offered while no engine existed; guarded by queue_.
  std::weak_ptr<ui::ViewController> shownBeforeEngine_;
  std::shared_ptr<APMScreen> currentScreen_;
  std::shared_ptr<APMScreen> previousScreen_;
  std::atomic<int64_t> currentScreenInstanceID_;
  mutable base::Mutex delegateMutex_;
  std::weak_ptr<APMScreenViewReporterDelegate> delegate_ GUARDED_BY(delegateMutex_);
};

// The application is active, as the shared screen-view reporter knows it.
bool APMIsAppActive();

}  // namespace tessera
