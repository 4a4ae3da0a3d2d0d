/*
 * Keeps track of the current screen and turns each change of it into a screen view event. Changes
 * come from tracked view controllers, from names set by hand and from screen views the application
 * logs itself; each one swaps the current screen on the serial queue, tells the session and
 * ad-exposure reporters, then logs. The last screen logged is kept apart from the current one, so
 * a screen reached while inactive can be logged on the next activation. An atomic change count
 * lets callers learn without the queue that nothing has moved.
 */
#include "measurement/features/APMScreenViewReporter.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAdExposureReporter.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMSessionReporter.h"
#include "measurement/features/APMViewControllerTracking.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNumericUtil.h"
#include "measurement/store/APMSanitizedParameters.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

// Measured in code points, not bytes, so both helpers below count UTF-8 characters.
constexpr size_t kMaximumScreenClassLength = 100;

// The first `count` code points of text.
std::string firstCodePoints(const std::string& text, size_t count) {
  // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut
  // never splits a character. For "aéb", 4 bytes, and a count of 2, end goes 0, 1, 3 and the
  // result is "aé". A text shorter than count comes back whole.
  size_t end = 0;
  for (size_t points = 0; end < text.size() && points < count; ++points) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// Counts the bytes that are not continuation bytes: "aéb" has 4 bytes and gives 3.
size_t codePointCount(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool isValidScreenValue(const std::string& value) {
  APMDataTypeValidator::Code code{};
  return APMDataTypeValidator::isValidScreenParameterValue(value, &code);
}

// The class a controller's screen takes when none is given: its runtime
// class without the module prefix, cut to the longest screen class there
// may be, so that a long class name never costs the screen its parameters.
struct DefaultScreenClass {
  std::string name;
  std::string untrimmed;  // the name before the cut; empty when not cut
  bool valid = false;
};

// Runtime classes live as long as the process and their names never
// change, so each one's default is worked out once: every screen change
// asks for it.
const DefaultScreenClass& defaultScreenClassOf(const ui::ViewController& viewController) {
  // Neither object is ever destroyed, so references handed out earlier hold even while the process
  // exits.
  static auto* const mutex = new std::mutex;
  static auto* const known = new std::unordered_map<const runtime::Class*, std::unique_ptr<DefaultScreenClass>>;
  const runtime::Class* cls = viewController.objectClass();
  std::lock_guard<std::mutex> lock(*mutex);
  // The map holds pointers so that an entry keeps its address when the table grows; the reference
  // returned is used after the lock is released. That also requires that an entry is never changed
  // or erased once filled.
  std::unique_ptr<DefaultScreenClass>& entry = (*known)[cls];
  if (!entry) {
    entry = std::make_unique<DefaultScreenClass>();
    entry->name = APMScreenClassNameForClassName(cls->name());
    if (codePointCount(entry->name) > kMaximumScreenClassLength) {
      // The cut name is computed before exchange moves the full one out, so name ends up trimmed
      // and untrimmed holds the original.
      entry->untrimmed = std::exchange(entry->name, firstCodePoints(entry->name, kMaximumScreenClassLength));
    }
    // Checked after the cut, so length alone does not make a long class name invalid here.
    entry->valid = isValidScreenValue(entry->name);
  }
  return *entry;
}

std::string defaultScreenClass(const ui::ViewController& viewController) {
  return defaultScreenClassOf(viewController).name;
}

// Present and not a valid screen name or class.
bool isInvalidScreenValue(const std::optional<std::string>& value) { return value && !isValidScreenValue(*value); }

// An absent text becomes a null value, which keeps it distinct from an empty one in the log.
foundation::Value valueOrNull(const std::optional<std::string>& text) {
  return text ? foundation::Value(*text) : foundation::Value();
}

// "Class (0x...)": which controller a log line speaks of.
std::string describe(const ui::ViewController& viewController) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&viewController));
  return viewController.objectClass()->name() + " (" + address + ")";
}

}  // namespace

