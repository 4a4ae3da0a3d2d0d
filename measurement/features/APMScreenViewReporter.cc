#include "measurement/features/APMScreenViewReporter.h"

#include "platform/dispatch/Queue.h"
#include "platform/ui/ApplicationNotifications.h"

namespace tessera {

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMScreenViewReporter>(std::make_shared<APMScreenViewReporter>());
  return *shared;
}

APMScreenViewReporter::APMScreenViewReporter() : queue_(dispatch::Queue::createSerial("APMScreenViewReporter")) {
  auto center = foundation::NotificationCenter::defaultCenter();
  // The observers run on the posting (main) thread; the reporter outlives
  // them, since the destructor removes them first.
  becomeActive_ = center->addObserver(ui::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                                      [this](const foundation::Notification&) { applicationDidBecomeActive(); });
  resignActive_ = center->addObserver(ui::kApplicationWillResignActiveNotification, nullptr, nullptr,
                                      [this](const foundation::Notification&) { applicationWillResignActive(); });
}

APMScreenViewReporter::~APMScreenViewReporter() {
  auto center = foundation::NotificationCenter::defaultCenter();
  center->removeObserver(becomeActive_);
  center->removeObserver(resignActive_);
}

void APMScreenViewReporter::applicationDidBecomeActive() {
  isAppActive_.store(true);
  appHasBeenInitialized_.store(true);
}

void APMScreenViewReporter::applicationWillResignActive() { isAppActive_.store(false); }

void APMScreenViewReporter::trackScreenWithParameters(const foundation::Value::Dictionary&, double) {}

void APMScreenViewReporter::setScreenName(const std::optional<std::string>&, const std::optional<std::string>&) {}

}  // namespace tessera
