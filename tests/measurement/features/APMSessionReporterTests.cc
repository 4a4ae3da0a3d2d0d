/*
 * Checks the session reporter on a manual clock by posting application notifications and reading
 * back the events and user properties it logs. Becoming active starts a session if the last
 * activity lies beyond the timeout, and resigning active reports the engagement time. Timer work
 * arrives through the main run loop, so tests that wait for a timer pump that loop themselves.
 * Tests that make the application active resign it again at the end, because the shared screen
 * reporter outlives them.
 */
#include "measurement/features/APMSessionReporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"
#include "tests/common/Wait.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera {
namespace {

// A device whose boot time cannot be read: every uptime reading is -1.
class BootlessClock : public base::ManualClock {
 public:
  // Only the uptime is overridden. The wall time is still the manual clock's and moves with
  // advance().
  double uptime() const override { return -1.0; }
};

class SessionReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test's thread has to count as the main thread, since it is the one that runs the main
    // run loop below.
    dispatch::RunLoop::markMainThread();
    // Creating the shared reporter makes it observe the notifications, so that it knows the
    // application state from the first one posted.
    APMScreenViewReporter::sharedInstance();
    config = APMPersistedConfig::create(APMPersistedConfig::kSuiteName);
    ASSERT_NE(config, nullptr);
  }
  static void post(const char* name) { foundation::NotificationCenter::defaultCenter()->post(name); }
  static void becomeActive() { post(ui::kApplicationDidBecomeActiveNotification); }
  static void resignActive() { post(ui::kApplicationWillResignActiveNotification); }
  double now() const { return clock.clock().wallTime(); }

  base::ManualClockScope clock;
  std::shared_ptr<APMPersistedConfig> config;
};

TEST_F(SessionReporterTest, ASessionExpiresBeyondTheTimeoutEitherWay) {
  auto reporter = APMSessionReporter::create(config);
  ASSERT_EQ(reporter->timeoutSessionInterval(), 1800.0);
  struct Case {
    double lastActivity;  // seconds from now
    bool expired;
  };
  // The limit itself is still inside: 1,800 s ago has not expired, 1,800.001 s ago has. Distance
  // counts in both directions, so a last activity 2,000 s in the future has expired too.
  const Case cases[] = {{-1800.0, false}, {-1800.001, true}, {-10.0, false}, {2000.0, true} /* clock set back */};
  for (const Case& c : cases) {
    config->setLastSessionActivityClockTime(now() + c.lastActivity);
    EXPECT_EQ(reporter->isSessionExpired(), c.expired) << c.lastActivity;
    // Extending succeeds exactly when the session has not expired.
    EXPECT_EQ(reporter->extendSession(), !c.expired) << c.lastActivity;
  }
  // A negative timeout is raised to zero.
  reporter->setTimeoutSessionInterval(-5.0);
  EXPECT_EQ(reporter->timeoutSessionInterval(), 0.0);
}

TEST_F(SessionReporterTest, BecomingActiveAfterTheTimeoutStartsASessionAndEngagementIsCapped) {
  auto reporter = APMSessionReporter::create(config);
  test::FeatureRecorder recorder(reporter);
  config->setSessionNumber(4);
  // 4,000 s is beyond the 1,800 s timeout, so becoming active has to start a session, numbered 4 +
  // 1 = 5.
  config->setLastSessionActivityClockTime(now() - 4000.0);
  // Reporting is switched on before the application becomes active. With it off, the start would
  // stay pending.
  reporter->setReportingEnabled(true);

  becomeActive();
  ASSERT_EQ(recorder.eventNames(), std::vector<std::string>{"_s"});
  auto start = recorder.named("_s").front();
  EXPECT_EQ(start.origin, "auto");
  EXPECT_EQ(start.integer("_sno"), 5);
  EXPECT_EQ(start.integer("_sid"), static_cast<int64_t>(now()));
  // The order matters: both old properties are cleared before the new ones are set, so the new ID
  // is never paired with the old number.
  EXPECT_EQ(recorder.properties(),
            (std::vector<std::string>{"_sid=<cleared>", "_sno=<cleared>", "_sid=" + std::to_string(int64_t(now())),
                                      "_sno=5"}));

  // 5,000 s of engagement reported at resign-active: "_e" carries the cap.
  recorder.clear();
  clock.advance(5000.0);
  resignActive();
  ASSERT_EQ(recorder.eventNames(), (std::vector<std::string>{"_e", "_ab"}));
  // 5,000 s would be 5,000,000 ms, but the value stops at one hour, 3,600 s or 3,600,000 ms.
  EXPECT_EQ(recorder.named("_e").front().integer("_et"), 3600000);
  EXPECT_FALSE(recorder.named("_ab").front().has("_et")) << "efficient reporting is off";

  // Back within the timeout: the session goes on.
  recorder.clear();
  // 60 s is well inside the 1,800 s timeout, so no "_s" is expected.
  clock.advance(60.0);
  becomeActive();
  EXPECT_TRUE(recorder.named("_s").empty());
  resignActive();
}

TEST_F(SessionReporterTest, TheEngagementTimerLogsAnHourOfEngagementEachHour) {
  auto reporter = APMSessionReporter::create(config);
  test::FeatureRecorder recorder(reporter);
  reporter->setReportingEnabled(true);
  becomeActive();
  recorder.clear();
  for (size_t hour = 1; hour <= 3; ++hour) {
    clock.advance(3600.0);
    // The timer's event is logged from this thread's run loop. The last argument runs whatever is
    // ready there between checks and returns at once, and without it the wait would hold up the
    // very work it waits for.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.named("_e").size() == hour; }, test::kWaitDeadline,
                                [] { dispatch::RunLoop::runUntil([] { return false; }, 0); }))
        << hour;
    // Each event covers just the hour since the one before. A running total would give 7,200,000
    // at the second hour.
    EXPECT_EQ(recorder.named("_e").back().integer("_et"), 3600000);
  }
  resignActive();
}

