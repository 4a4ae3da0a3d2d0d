// APMSessionReporter: decides when a session starts, keeps it alive while
// the user is engaged, measures engagement time, and logs the engine's
// lifecycle events "_s" (session start), "_e" (user engagement) and "_ab"
// (app backgrounded), all with origin "auto", setting the session user
// properties "_sid" and "_sno" at each start. The engine owns one; the
// screen-view reporter forwards become-active, resign-active and screen
// changes to it.
//
// Two clocks, never mixed (platform/base/Clock.h): clock time, seconds since
// 1970, for session expiry and IDs; uptime, for engagement intervals (a
// clock that cannot read the boot time answers -1 for every reading, and the
// intervals collapse to zero). The "Session timer" and "Engagement timer"
// alarms fire on the main queue and hold the reporter weakly.
//
// Session starts: every decision that takes a session number (become-active,
// the session timer, logSessionStartEvent) reads the facts where it is asked
// (clock time, active, expired, the session number seen) and is carried out
// through APMFeatureHost::runInEventOrder, on the engine's worker queue where
// the engine starts its own sessions. A request that finds another session
// started since it was made does nothing, and the timer starts a session only
// while one is still pending, so no two paths take the same number.
//
// Thread-safety: the application-state calls come on the main thread, the
// screen changes on the screen-view reporter's queue, the engine's session
// checks on its worker queue; the reporter's own fields are atomic, and the
// persisted values are serialised by APMPersistedConfig. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "measurement/store/APMEvent.h"

namespace tessera {

class APMAlarm;
class APMPersistedConfig;
class APMScreen;

class APMSessionReporter : public std::enable_shared_from_this<APMSessionReporter> {
 public:
  // The engagement cap of "_e", in seconds (a constant, not a tunable).
  static constexpr double kMaximumEngagementSeconds = 3600.0;
  static constexpr const char* kEngagementTimerDidFireNotification = "kAPMSessionReporterEngagementTimerDidFire";

  // Copies the two session intervals from the tunables, starts both
  // engagement intervals now, writes the pending-start flag (active and
  // expired) and zero engagement before the start. Reporting starts off.
  static std::shared_ptr<APMSessionReporter> create(std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMSessionReporter();
  APMSessionReporter(const APMSessionReporter&) = delete;
  APMSessionReporter& operator=(const APMSessionReporter&) = delete;

  // NO cancels both alarms; YES arms the session-start timer while a start
  // is pending and, while active, the engagement timer (each when idle).
  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  // A negative interval becomes 0 (33000 / 33001).
  void setMinimumSessionInterval(double seconds);
  double minimumSessionInterval() const { return minimumSessionInterval_.load(); }
  void setTimeoutSessionInterval(double seconds);
  double timeoutSessionInterval() const { return timeoutSessionInterval_.load(); }

  // Active and expired.
  bool shouldStartNewSession();
  // |clock now - last activity| > the time-out (a clock set back counts by
  // its distance).
  bool isSessionExpired();
  // False when expired; else records clock now as the last activity.
  bool extendSession();
  // Session number + 1, no start pending, last activity = now.
  void updatePropertiesForNewSessionStart();

  // Starts a session now unless one has started since the call (see
  // "Session starts" above).
  void logSessionStartEvent();
  void logUserEngagementEvent();
  // Logs "_e" for the screen (when reporting is on) and returns its "_et"
  // milliseconds; 0 and no change at all while not active.
  int64_t logEngagementEventAndReturnTime(const std::shared_ptr<APMScreen>& screen, bool isRedundant);
  void logAppBackgroundEvent(int64_t milliseconds);

  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<APMScreen>& screen);
  void handleScreenDidChange(const std::shared_ptr<APMScreen>& from, const std::shared_ptr<APMScreen>& to);

  void rescheduleSessionStartTimer();
  void rescheduleUserEngagementTimer();
  APMAlarm& sessionStartTimer() { return *sessionStartTimer_; }
  APMAlarm& userEngagementTimer() { return *userEngagementTimer_; }

  double currentUptime() const;
  double currentClockTime() const;
  // Seconds since the engagement (or free-ride) start; never negative (33004).
  double incurredEngagementTime();
  // The free-ride time in milliseconds (no cap) and a new free-ride start;
  // 0 when efficient engagement reporting is off.
  int64_t cutFreerideEngagementTimeMillis();
  // Sets "_sid" then "_sno" (nullopt clears the property).
  void setSessionID(std::optional<int64_t> sessionID, std::optional<int64_t> sessionNumber);
  // The session properties the engine stores itself when it starts a
  // session on its worker queue: "_sid" = the whole seconds of `timestamp`
  // (clock seconds), set at that time; "_sno" = the persisted session
  // number, set now. Origin "auto".
  std::optional<APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) const;
  std::optional<APMUserAttribute> sessionNumberProperty() const;

 private:
  // What a session-start decision is based on, read where it was asked.
  struct StartRequest {
    int64_t sessionNumber = 0;  // read first, so a later start makes it stale
    double clockTime = 0;
    bool appActive = false;
    bool sessionExpired = false;
  };

  explicit APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig);

  StartRequest startRequest();
  // Runs step on the worker queue, unless a session started since request.
  void inSessionOrder(const StartRequest& request, std::function<void(APMSessionReporter&)> step);
  // The session start of request (active and enabled checks, number,
  // properties, "_s"); become-active clears the session properties first.
  void startSession(const StartRequest& request, bool clearPropertiesFirst = false);

  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::unique_ptr<APMAlarm> sessionStartTimer_;
  std::unique_ptr<APMAlarm> userEngagementTimer_;
  std::atomic<double> engagementStartUptime_{0.0};
  std::atomic<double> freerideEngagementStartUptime_{0.0};
  std::atomic<bool> reportingEnabled_{false};
  std::atomic<double> minimumSessionInterval_{0.0};
  std::atomic<double> timeoutSessionInterval_{0.0};
};

// The session start "_s" the engine logs for an event that arrives while no
// session runs (origin "auto", not public, at `timestamp`, no previous
// timestamp): "_sid" = the whole seconds of the timestamp, "_sno", and
// "_aib" = 1 only when the application is in the background.
std::optional<APMEvent> APMSessionStartEvent(int64_t sessionNumber, bool appInBackground, double timestamp);

}  // namespace tessera
