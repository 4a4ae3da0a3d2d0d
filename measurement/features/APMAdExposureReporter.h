// APMAdExposureReporter: measures how long ads were on screen. An ad
// component says when an ad unit starts and stops being shown; the reporter
// logs, with origin "am", "_xu" (one unit's exposure, with "_ai" its ID) and
// "_xa" (exposure of any ad at all), each with "_xt" in milliseconds and the
// parameters of the screen the exposure happened on. Intervals are cut at
// every screen change, every engagement-timer firing and at resign-active,
// and restart at become-active; an exposure under one second is dropped. At
// most 100 ad units are open at a time; begins of one ID nest.
//
// Time is uptime (platform/base/Clock.h), read before entering the queue.
//
// Thread-safety: callable from any thread; the open units and start times
// live on the serial queue "APMAdExposureReporter" (begin goes there
// asynchronously, end, cuts and restarts synchronously). Not copyable.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMScreen;

class APMAdExposureReporter {
 public:
  static constexpr size_t kMaximumAdUnits = 100;

  // The shared reporter, made on first use.
  static std::shared_ptr<APMAdExposureReporter> sharedInstance();

  // Listens for the engagement timer until destroyed.
  APMAdExposureReporter();
  ~APMAdExposureReporter();
  APMAdExposureReporter(const APMAdExposureReporter&) = delete;
  APMAdExposureReporter& operator=(const APMAdExposureReporter&) = delete;

  // An empty ID is refused (1000 / 1003); an end of an unknown ID logs 1004;
  // a begin with 100 units open, of a new or an open ID, logs 1002.
  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);
  // Ends the open intervals now with these screen parameters.
  void logExposureEventsWithScreenParameters(const foundation::Value::Dictionary& screenParameters);

  void handleScreenDidChange(const std::shared_ptr<APMScreen>& from, const std::shared_ptr<APMScreen>& to);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<APMScreen>& screen);
  void handleEngagementTimer();

  // Seconds of uptime.
  double currentTime() const;
  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

 private:
  // On the queue.
  void logExposureEvents(double endTime, const foundation::Value::Dictionary& parameters);
  void logAdExposureEvent(double endTime, const foundation::Value::Dictionary& parameters);
  void logAdUnitExposureEvent(const std::string& adUnitID, double endTime,
                              const foundation::Value::Dictionary& parameters);
  void updateStartTimes(double time);

  std::map<std::string, int> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_ = 0.0;
  std::shared_ptr<dispatch::Queue> queue_;
  std::atomic<bool> reportingEnabled_{true};
  // Begins not yet run on the queue, and the units open (written on the
  // queue, before the begin that opened them counts as run): with neither,
  // a screen change has nothing to cut and skips the queue.
  std::atomic<int64_t> pendingBegins_{0};
  std::atomic<size_t> openUnits_{0};
  foundation::NotificationObserverToken engagementTimer_;
};

}  // namespace tessera
