/*
 * Decides when a session begins and measures how long the app is engaged, logging "_s", "_e" and
 * "_ab". Session starts take a snapshot of the present state and run later in event order, where a
 * changed session number drops them. Two main-queue alarms drive the rest: one starts a pending
 * session after a minimum time, the other reports engagement at intervals. The persisted
 * configuration holds the session number, the pending flag and the last activity in wall time,
 * while engagement is measured between uptime marks kept in memory.
 */
#include "measurement/features/APMSessionReporter.h"

#include <algorithm>
#include <cmath>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMScreen.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"

namespace tessera {
namespace {

constexpr const char* kSessionOrigin = "auto";

void logEvent(const std::string& name, const foundation::Value::Dictionary& parameters) {
  APMFeatureHost::logInternalEvent(kSessionOrigin, name, parameters);
}

}  // namespace

// Callers need shared ownership because the timers and queued steps hold the reporter through
// weak_from_this.
std::shared_ptr<APMSessionReporter> APMSessionReporter::create(std::shared_ptr<APMPersistedConfig> persistedConfig) {
  return std::shared_ptr<APMSessionReporter>(new APMSessionReporter(std::move(persistedConfig)));
}

// Arms neither timer: weak_from_this is still empty during construction, so callbacks made here
// could never reach the reporter. setReportingEnabled and handleAppDidBecomeActive arm them later.
APMSessionReporter::APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)),
      sessionStartTimer_(std::make_unique<APMAlarm>(dispatch::Queue::main(), "Session timer")),
      userEngagementTimer_(std::make_unique<APMAlarm>(dispatch::Queue::main(), "Engagement timer")) {
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  minimumSessionInterval_.store(std::max(0.0, config->sessionDefaultMinimumInterval()));
  timeoutSessionInterval_.store(std::max(0.0, config->sessionDefaultTimeoutInterval()));
  const double now = currentUptime();
  engagementStartUptime_.store(now);
  freerideEngagementStartUptime_.store(now);
  // Replaces whatever pending flag was stored by the last launch. It must follow the store of the
  // timeout above, which isSessionExpired reads.
  persistedConfig_->setStartNewSession(shouldStartNewSession());
  persistedConfig_->setEngagementTimeBeforeSessionStart(0.0);
}

APMSessionReporter::~APMSessionReporter() {
  sessionStartTimer_->cancel();
  userEngagementTimer_->cancel();
}

// Turning reporting on again while a timer is running leaves that timer alone, so repeated calls
// do not push its firing back. The session timer also needs a pending start, and the engagement
// timer an active app.
void APMSessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_.store(enabled);
  if (!enabled) {
    sessionStartTimer_->cancel();
    userEngagementTimer_->cancel();
    return;
  }
  if (persistedConfig_->startNewSession() && !sessionStartTimer_->scheduledTimestamp()) rescheduleSessionStartTimer();
  if (APMIsAppActive() && !userEngagementTimer_->scheduledTimestamp()) rescheduleUserEngagementTimer();
}

void APMSessionReporter::setMinimumSessionInterval(double seconds) {
  if (seconds < 0) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 33000,
                             "Received negative minimum session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  minimumSessionInterval_.store(seconds);
  // An already running timer is set again with the new minimum; if none is running, the value
  // waits for the next rescheduling.
  if (persistedConfig_->startNewSession() && sessionStartTimer_->scheduledTimestamp()) rescheduleSessionStartTimer();
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 33001,
                             "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  // No timer depends on the timeout; isSessionExpired reads it at each check, so the new value
  // applies from the next one.
  timeoutSessionInterval_.store(seconds);
}

bool APMSessionReporter::shouldStartNewSession() { return APMIsAppActive() && isSessionExpired(); }

// The absolute difference makes a clock set back by more than the timeout expire the session too.
// The comparison is strict: with a timeout of 1800 s, a gap of 1800 s is still within the session
// and 1801 s is not.
bool APMSessionReporter::isSessionExpired() {
  return std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime()) >
         timeoutSessionInterval_.load();
}