bool APMIsAutomaticScreenReportingEnabled() {
  // The main bundle's Info.plist is fixed for the life of the process, and
  // finding that bundle costs system calls each screen change would pay
  // twice over: it is read once.
  static const bool enabled = [] {
    // The second key is read only when the first is missing. A first key of another type, a string
    // for example, still counts as present and means on, whatever the second key says.
    std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
    if (!bundle) return true;
    foundation::Value value = bundle->objectForInfoDictionaryKey("VevivideScreenReportingEnabled");
    if (value.isNull()) value = bundle->objectForInfoDictionaryKey("VevivideAutomaticScreenReportingEnabled");
    if (value.isBool() || value.isNumber()) return value.asBool();
    return true;
  }();
  return enabled;
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  // The pointer is never freed, so the shared reporter is not destroyed at exit and its observers
  // stay registered. The hooks are installed while this static is still being initialised, so
  // installing them must not call sharedInstance() on the same thread.
  static auto* shared = new std::shared_ptr<APMScreenViewReporter>([] {
    auto reporter = std::make_shared<APMScreenViewReporter>();
    // The hooks report to this reporter, so they go in with it.
    APMInstallViewControllerHooks();
    return reporter;
  }());
  return *shared;
}

// Instance IDs count up from a random start, which makes it unlikely that two launches hand out
// the same ones.
APMScreenViewReporter::APMScreenViewReporter()
    : queue_(dispatch::Queue::createSerial("APMScreenViewReporter")),
      currentScreenInstanceID_(APMNumericUtil::randomInt64()) {
  auto center = foundation::NotificationCenter::defaultCenter();
  // The observers run on the posting (main) thread; the reporter outlives
  // them, since the destructor removes them first.
  becomeActive_ = center->addObserver(ui::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                                      [this](const foundation::Notification&) { applicationDidBecomeActive(); });
  resignActive_ = center->addObserver(ui::kApplicationWillResignActiveNotification, nullptr, nullptr,
                                      [this](const foundation::Notification&) { applicationWillResignActive(); });
  windowResign_ = center->addObserver(ui::kWindowDidResignKeyNotification, nullptr, nullptr,
                                      [this](const foundation::Notification&) { handleWindowDidResign(); });
}

APMScreenViewReporter::~APMScreenViewReporter() {
  // The order matters: with the observers gone, no new notification can queue a block, and the
  // empty sync then waits for the blocks already queued, which use this reporter through a raw
  // pointer.
  auto center = foundation::NotificationCenter::defaultCenter();
  center->removeObserver(becomeActive_);
  center->removeObserver(resignActive_);
  center->removeObserver(windowResign_);
  queue_->sync([] {});
}

void APMScreenViewReporter::applicationDidBecomeActive() {
  // Both flags are set before the block below is queued, because logViewScreenEvent drops the
  // event if it finds the application inactive.
  isAppActive_.store(true);
  appHasBeenInitialized_.store(true);
  if (std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter()) {
    session->handleAppDidBecomeActive();
  }
  APMAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
  // A screen reached while inactive is logged now. The destructor waits for
  // the queue, so the block never outlives the reporter.
  queue_->async([this] {
    // previousScreen_ is the last screen logged, not merely the one before, so a difference means
    // the current screen has not been logged yet. If A was logged and B became current while
    // inactive, this logs B with A as its previous screen; if A is still current, nothing is
    // logged.
    if (currentScreen_ != previousScreen_ && APMIsAutomaticScreenReportingEnabled()) {
      logViewScreenEvent(previousScreen_, currentScreen_, {});
    }
  });
}

void APMScreenViewReporter::applicationWillResignActive() {
  std::shared_ptr<APMScreen> screen;
  // The screen is fetched before the active flag is cleared at the end. Both reporters get null
  // when automatic reporting is off or the application was already inactive.
  if (APMIsAutomaticScreenReportingEnabled() && isAppActive()) screen = currentScreen();
  if (std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter()) {
    session->handleAppWillResignActiveWithScreen(screen);
  }
  APMAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(screen);
  isAppActive_.store(false);
}

