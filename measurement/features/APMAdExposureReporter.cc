/*
 * Turns begin and end calls for ad units into exposure events, keeping a nesting count and a start
 * time per open unit, plus one start time for the stretch in which at least one unit is open.
 * Begins are queued, while ends, cuts and restarts wait for the serial queue, so a cut sees the
 * begins queued before it. A cut logs what is open and moves the start times to the cut, so
 * consecutive events cover adjoining stretches without overlap. The time is taken before entering
 * the queue, so waiting there does not lengthen an exposure.
 */
#include "measurement/features/APMAdExposureReporter.h"

#include <cstdint>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMScreen.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/features/APMSessionReporter.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"

namespace tessera {
namespace {

constexpr const char* kAdExposureOrigin = "am";

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  static auto* shared = new std::shared_ptr<APMAdExposureReporter>(std::make_shared<APMAdExposureReporter>());
  return *shared;
}

APMAdExposureReporter::APMAdExposureReporter() : queue_(dispatch::Queue::createSerial("APMAdExposureReporter")) {
  // The observer runs on the posting thread; the destructor removes it
  // before the reporter goes.
  engagementTimer_ = foundation::NotificationCenter::defaultCenter()->addObserver(
      APMSessionReporter::kEngagementTimerDidFireNotification, nullptr, nullptr,
      [this](const foundation::Notification&) { handleEngagementTimer(); });
}

// Taking the observer off first stops new timer cuts; the empty synchronous block then waits for
// begins still queued, which hold a bare pointer to the reporter. Destroying the reporter from its
// own serial queue would make that wait block forever.
APMAdExposureReporter::~APMAdExposureReporter() {
  foundation::NotificationCenter::defaultCenter()->removeObserver(engagementTimer_);
  queue_->sync([] {});
}

double APMAdExposureReporter::currentTime() const { return base::Clock::current()->uptime(); }

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1000,
                             "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double time = currentTime();
  // The destructor waits for the queue, so the block never outlives the
  // reporter.
  pendingBegins_.fetch_add(1);
  queue_->async([this, adUnitID, time] {
    if (adUnitCounts_.size() >= kMaximumAdUnits) {
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1002, "Reached limit on ad units. Ignoring ad unit with ID",
                               adUnitID);
    } else {
      // The first open unit also starts the overall stretch. Without cuts, A from 10 s to 15 s and
      // B from 12 s to 18 s give 5000 ms for A, 6000 ms for B and, when B closes last, 8000 ms for
      // "_xa".
      if (adUnitCounts_.empty()) adExposureStartTime_ = time;
      if (!adUnitCounts_.contains(adUnitID)) adUnitStartTimes_[adUnitID] = time;
      adUnitCounts_[adUnitID] += 1;
      openUnits_.store(adUnitCounts_.size());
    }
    // Lowered after the open count is published: the other order would leave a moment in which
    // both read 0 although a unit is open, and a screen change then would skip its cut.
    pendingBegins_.fetch_sub(1);
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1003,
                             "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double time = currentTime();
  foundation::Value::Dictionary parameters = APMScreenViewReporter::sharedInstance()->screenParameters();
  // Waiting here lets the block borrow the locals by reference, and it runs behind begins already
  // queued, so an end right after a begin on the same thread finds its unit.
  queue_->sync([&] {
    auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1004, "Unknown ad unit. Ignoring ad unit with ID", adUnitID);
      return;
    }
    // With two begins of one ID the first end lowers the count from 2 to 1 and logs nothing; the
    // second end closes the unit.
    if (count->second >= 2) {
      count->second -= 1;
      return;
    }
    // Logged before the erase, because the event reads the unit's start time from the map.
    logAdUnitExposureEvent(adUnitID, time, parameters);
    adUnitCounts_.erase(adUnitID);
    adUnitStartTimes_.erase(adUnitID);
    openUnits_.store(adUnitCounts_.size());
    if (adUnitCounts_.empty()) {
      logAdExposureEvent(time, parameters);
      adExposureStartTime_ = time;
    }
  });
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(
    const foundation::Value::Dictionary& screenParameters) {
  const double time = currentTime();
  queue_->sync([&] { logExposureEvents(time, screenParameters); });
}