// An expired session is left untouched, so its stored time keeps marking it as expired until a new
// session or an engagement event updates it.
bool APMSessionReporter::extendSession() {
  if (isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
  // Raising the number also invalidates the requests still queued: one made at session 4 is
  // dropped by inSessionOrder once this has stored 5.
  persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  persistedConfig_->setStartNewSession(false);
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

// Captured at the moment of the request because the step runs later, when the app may have become
// inactive or time has passed.
APMSessionReporter::StartRequest APMSessionReporter::startRequest() {
  StartRequest request;
  request.sessionNumber = persistedConfig_->sessionNumber();
  request.clockTime = currentClockTime();
  request.appActive = APMIsAppActive();
  request.sessionExpired = isSessionExpired();
  return request;
}

// Runs step in event order, if the reporter still exists and no session began since the request.
// Of two requests made at session 7, the first to start a session stores 8 and the second is then
// discarded.
void APMSessionReporter::inSessionOrder(const StartRequest& request,
                                        std::function<void(APMSessionReporter&)> step) {
  std::weak_ptr<APMSessionReporter> weakSelf = weak_from_this();
  APMFeatureHost::runInEventOrder([weakSelf, request, step = std::move(step)] {
    std::shared_ptr<APMSessionReporter> self = weakSelf.lock();
    // A session started since the request was made has answered it.
    if (!self || self->persistedConfig_->sessionNumber() != request.sessionNumber) return;
    step(*self);
  });
}

// Asks for a session without looking at the pending flag or at expiry; startSession still requires
// that the app was active and reporting is on.
void APMSessionReporter::logSessionStartEvent() {
  const StartRequest request = startRequest();
  inSessionOrder(request, [request](APMSessionReporter& self) { self.startSession(request); });
}

// Uses the app state and time of the request, not those of the moment it runs. When it returns
// early, the session number and pending flag are unchanged, so a pending start stays pending.
void APMSessionReporter::startSession(const StartRequest& request, bool clearPropertiesFirst) {
  if (!request.appActive) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 33005, "Session start event not logged. Application is not active");
    return;
  }
  if (!reportingEnabled_.load()) return;
  // Must come before the session number is read below, or the new session would be reported under
  // the previous number.
  updatePropertiesForNewSessionStart();
  // The session id is the request time cut to whole seconds: 1700000000.9 becomes 1700000000.
  const auto sessionID = static_cast<int64_t>(request.clockTime);
  const int64_t sessionNumber = persistedConfig_->sessionNumber();
  // The engine's own road stores both properties anew at once.
  if (APMFeatureHost::writeSessionStart(sessionID, sessionNumber, request.clockTime)) return;
  if (clearPropertiesFirst) setSessionID(std::nullopt, std::nullopt);
  setSessionID(sessionID, sessionNumber);
  logEvent("_s", {{"_sid", foundation::Value(sessionID)}, {"_sno", foundation::Value(sessionNumber)}});
}

void APMSessionReporter::logUserEngagementEvent() { logEngagementEventAndReturnTime(nullptr, false); }

// Returns the milliseconds it logged, or 0 when the app is inactive or reporting is off. With
// reporting off the start marks still move as below, so that engaged time is not reported later.
int64_t APMSessionReporter::logEngagementEventAndReturnTime(const std::shared_ptr<APMScreen>& screen,
                                                            bool isRedundant) {
  if (!APMIsAppActive()) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled();
  int64_t milliseconds = 0;
  if (reportingEnabled_.load()) {
    const double seconds = incurredEngagementTime();
    // The cap is applied before the conversion, which keeps the product bounded. The fraction is
    // dropped: 12.3456 s gives 12345.
    milliseconds = static_cast<int64_t>(std::min(seconds, kMaximumEngagementSeconds) * 1000.0);
    foundation::Value::Dictionary parameters{{"_et", foundation::Value(milliseconds)}};
    if (screen) {
      for (auto& [key, value] : APMScreenParametersForScreen(screen)) parameters[key] = value;
    }
    if (efficient && isRedundant) parameters["_fr"] = foundation::Value(int64_t{1});
    logEvent("_e", parameters);
  }
  const double now = currentUptime();
  engagementStartUptime_.store(now);
  // A redundant event leaves this mark in place, so its time is counted again by the next full
  // one. With the mark at 100 s, a redundant event at 110 s logs 10 s with "_fr", and a full event
  // at 130 s logs 30 s.
  if (efficient && !isRedundant) freerideEngagementStartUptime_.store(now);
  // Engagement counts as session activity and so postpones expiry.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  // The next periodic report is counted from this event, whatever caused it.
  rescheduleUserEngagementTimer();
  return milliseconds;
}