std::shared_ptr<APMScreen> APMScreenViewReporter::currentScreen() {
  std::shared_ptr<APMScreen> screen;
  // Runs after the blocks queued earlier, so the answer includes the changes they made.
  queue_->sync([&] { screen = currentScreen_; });
  return screen;
}

std::shared_ptr<APMScreen> APMScreenViewReporter::previousScreen() {
  std::shared_ptr<APMScreen> screen;
  queue_->sync([&] { screen = previousScreen_; });
  return screen;
}

foundation::Value::Dictionary APMScreenViewReporter::screenParameters() {
  foundation::Value::Dictionary parameters;
  // Before the first activation the application counts as launching, so parameters are given then
  // too; they are withheld only once it has been active and has left that state.
  if (!isAppActive() && appHasBeenInitialized()) return parameters;
  std::shared_ptr<APMScreen> screen = currentScreen();
  if (!screen) return parameters;
  parameters["_si"] = foundation::Value(screen->instanceID());
  if (screen->className() && !screen->className()->empty()) parameters["_sc"] = foundation::Value(*screen->className());
  if (screen->name() && !screen->name()->empty()) parameters["_sn"] = foundation::Value(*screen->name());
  return parameters;
}

// fetch_add returns the value before the addition, so one is added again: with 41 stored, 42 is
// both stored and returned. Concurrent callers get different IDs. The sum is done unsigned because
// signed overflow would be undefined.
int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  // Wraps like the 64-bit counter it is.
  return static_cast<int64_t>(static_cast<uint64_t>(currentScreenInstanceID_.fetch_add(1)) + 1);
}

void APMScreenViewReporter::setCurrentViewController(const std::shared_ptr<ui::ViewController>& viewController) {
  makeCurrentViewController(viewController);
}

// All decisions are made in one block on the queue, so no other change of screen can slip between
// the checks and the swap. The result stays empty on each path where the controller does not end
// up current.
std::optional<APMScreenViewReporter::CurrentMark> APMScreenViewReporter::makeCurrentViewController(
    const std::shared_ptr<ui::ViewController>& viewController) {
  if (!viewController) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31005, "Received nil view controller");
    return std::nullopt;
  }
  std::optional<CurrentMark> mark;
  // Must run on the queue: the count is written only there, so the count and the screen ID taken
  // together describe one state.
  auto markCurrent = [&] {
    mark = CurrentMark{currentChanges_.load(), currentScreen_ ? currentScreen_->instanceID() : int64_t{0}};
  };
  queue_->sync([&] {
    // Only the latest controller offered is kept. The count still goes up, so marks taken earlier
    // no longer match.
    if (!APMFeatureHost::engineExists()) {
      shownBeforeEngine_ = viewController;
      currentChanges_.fetch_add(1);
      return;
    }
    // A controller offered now is newer than the one remembered, so the old one is forgotten, even
    // if the engine turns out to be switched off.
    shownBeforeEngine_.reset();
    if (!APMFeatureHost::isEngineEnabled()) return;
    // A freed controller locks to null and cannot match, since viewController is not null here. A
    // manual screen view replaces the current screen but not the current controller, so offering
    // the same controller again keeps the manual screen, and its ID is the one logged.
    if (currentViewController_.lock() == viewController) {
      APMProcessMonitor()->log(APMLogLevel::Debug, 31006, "View controller already tracked. Class, ID",
                               viewController->objectClass()->name(),
                               currentScreen_ ? currentScreen_->instanceID() : int64_t{0});
      markCurrent();
      return;
    }
    const DefaultScreenClass& defaultClass = defaultScreenClassOf(*viewController);
    const std::string& className = defaultClass.name;
    if (!defaultClass.untrimmed.empty()) {
      APMProcessMonitor()->log(APMLogLevel::Debug, 31007,
                               "Trimmed name of default screen class. Original screen class, trimmed screen "
                               "class",
                               defaultClass.untrimmed, className);
    }
    // The current controller and screen stay as they were, and no mark is returned.
    if (!defaultClass.valid) {
      APMProcessMonitor()->log(APMLogLevel::Warning, 31008, "Received invalid default screen class", className);
      return;
    }
    // Reusing the attached screen keeps its ID when the user returns to a controller, along with
    // any name given through setScreenName. A new ID is drawn only for a controller without a
    // screen.
    std::shared_ptr<APMScreen> screen = APMViewControllerScreen(*viewController);
    if (!screen) {
      screen = std::make_shared<APMScreen>(std::nullopt, className, incrementScreenInstanceID());
      APMSetViewControllerScreen(*viewController, screen);
    }
    currentViewController_ = viewController;
    // Counted before markCurrent, so that the mark includes this change; otherwise it would be out
    // of date at once.
    currentChanges_.fetch_add(1);
    // The controller is noted, but the screen has not changed, so there is no event and no
    // notification.
    if (screen == currentScreen_) {
      markCurrent();
      return;
    }
    APMProcessMonitor()->log(APMLogLevel::Debug, 31010, "Tracking view controller. Class, ID", className,
                             screen->instanceID());
    // The screen left stands as the previous one itself: a copy would carry
    // the same name, class and ID, and nothing downstream reads more.
    std::shared_ptr<APMScreen> previous = std::move(currentScreen_);
    currentScreen_ = screen;
    markCurrent();
    postScreenDidChangeNotification(previous, screen);
    if (APMIsAutomaticScreenReportingEnabled()) logViewScreenEvent(previous, screen, {});
  });
  return mark;
}