// Start times move on even when an event was dropped: begin at 10.0 s, cut at 10.5 s and end at
// 11.25 s give 500 and 750 ms, both too short, so nothing is logged. A nested unit logs once per
// cut, whatever its count.
void APMAdExposureReporter::logExposureEvents(double endTime, const foundation::Value::Dictionary& parameters) {
  for (const auto& [adUnitID, count] : adUnitCounts_) logAdUnitExposureEvent(adUnitID, endTime, parameters);
  if (!adUnitCounts_.empty()) logAdExposureEvent(endTime, parameters);
  updateStartTimes(endTime);
}

void APMAdExposureReporter::updateStartTimes(double time) {
  if (adUnitCounts_.empty()) return;
  for (auto& [adUnitID, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

void APMAdExposureReporter::logAdUnitExposureEvent(const std::string& adUnitID, double endTime,
                                                   const foundation::Value::Dictionary& parameters) {
  if (!reportingEnabled_.load()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1008,
                             "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!APMIsAppActive()) {
    APMProcessMonitor()->log(APMLogLevel::Verbose, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  // The fraction is cut off, so 999.9 ms becomes 999 and is dropped. IDs enter and leave both maps
  // together, so the lookup finds an existing start time.
  const auto milliseconds = static_cast<int64_t>((endTime - adUnitStartTimes_[adUnitID]) * 1000.0);
  if (milliseconds < 1000) {
    APMProcessMonitor()->log(APMLogLevel::Verbose, 1009,
                             "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  foundation::Value::Dictionary event = parameters;
  event["_ai"] = foundation::Value(adUnitID);
  event["_xt"] = foundation::Value(milliseconds);
  APMFeatureHost::logInternalEvent(kAdExposureOrigin, "_xu", event);
}

void APMAdExposureReporter::logAdExposureEvent(double endTime, const foundation::Value::Dictionary& parameters) {
  if (!reportingEnabled_.load()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!APMIsAppActive()) {
    APMProcessMonitor()->log(APMLogLevel::Verbose, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  const auto milliseconds = static_cast<int64_t>((endTime - adExposureStartTime_) * 1000.0);
  if (milliseconds < 1000) {
    APMProcessMonitor()->log(APMLogLevel::Verbose, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  foundation::Value::Dictionary event = parameters;
  event["_xt"] = foundation::Value(milliseconds);
  APMFeatureHost::logInternalEvent(kAdExposureOrigin, "_xa", event);
}

// The skip test reads pending begins before open units, matching the order in which a begin
// updates them: once the pending count is seen at 0, the units those begins opened show in the
// second read. The parameters are those of the screen being left, where the exposure so far took
// place.
void APMAdExposureReporter::handleScreenDidChange(const std::shared_ptr<APMScreen>& from,
                                                  const std::shared_ptr<APMScreen>&) {
  // No ad on screen and none coming: the cut would log and restart nothing.
  if (!from || (pendingBegins_.load() == 0 && openUnits_.load() == 0)) return;
  const double time = currentTime();
  foundation::Value::Dictionary parameters = APMScreenParametersForScreen(from);
  queue_->sync([&] { logExposureEvents(time, parameters); });
}

void APMAdExposureReporter::handleEngagementTimer() {
  logExposureEventsWithScreenParameters(APMScreenViewReporter::sharedInstance()->screenParameters());
}

// Restarts without logging, so time spent inactive is not counted for units that are still open.
void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double time = currentTime();
  queue_->sync([&] { updateStartTimes(time); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<APMScreen>& screen) {
  foundation::Value::Dictionary parameters;
  if (screen) parameters = APMScreenParametersForScreen(screen);
  // A missing screen, or one that yields no parameters, falls back to those the screen reporter
  // holds.
  if (parameters.empty()) parameters = APMScreenViewReporter::sharedInstance()->screenParameters();
  const double time = currentTime();
  queue_->sync([&] { logExposureEvents(time, parameters); });
}

}  // namespace tessera