void APMSessionReporter::logAppBackgroundEvent(int64_t milliseconds) {
  if (!reportingEnabled_.load() || !APMMeasurement::remoteConfig()->appBackgroundedEventEnabled()) return;
  if (!APMIsAppActive()) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 33008, "App backgrounded event not logged. Application is not active");
    return;
  }
  foundation::Value::Dictionary parameters;
  // The time is attached only in efficient mode and when positive; otherwise "_ab" goes out
  // without "_et".
  if (milliseconds > 0 && APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled()) {
    parameters["_et"] = foundation::Value(milliseconds);
  }
  logEvent("_ab", parameters);
}

void APMSessionReporter::handleAppDidBecomeActive() {
  // Both marks restart here so that time spent in the background is not counted as engagement.
  const double now = currentUptime();
  engagementStartUptime_.store(now);
  freerideEngagementStartUptime_.store(now);
  rescheduleUserEngagementTimer();
  const StartRequest request = startRequest();
  inSessionOrder(request, [request](APMSessionReporter& self) {
    // The flag is set inside the ordered step, after the session number check, so a session begun
    // in the meantime is not marked as pending again.
    if (request.appActive && request.sessionExpired) {
      self.persistedConfig_->setStartNewSession(true);
      self.persistedConfig_->setEngagementTimeBeforeSessionStart(0.0);
    }
    // A start left pending earlier also qualifies, even if the session has not expired. With
    // reporting off the flag stays set, and setReportingEnabled arms the session timer for it
    // later.
    if (self.persistedConfig_->startNewSession() && self.reportingEnabled_.load()) self.startSession(request, true);
  });
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(const std::shared_ptr<APMScreen>& screen) {
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  const bool background = config->appBackgroundedEventEnabled();
  int64_t milliseconds = 0;
  // With both settings on, no "_e" is logged: the time is cut off here and carried by "_ab".
  // Otherwise "_e" is logged, and passed as redundant when the background event is enabled.
  if (background && config->redundantEngagementRemovalEnabled()) {
    milliseconds = cutFreerideEngagementTimeMillis();
  } else {
    milliseconds = logEngagementEventAndReturnTime(screen, background);
  }
  logAppBackgroundEvent(milliseconds);
  // Has to follow the engagement call above, which sets this timer again; cancelling earlier would
  // leave it running in the background.
  userEngagementTimer_->cancel();
  if (persistedConfig_->startNewSession()) {
    sessionStartTimer_->cancel();
    // Whatever time is still uncounted after the steps above is added to the stored total, which
    // rescheduleSessionStartTimer subtracts from the minimum.
    persistedConfig_->setEngagementTimeBeforeSessionStart(persistedConfig_->engagementTimeBeforeSessionStart() +
                                                          incurredEngagementTime());
  }
}

void APMSessionReporter::handleScreenDidChange(const std::shared_ptr<APMScreen>& from,
                                               const std::shared_ptr<APMScreen>&) {
  const double seconds = incurredEngagementTime();
  // Returning here does not move the marks, so a visit of 0.6 s is not lost but added to the time
  // of a later report.
  if (!from || seconds < 1.0) return;
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  if (config->efficientEngagementReportingEnabled()) {
    if (config->redundantEngagementRemovalEnabled()) return;  // the screen view carries the time
    logEngagementEventAndReturnTime(from, true);
  } else {
    logEngagementEventAndReturnTime(from, false);
  }
}

void APMSessionReporter::rescheduleSessionStartTimer() {
  // Engagement gathered before the start shortens the wait: a minimum of 10 s with 4 s stored
  // leaves 6 s, and 12 s stored gives 0.
  const double delay = minimumSessionInterval_.load() - persistedConfig_->engagementTimeBeforeSessionStart();
  std::weak_ptr<APMSessionReporter> weakSelf = weak_from_this();
  sessionStartTimer_->runAfterDelay(std::max(0.0, delay), [weakSelf] {
    std::shared_ptr<APMSessionReporter> self = weakSelf.lock();
    if (!self) return;
    // Taken when the timer fires, not when it was set, so the session id and active state belong
    // to the firing.
    const StartRequest request = self->startRequest();
    // Only while the start is still pending: the engine's own session start
    // (first open, a background event) may have come first.
    self->inSessionOrder(request, [request](APMSessionReporter& reporter) {
      if (reporter.persistedConfig_->startNewSession()) reporter.startSession(request);
    });
  });
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  std::weak_ptr<APMSessionReporter> weakSelf = weak_from_this();
  userEngagementTimer_->runAfterDelay(APMMeasurement::remoteConfig()->sessionEventUserEngagementInterval(), [weakSelf] {
    // Posted before the reporter is looked up, so observers are told even if it is gone. The
    // logging call then sets this timer again, which makes the reports periodic; once the app is
    // inactive it returns early and the chain stops until the app becomes active or reporting is
    // enabled.
    foundation::NotificationCenter::defaultCenter()->post(kEngagementTimerDidFireNotification);
    if (auto self = weakSelf.lock()) self->logUserEngagementEvent();
  });
}

double APMSessionReporter::currentUptime() const { return base::Clock::current()->uptime(); }

// Wall time serves the values stored between launches, such as the last activity.
double APMSessionReporter::currentClockTime() const { return base::Clock::current()->wallTime(); }

double APMSessionReporter::incurredEngagementTime() {
  const bool efficient = APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled();
  // In efficient mode time runs from the mark that redundant events do not move; otherwise from
  // the last engagement event or activation.
  const double start = efficient ? freerideEngagementStartUptime_.load() : engagementStartUptime_.load();
  const double seconds = currentUptime() - start;
  if (seconds < 0) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 33004,
                             "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0.0;
  }
  return seconds;
}