bool APMScreenViewReporter::isStillCurrent(const ui::ViewController& viewController, const CurrentMark& mark) {
  // Reads only atomics and the engine's state. A mark taken at count 7 stops matching once
  // setScreenName or a manual screen view raises the count to 8. The controller serves only the
  // log line, so the caller must pass the one the mark was made for.
  if (currentChanges_.load() != mark.changes || !APMFeatureHost::isEngineEnabled()) return false;
  APMProcessMonitor()->log(APMLogLevel::Debug, 31006, "View controller already tracked. Class, ID",
                           viewController.objectClass()->name(), mark.screenID);
  return true;
}

void APMScreenViewReporter::trackScreenShownBeforeEngine() {
  std::shared_ptr<ui::ViewController> shown;
  queue_->sync([&] {
    // Taken and cleared in one step, so a second call finds nothing. A controller freed in the
    // meantime locks to null and is skipped.
    shown = std::exchange(shownBeforeEngine_, {}).lock();
    currentChanges_.fetch_add(1);
  });
  // Called outside the block because it waits for the queue itself. The engine must exist by now,
  // or the controller is merely remembered again.
  if (shown) setCurrentViewController(shown);
}

void APMScreenViewReporter::logViewScreenEvent(const std::shared_ptr<APMScreen>& previous,
                                               const std::shared_ptr<APMScreen>& newScreen,
                                               const foundation::Value::Dictionary& extra) {
  // Must run on the queue, as it writes previousScreen_ without a lock; the callers here all do
  // so.
  if (!newScreen) return;
  // Returning before previousScreen_ is set leaves the screen marked as not logged, which is how
  // applicationDidBecomeActive finds it later.
  if (!isAppActive() && appHasBeenInitialized()) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  // The screens' parameters win over the extra ones of the same name.
  foundation::Value::Dictionary parameters;
  APMAddScreenViewParameters(parameters, newScreen, previous);
  // insert skips keys already present, which is why the screens' parameters go in first. "_et" and
  // "_mst" below are assigned by index instead and replace an extra of the same name.
  parameters.insert(extra.begin(), extra.end());
  if (previous) {
    std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter();
    if (session && APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled()) {
      // Asked only after the activity check, so an event that is dropped does not cut the
      // engagement time. A result of zero or less leaves "_et" out.
      int64_t milliseconds = session->cutFreerideEngagementTimeMillis();
      if (milliseconds > 0) parameters["_et"] = foundation::Value(milliseconds);
    }
  }
  // With the switch off, the automatic paths and setScreenName stop before this point, so the
  // events marked here come from manual screen views.
  if (!APMIsAutomaticScreenReportingEnabled()) parameters["_mst"] = foundation::Value(int64_t{1});
  const bool manual = newScreen->isManuallyTracked();
  // Records the screen as logged. Without this, the next activation would log it a second time.
  previousScreen_ = newScreen;
  // Only a manual screen view carries its own time. A screen named by setScreenName is manually
  // set but not manually tracked, so it goes out as "auto" without a timestamp.
  APMFeatureHost::logInternalEvent(manual ? "app" : "auto", "_vs", parameters,
                                   manual ? std::optional<double>(newScreen->eventTimestamp()) : std::nullopt);
}