// The session timer starts a session only while one is still pending: the
// engine may have started it meanwhile (its first open, a background event).
TEST_F(SessionReporterTest, TheSessionTimerStartsOnlyASessionStillPending) {
  auto reporter = APMSessionReporter::create(config);
  test::FeatureRecorder recorder(reporter);
  config->setLastSessionActivityClockTime(now() - 4000.0);
  becomeActive();  // reporting off: the start waits
  ASSERT_TRUE(config->startNewSession());
  // The first round has the session started elsewhere before the timer fires, and the second
  // leaves it pending. Only the second may log "_s".
  for (const bool pendingAtFiring : {false, true}) {
    SCOPED_TRACE(pendingAtFiring);
    recorder.clear();
    reporter->setReportingEnabled(true);
    // Enabling reporting while a start is pending arms the timer, which both rounds need before
    // the clock moves.
    ASSERT_TRUE(reporter->sessionStartTimer().hasActiveTimer());
    if (!pendingAtFiring) reporter->updatePropertiesForNewSessionStart();  // a start elsewhere
    clock.advance(reporter->minimumSessionInterval());
    ASSERT_TRUE(test::waitUntil([&] { return !reporter->sessionStartTimer().hasActiveTimer(); }, test::kWaitDeadline,
                                [] { dispatch::RunLoop::runUntil([] { return false; }, 0); }));
    // One more pass over the run loop finishes work the timer handed over as it ended. Otherwise
    // the expected count of 0 could be read too early.
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    EXPECT_EQ(recorder.named("_s").size(), pendingAtFiring ? 1u : 0u);
    reporter->setReportingEnabled(false);
    // Makes a start pending again for the second round, with reporting off until that round
    // enables it.
    config->setStartNewSession(true);
  }
  resignActive();
}

TEST_F(SessionReporterTest, AnUnreadableBootTimeGivesNoEngagementTime) {
  // Takes over from the fixture's clock for this test. It is installed before the reporter is
  // created, so the first uptime reading is already -1.
  base::ManualClockScope bootless(std::make_shared<BootlessClock>());
  auto reporter = APMSessionReporter::create(config);
  test::FeatureRecorder recorder(reporter);
  reporter->setReportingEnabled(true);
  becomeActive();
  bootless.advance(500.0);
  resignActive();
  ASSERT_EQ(recorder.named("_e").size(), 1u);
  // The event is still logged, but its time is 0 although the clock moved 500 s, since two
  // readings of -1 tell nothing about the time between.
  EXPECT_EQ(recorder.named("_e").front().integer("_et"), 0);
}

TEST_F(SessionReporterTest, OutOfOrderApplicationStatesLogNothingUnsound) {
  auto reporter = APMSessionReporter::create(config);
  test::FeatureRecorder recorder(reporter);
  reporter->setReportingEnabled(true);
  resignActive();  // before any become-active
  resignActive();
  // front() is evaluated only if the expectation fails, and then the list has an entry.
  EXPECT_TRUE(recorder.events().empty()) << recorder.eventNames().front();
  becomeActive();
  becomeActive();
  EXPECT_EQ(recorder.named("_s").size(), 1u) << "one session for a doubled become-active";
  resignActive();
}

TEST_F(SessionReporterTest, TheWorkerQueueStartBuildsItsPropertiesAndEvent) {
  auto reporter = APMSessionReporter::create(config);
  config->setSessionNumber(41);
  reporter->updatePropertiesForNewSessionStart();
  // The fraction separates two uses of the time: "_sid" drops the 0.75, while the property's set
  // time and the event's timestamp keep it.
  const double start = now() + 0.75;  // the event's own time, not the clock's
  auto sessionID = reporter->sessionIDPropertyWithTimestamp(start);
  auto sessionNumber = reporter->sessionNumberProperty();
  ASSERT_TRUE(sessionID && sessionNumber);
  EXPECT_EQ(sessionID->name(), "_sid");
  EXPECT_EQ(sessionID->origin(), "auto");
  EXPECT_EQ(sessionID->value().int64Value(), static_cast<int64_t>(start)) << "whole seconds";
  EXPECT_EQ(sessionID->lastSetTimestamp(), start);
  EXPECT_EQ(sessionNumber->name(), "_sno");
  // The update above raised the stored number from 41 to 42.
  EXPECT_EQ(sessionNumber->value().int64Value(), 42);
  // The number property takes no time from the caller and is stamped by the clock, unlike the ID
  // property with its given start.
  EXPECT_EQ(sessionNumber->lastSetTimestamp(), now());

  for (bool background : {false, true}) {
    auto event = APMSessionStartEvent(42, background, start);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), "_s");
    EXPECT_EQ(event->origin(), "auto");
    EXPECT_EQ(event->timestamp(), start);
    EXPECT_EQ(event->previousTimestamp(), 0.0);
    EXPECT_EQ(event->parameters().at("_sid").int64Value(), static_cast<int64_t>(start));
    EXPECT_EQ(event->parameters().at("_sno").int64Value(), 42);
    // "_aib" is left out altogether for a foreground start instead of being sent as 0.
    EXPECT_EQ(event->parameters().contains("_aib"), background);
    if (background) {
      EXPECT_EQ(event->parameters().at("_aib").int64Value(), 1);
    }
  }
}

}  // namespace
}  // namespace tessera
