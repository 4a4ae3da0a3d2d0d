#include "measurement/features/APMScreenViewReporter.h"

#include <string>

#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMMonitor.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAdExposureReporter.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMSessionReporter.h"
#include "measurement/features/APMViewControllerTracking.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNumericUtil.h"
#include "platform/dispatch/Queue.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

constexpr size_t kMaximumScreenClassLength = 100;

// The first `count` code points of text.
std::string firstCodePoints(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t points = 0; end < text.size() && points < count; ++points) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

size_t codePointCount(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

bool APMIsAutomaticScreenReportingEnabled() {
  std::shared_ptr<system::Bundle> bundle = system::Bundle::main();
  if (!bundle) return true;
  foundation::Value value = bundle->objectForInfoDictionaryKey("VevivideScreenReportingEnabled");
  if (value.isNull()) value = bundle->objectForInfoDictionaryKey("VevivideAutomaticScreenReportingEnabled");
  if (value.isBool() || value.isNumber()) return value.asBool();
  return true;
}

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMScreenViewReporter>([] {
    auto reporter = std::make_shared<APMScreenViewReporter>();
    // The hooks report to this reporter, so they go in with it.
    APMInstallViewControllerHooks();
    return reporter;
  }());
  return *shared;
}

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
  auto center = foundation::NotificationCenter::defaultCenter();
  center->removeObserver(becomeActive_);
  center->removeObserver(resignActive_);
  center->removeObserver(windowResign_);
  queue_->sync([] {});
}

void APMScreenViewReporter::applicationDidBecomeActive() {
  isAppActive_.store(true);
  appHasBeenInitialized_.store(true);
  if (std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter()) {
    session->handleAppDidBecomeActive();
  }
  APMAdExposureReporter::sharedInstance()->handleAppDidBecomeActive();
  // A screen reached while inactive is logged now. The destructor waits for
  // the queue, so the block never outlives the reporter.
  queue_->async([this] {
    if (currentScreen_ != previousScreen_ && APMIsAutomaticScreenReportingEnabled()) {
      logViewScreenEvent(previousScreen_, currentScreen_, {});
    }
  });
}

void APMScreenViewReporter::applicationWillResignActive() {
  std::shared_ptr<APMScreen> screen;
  if (APMIsAutomaticScreenReportingEnabled() && isAppActive()) screen = currentScreen();
  if (std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter()) {
    session->handleAppWillResignActiveWithScreen(screen);
  }
  APMAdExposureReporter::sharedInstance()->handleAppWillResignActiveWithScreen(screen);
  isAppActive_.store(false);
}

std::shared_ptr<APMScreen> APMScreenViewReporter::currentScreen() {
  std::shared_ptr<APMScreen> screen;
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
  if (!isAppActive() && appHasBeenInitialized()) return parameters;
  std::shared_ptr<APMScreen> screen = currentScreen();
  if (!screen) return parameters;
  parameters["_si"] = foundation::Value(screen->instanceID());
  if (screen->className() && !screen->className()->empty()) parameters["_sc"] = foundation::Value(*screen->className());
  if (screen->name() && !screen->name()->empty()) parameters["_sn"] = foundation::Value(*screen->name());
  return parameters;
}

int64_t APMScreenViewReporter::incrementScreenInstanceID() {
  // Wraps like the 64-bit counter it is.
  return static_cast<int64_t>(static_cast<uint64_t>(currentScreenInstanceID_.fetch_add(1)) + 1);
}