void APMScreenViewReporter::postScreenDidChangeNotification(const std::shared_ptr<APMScreen>& previous,
                                                            const std::shared_ptr<APMScreen>& newScreen) {
  // Unlike logViewScreenEvent, this also stays silent during launch, before the first activation.
  if (!isAppActive()) return;
  // The session reporter hears of a change only when a screen was left; the ad-exposure reporter
  // is also told of the first screen, with a null previous one.
  if (previous) {
    if (std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter()) {
      session->handleScreenDidChange(previous, newScreen);
    }
  }
  APMAdExposureReporter::sharedInstance()->handleScreenDidChange(previous, newScreen);
}

void APMScreenViewReporter::setVevividePerfDelegate(const std::shared_ptr<APMScreenViewReporterDelegate>& delegate) {
  base::MutexLock lock(delegateMutex_);
  // A delegate that has been freed does not block a new one, because the weak pointer no longer
  // locks. Setting the same live delegate again is refused like any other.
  if (delegate && delegate_.lock()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31016, "Tried to override screen reporter delegate");
    return;
  }
  delegate_ = delegate;
}

std::shared_ptr<APMScreenViewReporterDelegate> APMScreenViewReporter::vevividePerfDelegate() const {
  base::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

void APMScreenViewReporter::getScreenName(std::optional<std::string>* screenName,
                                          std::optional<std::string>* screenClass) {
  // With nothing to fill in, the wait for the queue is skipped. Otherwise one block reads both
  // values, so they belong to the same screen.
  if (!screenName && !screenClass) return;
  queue_->sync([&] {
    if (screenName) *screenName = currentScreen_ ? currentScreen_->name() : std::nullopt;
    if (screenClass) *screenClass = currentScreen_ ? currentScreen_->className() : std::nullopt;
  });
}

void APMScreenViewReporter::trackScreenWithParameters(const foundation::Value::Dictionary& parameters,
                                                      double timestamp) {
  // The Info.plist switch is not checked here: manual screen views are logged with automatic
  // reporting off. They are also accepted during launch.
  if (!isAppActive() && appHasBeenInitialized()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  // A present value that is not a valid screen text (a number, say) is as
  // invalid as a text of the wrong length.
  auto text = [&](const char* key, bool* invalid) -> std::optional<std::string> {
    // An absent key and an invalid value both give no text, so the flag is what tells them apart.
    // The type is checked first, so asString runs only on strings.
    auto it = parameters.find(key);
    if (it == parameters.end()) return std::nullopt;
    *invalid = !it->second.isString() || !isValidScreenValue(it->second.asString());
    return *invalid ? std::nullopt : std::optional<std::string>(it->second.asString());
  };
  bool invalidName = false, invalidClass = false;
  std::optional<std::string> name = text("screen_name", &invalidName);
  std::optional<std::string> className = text("screen_class", &invalidClass);
  // The name is reported first, so when both are invalid only 31027 is logged. The flag is set
  // only for a key that was found, so at() cannot throw.
  if (invalidName) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31027, "Received invalid name for screen",
                             parameters.at("screen_name"));
    return;
  }
  if (invalidClass) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31028, "Received invalid class for screen",
                             parameters.at("screen_class"));
    return;
  }
  if (!className) {
    // The window and its root controller are consulted on the main thread only. On other threads
    // the current screen lends its class if automatic reporting is on. Either way may find
    // nothing, and the screen is then made without a class.
    if (dispatch::RunLoop::isMainThread()) {
      std::shared_ptr<ui::Window> window = ui::Application::sharedApplication()->keyWindow();
      if (std::shared_ptr<ui::ViewController> root = window ? window->rootViewController() : nullptr) {
        className = defaultScreenClass(*root);
      }
    } else if (APMIsAutomaticScreenReportingEnabled()) {
      queue_->sync([&] {
        if (currentScreen_) className = currentScreen_->className();
      });
    }
  }
  auto screen = std::make_shared<APMScreen>(name, className, incrementScreenInstanceID());
  // Set before the block below makes the screen visible to other threads, since a shared screen is
  // treated as read-only.
  screen->setManuallyTracked(true);
  screen->setEventTimestamp(timestamp);
  APMProcessMonitor()->log(APMLogLevel::Debug, 31029, "Logging screen view with screen name and screen class",
                           valueOrNull(name), valueOrNull(className));
  std::shared_ptr<APMScreen> previous;
  // Reading the old screen and storing the new one in a single block keeps concurrent calls
  // chained: with A current, B and C are logged as A to B and B to C. The swap is waited for, so
  // the screen is current on return; only the logging is left to run later.
  queue_->sync([&] {
    previous = currentScreen_;
    currentScreen_ = screen;
    currentChanges_.fetch_add(1);
  });
  // The destructor waits for the queue, so the block never outlives the
  // reporter.
  queue_->async([this, previous, screen, parameters] { logManualScreenView(previous, screen, parameters); });
}