// Returns the engaged time and restarts the count, so 2.5 s gives 2500 and an immediate second
// call about 0. Outside efficient mode it returns 0 and moves nothing.
int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!APMMeasurement::remoteConfig()->efficientEngagementReportingEnabled()) return 0;
  const auto milliseconds = static_cast<int64_t>(incurredEngagementTime() * 1000.0);
  freerideEngagementStartUptime_.store(currentUptime());
  return milliseconds;
}

// An empty number is passed on as no value, which is how startSession clears both properties
// before writing new ones.
void APMSessionReporter::setSessionID(std::optional<int64_t> sessionID, std::optional<int64_t> sessionNumber) {
  auto value = [](std::optional<int64_t> number) -> std::optional<foundation::Value> {
    if (!number) return std::nullopt;
    return foundation::Value(*number);
  };
  APMFeatureHost::setInternalUserProperty(value(sessionID), "_sid", kSessionOrigin);
  APMFeatureHost::setInternalUserProperty(value(sessionNumber), "_sno", kSessionOrigin);
}

// Cuts the time to whole seconds just as startSession does, so the same timestamp yields the same
// id.
std::optional<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) const {
  return APMUserAttribute::create(kSessionOrigin, "_sid", APMValue(static_cast<int64_t>(timestamp)), timestamp);
}

std::optional<APMUserAttribute> APMSessionReporter::sessionNumberProperty() const {
  return APMUserAttribute::create(kSessionOrigin, "_sno", APMValue(persistedConfig_->sessionNumber()),
                                  currentClockTime());
}

// The id is the timestamp in whole seconds, while the event itself keeps the fraction. "_aib" is
// left out, not set to 0, when the app is in the foreground.
std::optional<APMEvent> APMSessionStartEvent(int64_t sessionNumber, bool appInBackground, double timestamp) {
  APMRawParameters parameters{{"_sid", APMValue(static_cast<int64_t>(timestamp))},
                              {"_sno", APMValue(sessionNumber)}};
  if (appInBackground) parameters.emplace("_aib", APMValue(int64_t{1}));
  return APMEvent::create(kSessionOrigin, false, "_s", timestamp, 0.0, parameters);
}

}  // namespace tessera