void APMScreenViewReporter::setCurrentViewController(const std::shared_ptr<ui::ViewController>& viewController) {
  if (!viewController) {
    APMMeasurement::monitor()->log(3, 31005, "Received nil view controller");
    return;
  }
  queue_->sync([&] {
    if (!APMFeatureHost::isEngineEnabled()) return;
    if (currentViewController_.lock() == viewController) {
      APMMeasurement::monitor()->log(7, 31006, "View controller already tracked. Class, ID",
                                     viewController->objectClass()->name(),
                                     currentScreen_ ? currentScreen_->instanceID() : int64_t{0});
      return;
    }
    std::string className = APMScreenClassNameForClassName(viewController->objectClass()->name());
    if (codePointCount(className) > kMaximumScreenClassLength) {
      std::string trimmed = firstCodePoints(className, kMaximumScreenClassLength);
      APMMeasurement::monitor()->log(7, 31007,
                                     "Trimmed name of default screen class. Original screen class, trimmed screen "
                                     "class",
                                     className, trimmed);
      className = std::move(trimmed);
    }
    APMDataTypeValidator::Code code{};
    if (!APMDataTypeValidator::isValidScreenParameterValue(className, &code)) {
      APMMeasurement::monitor()->log(3, 31008, "Received invalid default screen class", className);
      return;
    }
    std::shared_ptr<APMScreen> screen = APMViewControllerScreen(*viewController);
    if (!screen) {
      screen = std::make_shared<APMScreen>(std::nullopt, className, incrementScreenInstanceID());
      APMSetViewControllerScreen(*viewController, screen);
    }
    currentViewController_ = viewController;
    if (screen == currentScreen_) return;
    APMMeasurement::monitor()->log(7, 31010, "Tracking view controller. Class, ID", className, screen->instanceID());
    std::shared_ptr<APMScreen> previous = currentScreen_ ? currentScreen_->copy() : nullptr;
    currentScreen_ = screen;
    postScreenDidChangeNotification(previous, screen);
    if (APMIsAutomaticScreenReportingEnabled()) logViewScreenEvent(previous, screen, {});
  });
}

void APMScreenViewReporter::logViewScreenEvent(const std::shared_ptr<APMScreen>& previous,
                                               const std::shared_ptr<APMScreen>& newScreen,
                                               const foundation::Value::Dictionary& extra) {
  if (!newScreen) return;
  if (!isAppActive() && appHasBeenInitialized()) {
    APMMeasurement::monitor()->log(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  foundation::Value::Dictionary parameters = extra;
  for (auto& [key, value] : APMScreenParametersForScreen(newScreen)) parameters[key] = value;
  if (previous) {
    for (auto& [key, value] : APMPreviousScreenParametersForScreen(previous)) parameters[key] = value;
    std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter();
    if (session && APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled()) {
      int64_t milliseconds = session->cutFreerideEngagementTimeMillis();
      if (milliseconds > 0) parameters["_et"] = foundation::Value(milliseconds);
    }
  }
  if (!APMIsAutomaticScreenReportingEnabled()) parameters["_mst"] = foundation::Value(int64_t{1});
  const bool manual = newScreen->isManuallyTracked();
  previousScreen_ = newScreen;
  APMFeatureHost::logInternalEvent(manual ? "app" : "auto", "_vs", parameters,
                                   manual ? std::optional<double>(newScreen->eventTimestamp()) : std::nullopt);
}

void APMScreenViewReporter::postScreenDidChangeNotification(const std::shared_ptr<APMScreen>& previous,
                                                            const std::shared_ptr<APMScreen>& newScreen) {
  if (!isAppActive()) return;
  if (previous) {
    if (std::shared_ptr<APMSessionReporter> session = APMFeatureHost::sessionReporter()) {
      session->handleScreenDidChange(previous, newScreen);
    }
  }
  APMAdExposureReporter::sharedInstance()->handleScreenDidChange(previous, newScreen);
}

void APMScreenViewReporter::setVevividePerfDelegate(const std::shared_ptr<APMScreenViewReporterDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  if (delegate && delegate_.lock()) {
    APMMeasurement::monitor()->log(3, 31016, "Tried to override screen reporter delegate");
    return;
  }
  delegate_ = delegate;
}

std::shared_ptr<APMScreenViewReporterDelegate> APMScreenViewReporter::vevividePerfDelegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void APMScreenViewReporter::trackScreenWithParameters(const foundation::Value::Dictionary&, double) {}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>&, const std::optional<std::string>&) {}

}  // namespace tessera