void APMScreenViewReporter::logManualScreenView(const std::shared_ptr<APMScreen>& previous,
                                                const std::shared_ptr<APMScreen>& newScreen,
                                                const foundation::Value::Dictionary& parameters) {
  postScreenDidChangeNotification(previous, newScreen);
  APMRawParameters raw;
  for (const auto& [key, value] : parameters) raw.emplace(key, value);
  foundation::Value::Dictionary extra;
  // If sanitising yields nothing, the screen view is still logged, with no extra parameters.
  if (std::optional<APMParameters> sanitized = APMSanitizedParameters(raw, "screen_view", true, false)) {
    for (const auto& [key, value] : *sanitized) {
      // Left out because the new screen already carries them as "_sn" and "_sc".
      if (key != "screen_name" && key != "screen_class") extra.emplace(key, value.object());
    }
  }
  logViewScreenEvent(previous, newScreen, extra);
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass) {
  if (!APMIsAutomaticScreenReportingEnabled()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31000,
                             "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
    return;
  }
  // An absent name or class is not invalid: an absent name makes a screen without a name, and an
  // absent class takes the controller's default.
  if (isInvalidScreenValue(screenName)) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31001, "Received invalid screen name", valueOrNull(screenName));
    return;
  }
  if (isInvalidScreenValue(screenClass)) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31002, "Received invalid screen class", valueOrNull(screenClass));
    return;
  }
  // The stack belongs to the main thread, which waits below while the
  // queue's block reads it.
  std::shared_ptr<APMScreenStack> stack = APMKeyWindowScreenStack();
  queue_->sync([&] {
    // A controller freed while on the stack is no target: the top is the
    // latest one still alive.
    std::shared_ptr<ui::ViewController> target;
    if (stack) {
      // Compacting comes first so that back() is not an entry that has already expired. The lock
      // may still give null, which is handled like an empty stack.
      APMCompactScreenStack(*stack);
      if (!stack->empty()) target = stack->back().lock();
    }
    if (!target) {
      APMProcessMonitor()->log(APMLogLevel::Warning, 31003,
                               "setScreenName:screenClass: must be called after a view controller has appeared");
      return;
    }
    const std::optional<std::string> className = screenClass ? *screenClass : defaultScreenClass(*target);
    // Compared with the current screen, not with the one attached to the target. If "Home" /
    // "HomeView" is current, the same pair is ignored, while "Home" with another class makes a new
    // screen. No instance ID is used up by a duplicate.
    if (currentScreen_ && currentScreen_->name() == screenName && currentScreen_->className() == className) {
      APMProcessMonitor()->log(APMLogLevel::Debug, 31004, "Ignoring duplicate screen name and screen class",
                               valueOrNull(screenName), valueOrNull(className));
      return;
    }
    auto screen = std::make_shared<APMScreen>(screenName, className, incrementScreenInstanceID());
    screen->setManuallySet(true);
    // Attaching the screen makes the name last: makeCurrentViewController finds it when the user
    // comes back to this controller.
    APMSetViewControllerScreen(*target, screen);
    // With the target noted as current, tracking that offers it again finds it already tracked and
    // logs no second event.
    currentViewController_ = target;
    currentChanges_.fetch_add(1);
    APMProcessMonitor()->log(APMLogLevel::Debug, 31009, "Set screen name and screen class", valueOrNull(screenName),
                             valueOrNull(className));
    std::shared_ptr<APMScreen> previous = currentScreen_;
    currentScreen_ = screen;
    postScreenDidChangeNotification(previous, screen);
    logViewScreenEvent(previous, screen, {});
  });
}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>& screenName,
                                          const std::optional<std::string>& screenClass,
                                          const std::shared_ptr<ui::ViewController>& viewController) {
  if (!APMIsAutomaticScreenReportingEnabled()) {
    APMProcessMonitor()->log(
        APMLogLevel::Warning, 31030,
        "Ignoring call to setScreenName:screenClass:viewController:. Screen reporting is disabled.");
    return;
  }
  if (isInvalidScreenValue(screenName)) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 31020,
                             "Ignoring call to setScreenName:screenClass:viewController:. Received invalid screen name",
                             valueOrNull(screenName));
    return;
  }
  if (isInvalidScreenValue(screenClass)) {
    APMProcessMonitor()->log(
        APMLogLevel::Warning, 31021,
        "Ignoring call to setScreenName:screenClass:viewController:. Received invalid screen class",
        valueOrNull(screenClass));
    return;
  }
  if (!viewController) {
    APMProcessMonitor()->log(
        APMLogLevel::Warning, 31022,
        "Ignoring call to setScreenName:screenClass:viewController:. Received invalid view controller");
    return;
  }
  // Only the controller's attached screen is replaced. The current screen and the change count
  // stay as they are, so existing marks remain valid and no event is logged.
  queue_->sync([&] {
    const std::optional<std::string> className = screenClass ? *screenClass : defaultScreenClass(*viewController);
    std::shared_ptr<APMScreen> existing = APMViewControllerScreen(*viewController);
    // The comparison is with the controller's own screen, whichever screen is current. A
    // controller without one gets a new screen even if neither name nor class was given.
    if (existing && existing->name() == screenName && existing->className() == className) {
      APMProcessMonitor()->log(APMLogLevel::Debug, 31023,
                               "Ignoring duplicate screen name, screen class and view controller",
                               valueOrNull(screenName), valueOrNull(className), describe(*viewController));
      return;
    }
    auto screen = std::make_shared<APMScreen>(screenName, className, incrementScreenInstanceID());
    screen->setManuallySet(true);
    APMSetViewControllerScreen(*viewController, screen);
    APMProcessMonitor()->log(APMLogLevel::Debug, 31024, "Set screen name, screen class, and view controller",
                             valueOrNull(screenName), valueOrNull(className), describe(*viewController));
  });
}

// The first call may create the shared reporter and install the hooks. The answer is false until
// that reporter has handled a become-active notification.
bool APMIsAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

}  // namespace tessera
