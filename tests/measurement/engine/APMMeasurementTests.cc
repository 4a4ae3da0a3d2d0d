/*
 * Drives the measurement engine against a real database and checks what events, user properties,
 * consent and settings leave behind. An event enters through the analytics entry, moves from its
 * queue to the engine's worker queue, passes the filters, daily limits and session handling there,
 * and ends as a row of `raw_events`, which the fixture reads back on that same worker queue. A
 * read is therefore sound only after the analytics queue is idle. Engine, consent and settings are
 * shared by the process, so the fixture resets them around a test. What needs a fresh process or a
 * sudden death runs as a DISABLED_ child test that a parent test starts.
 */
#include "measurement/engine/APMMeasurement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMKeychainWrapper.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/ui/ApplicationNotifications.h"
#include "tests/common/ChildRun.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;
using measurement::APMPBEventConfig;
using measurement::APMPBMeasurementConfig;
using measurement::APMPBSetting;

using test::kAppID;

// A copy of what one stored row held, so it stays valid after the worker block that read the row
// has ended.
struct LoggedEvent {
  std::string origin;
  std::string name;
  double timestamp;
  Dictionary parameters;
};

class APMMeasurementTest : public testing::Test {
 protected:
  void SetUp() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
  }
  void TearDown() override {
    // Consent persists in the settings store; the next test starts without.
    APMAnalytics::clearConsent();
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    // Settings applied by a test live in a configuration that outlasts the engine; left in place,
    // a limit such as two public events per day would drop events of the next test.
    APMMeasurement::remoteConfig()->reset();
  }

  // Returns with the database open: the analytics queue has run the start, and the empty worker
  // block waits for the components the start queued there. A fatal failure leaves just this
  // helper, so the calling test goes on, already marked as failed.
  static void start(Dictionary options = {}) {
    APMAnalytics::startWithAppID(kAppID, "fa", options);
    APMAnalytics::waitUntilIdleForTesting();
    auto engine = APMMeasurement::sharedInstance();
    ASSERT_TRUE(engine);
    onWorker([] {});
    ASSERT_TRUE(engine->database()) << "the components started";
  }
  // Runs the block synchronously on the queue that owns the engine's state, so a caller's locals
  // may be captured by reference and changes made inside are in force when the call returns.
  static void onWorker(const std::function<void()>& block) {
    APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }

  // The raw events as they are stored, oldest first, without the engine's
  // launch reports.
  static std::vector<LoggedEvent> storedEvents() {
    std::vector<LoggedEvent> events;
    onWorker([&] {
      auto database = APMMeasurement::sharedInstance()->database();
      foundation::Error error;
      // Ordering by `rowid` gives the order of insertion. It is not the order of the timestamps,
      // since an event can bring a time of its own.
      auto rows = database->sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid", {},
                                                                 &error);
      // A fatal failure in here ends the block alone; callers then see the events collected up to
      // that row.
      ASSERT_TRUE(rows) << error.description();
      for (const auto& row : *rows) {
        auto data = APMDatabase::rawEventDataFromDictionary(row, &error);
        ASSERT_TRUE(data) << "a stored row is whole: " << error.description();
        if (test::isLaunchReport(data->rawEvent().origin(), data->rawEvent().name())) continue;
        Dictionary parameters;
        for (const auto& [name, value] : data->rawEvent().parameters()) parameters.emplace(name, value.object());
        events.push_back({data->rawEvent().origin(), data->rawEvent().name(), data->rawEvent().timestamp(),
                          std::move(parameters)});
      }
    });
    return events;
  }
  static std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& event : storedEvents()) names.push_back(event.name);
    return names;
  }
  // The stored events once everything logged so far has passed intake: an
  // idle analytics queue has handed its events to the worker queue, which
  // the read waits for; error events raised there take one more round.
  static std::vector<LoggedEvent> settledEvents() {
    APMAnalytics::waitUntilIdleForTesting();
    (void)storedEvents();
    // The read before this served as a barrier and its result is dropped. For
    // "1starts_with_digit", say, the first round takes the refused event through and this second
    // one lets its `_err` arrive.
    APMAnalytics::waitUntilIdleForTesting();
    return storedEvents();
  }
  static void applySettings(const std::vector<std::pair<std::string, std::string>>& settings,
                            const std::vector<std::string>& blockedEvents = {}) {
    // The message's fields are set by index, so these numbers must follow its layout: 1 takes the
    // app ID, 3 the settings and 4 the event configurations; within a setting, 0 is the name and 1
    // the value.
    auto config = APMPBMeasurementConfig::createWithMessageInfo(nullptr);
    NANOSetInt64(config.get(), 0, 1);
    NANOSetString(config.get(), 1, Value(kAppID));
    std::vector<std::unique_ptr<APMPBSetting>> items;
    // A configuration without settings is not applied at all.
    auto all = settings;
    // Added whatever the caller passes, because a test that merely blocks events has an empty
    // settings list, and its configuration would otherwise be ignored.
    all.emplace_back("measurement.upload.retry_count", "3");
    for (const auto& [name, value] : all) {
      auto setting = APMPBSetting::createWithMessageInfo(nullptr);
      NANOSetString(setting.get(), 0, Value(name));
      NANOSetString(setting.get(), 1, Value(value));
      items.push_back(std::move(setting));
    }
    NANOSetArray(config.get(), 3, items);
    std::vector<std::unique_ptr<APMPBEventConfig>> events;
    for (const std::string& name : blockedEvents) {
      auto event = APMPBEventConfig::createWithMessageInfo(nullptr);
      // Field 1 set to true is what blocks the event named in field 0.
      NANOSetString(event.get(), 0, Value(name));
      NANOSetBool(event.get(), 1, true);
      events.push_back(std::move(event));
    }
    NANOSetArray(config.get(), 4, events);
    // Applied synchronously on the worker queue, so the new settings are in force for the first
    // event logged after this helper returns.
    onWorker([&] { ASSERT_TRUE(APMMeasurement::remoteConfig()->updateMeasurementConfig(config.get())); });
  }
  // The answer comes through a callback. Blocking on the future turns that into a return value and
  // keeps the promise, captured by reference, alive until the callback has set it.
  static Dictionary userProperties() {
    std::promise<Dictionary> answer;
    APMMeasurement::sharedInstance()->userPropertiesIncludingInternal(
        true, [&](const Dictionary& properties) { answer.set_value(properties); });
    return answer.get_future().get();
  }
  // Empty when no attribute of that name is stored. Unlike the map above, the result also carries
  // the attribute's origin.
  static std::optional<APMUserAttribute> userProperty(const std::string& name) {
    std::promise<std::optional<APMUserAttribute>> answer;
    APMMeasurement::sharedInstance()->userAttributeWithName(
        name, [&](const std::optional<APMUserAttribute>& attribute) { answer.set_value(attribute); });
    return answer.get_future().get();
  }
  // Today's daily counts, and writing them.
  static APMDailyCounts dailyCounts() {
    std::optional<APMDailyCounts> counts;
    onWorker([&] {
      foundation::Error error;
      counts = APMMeasurement::sharedInstance()->database()->dailyCounts(&error);
      EXPECT_TRUE(counts) << error.description();
    });
    // The failure is already recorded inside the block; the zeros just spare the caller from
    // reading an empty optional.
    return counts.value_or(APMDailyCounts(0, 0, 0, 0, 0, 0));
  }
  // Writing the counts directly puts a test right at a limit, such as 100000 events in a day,
  // without logging that many.
  static void setDailyCounts(const APMDailyCounts& counts) {
    onWorker([&] {
      foundation::Error error;
      EXPECT_TRUE(APMMeasurement::sharedInstance()->database()->updateDailyCounts(counts, &error))
          << error.description();
    });
  }
  // Whether the stored raw event of that name was stored as real-time.
  static std::optional<bool> storedAsRealtime(const std::string& name) {
    std::optional<bool> realtime;
    onWorker([&] {
      foundation::Error error;
      auto rows = APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->recordsForQuery(
          "SELECT is_realtime FROM raw_events WHERE name = ?", {Value(name)}, &error);
      // Empty unless exactly one row has the name. A missing or a doubled event therefore fails
      // the comparison instead of passing as true or false.
      if (rows && rows->size() == 1) realtime = (*rows)[0].at("is_realtime").asInt64() == 1;
    });
    return realtime;
  }
  // The count is kept in the keychain, outside the database, so a rollback of the database does
  // not undo it by itself. "none" stands for no entry, and a caller that turns the result into a
  // number needs an entry to exist.
  static std::string firstOpenCount() {
    return APMKeychainWrapper::keychainValueWithIdentifier("_pfo", system::Bundle::main()->bundleIdentifier())
        .value_or("none");
  }
};

TEST_F(APMMeasurementTest, EventsBeforeTheStartAreStoredAfterItInOrderWithTheirTimes) {
  base::ManualClockScope clock;
  APMAnalytics::logEventWithName("first_thing", {{"n", Value(1)}});
  clock.advance(5);
  APMAnalytics::logEventWithName("second_thing", {{"label", Value("two")}});
  clock.advance(5);
  APMAnalytics::logEventWithOrigin("app", true, "given_time", {}, 12.5, false, false);
  // The pause sets the times of logging apart from the time of the start: an engine that stamped
  // the waiting events when it took them over would give t0 + 110 instead of t0 and t0 + 5.
  clock.advance(100);
  start();
  std::vector<LoggedEvent> events = settledEvents();
  ASSERT_EQ(events.size(), 3u);
  const double t0 = base::ManualClock::kDefaultWallTime;
  EXPECT_EQ(events[0].name, "first_thing");
  EXPECT_EQ(events[0].origin, "app");
  EXPECT_EQ(events[0].timestamp, t0);
  EXPECT_EQ(events[0].parameters.at("n"), Value(1));
  EXPECT_EQ(events[1].name, "second_thing");
  EXPECT_EQ(events[1].timestamp, t0 + 5);
  EXPECT_EQ(events[1].parameters.at("label"), Value("two"));
  EXPECT_EQ(events[2].name, "given_time");
  // The given time wins over the clock, which stood at t0 + 10. The event still comes last,
  // although 12.5 lies long before the other two: the order is that of logging.
  EXPECT_EQ(events[2].timestamp, 12.5);
}

TEST_F(APMMeasurementTest, TheSanitisersErrorEventReachesTheDatabase) {
  start();
  APMAnalytics::logEventWithName("1starts_with_digit", {});
  std::vector<LoggedEvent> events = settledEvents();
  // A single row: the refused event itself is not stored, and its error event takes its place,
  // naming it in `_ev`.
  ASSERT_EQ(events.size(), 1u);
  auto error = std::find_if(events.begin(), events.end(), [](const LoggedEvent& e) { return e.name == "_err"; });
  ASSERT_NE(error, events.end());
  EXPECT_EQ(error->origin, "auto");
  EXPECT_EQ(error->parameters.at("_err"), Value(2));
  EXPECT_EQ(error->parameters.at("_ev"), Value("1starts_with_digit"));
}

// One case of intake's filters: start options and server settings, the
// events logged, and what is stored.
struct IntakeCase {
  const char* label;
  // Empty members leave their mechanism untouched: without a safelist the start option is not
  // given at all, and with neither settings nor blocked events no configuration is applied.
  std::vector<std::string> safelist;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> blockedEvents;
  std::vector<std::string> logged;
  std::vector<std::string> stored;  // sorted
  std::vector<int64_t> errorCodes;  // sorted
};

// The test framework prints a parameter through this function when a case fails; without it, the
// report would show the struct's raw bytes.
void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.label; }

class APMMeasurementIntakeTest : public APMMeasurementTest, public testing::WithParamInterface<IntakeCase> {};

TEST_P(APMMeasurementIntakeTest, StoresWhatTheFiltersKeep) {
  const IntakeCase& c = GetParam();
  Dictionary options;
  if (!c.safelist.empty()) {
    Value::Array names;
    for (const auto& name : c.safelist) names.push_back(Value(name));
    options.emplace(APMAnalytics::kOptionSafelistedEvents, Value(names));
  }
  start(options);
  // The settings go to the running engine, hence after the start and before the first event is
  // logged.
  if (!c.settings.empty() || !c.blockedEvents.empty()) applySettings(c.settings, c.blockedEvents);
  for (const auto& name : c.logged) APMAnalytics::logEventWithName(name, {});
  std::vector<std::string> names;
  std::vector<int64_t> codes;
  for (const auto& event : settledEvents()) {
    if (event.name == "_err") {
      // Error events are kept apart from the rest because they are raised during intake and take
      // another round through the queues, so their place among the other events is not fixed.
      // Sorting both lists below removes that order from the comparison.
      codes.push_back(event.parameters.at("_err").asInt64());
    } else {
      names.push_back(event.name);
      if (!c.safelist.empty()) {
        // With a safelist in force, an event that passes it is marked; dropped events leave
        // neither a row nor an error code.
        EXPECT_EQ(event.parameters.at("ga_safelisted"), Value(1)) << c.label;
      }
    }
  }
  std::sort(names.begin(), names.end());
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(names, c.stored) << c.label;
  EXPECT_EQ(codes, c.errorCodes) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, APMMeasurementIntakeTest,
    testing::Values(
        IntakeCase{"no filter", {}, {}, {}, {"a_one", "b_two"}, {"a_one", "b_two"}, {}},
        IntakeCase{"safelist", {"a_one"}, {}, {}, {"a_one", "b_two"}, {"a_one"}, {}},
        IntakeCase{"blocked event", {}, {}, {"b_two"}, {"a_one", "b_two"}, {"a_one"}, {11}},
        IntakeCase{"public class blacklisted", {}, {{"measurement.upload.blacklist_public", "1"}}, {},
                   {"a_one", "b_two"}, {}, {}},
        IntakeCase{"public events per day", {}, {{"measurement.upload.max_public_events_per_day", "2"}}, {},
                   {"a_one", "b_two", "c_three", "d_four"}, {"a_one", "b_two"}, {16, 16}},
        // The first launch's "_f", "_s" and "_e" count too.
        IntakeCase{"all events per day", {}, {{"measurement.upload.max_events_per_day", "6"}}, {},
                   {"a_one", "b_two", "c_three", "d_four"}, {"a_one", "b_two", "c_three"}, {}}),
    [](const testing::TestParamInfo<IntakeCase>& info) {
      // Test names may hold letters, digits and underscores but no spaces, so "no filter" becomes
      // "no_filter".
      std::string name = info.param.label;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// An event against a live or an expired session, with the application in
// the foreground or the background, and its "extend_session" parameter.
struct SessionIntakeCase {
  const char* label;
  bool active;
  bool expired;
  // Absent means the parameter is not sent at all, which is a different case from sending it as
  // text.
  std::optional<Value> extend;
  int64_t sessionNumber;   // the stored "_sno" after the event; 0: none
  bool extended;           // the session's last activity moved to the event
  bool refused;            // 23179
};

void PrintTo(const SessionIntakeCase& c, std::ostream* os) { *os << c.label; }

class APMMeasurementSessionIntakeTest : public APMMeasurementTest,
                                        public testing::WithParamInterface<SessionIntakeCase> {};

TEST_P(APMMeasurementSessionIntakeTest, BackgroundEventsExtendStartOrEndTheSession) {
  const SessionIntakeCase& c = GetParam();
  dispatch::RunLoop::markMainThread();
  base::ManualClockScope clock;
  auto post = [](const char* name) { foundation::NotificationCenter::defaultCenter()->post(name); };
  start();
  post(ui::kApplicationDidBecomeActiveNotification);  // the session of the first open goes on
  onWorker([] {
    // `_se` is stored by hand so that the checks after the event can see whether it stays or goes
    // together with `_sid` and `_sno`.
    auto engagement = APMUserAttribute::create("auto", "_se", APMValue(int64_t{1200}), 0);
    ASSERT_TRUE(engagement);
    foundation::Error error;
    ASSERT_TRUE(APMMeasurement::sharedInstance()->database()->updateUserAttribute(*engagement, &error));
  });
  if (!c.active) post(ui::kApplicationWillResignActiveNotification);
  (void)settledEvents();
  auto persisted = APMPersistedConfig::sharedInstance();
  // Read after the move to the background has settled, so that an update made by that move is not
  // mistaken for one made by the event.
  const double lastActivity = persisted->lastSessionActivityClockTime();
  // 600 seconds leave the session live, 1801 expire it. The manual clock makes the step exact,
  // with no real waiting.
  clock.advance(c.expired ? 1801 : 600);
  // Capturing starts here, so lines of the launch and of the notifications are out of the way when
  // the refusal code is looked for.
  test::LogCapture log;
  Dictionary parameters{{"n", Value(1)}};
  if (c.extend) parameters.emplace("extend_session", *c.extend);
  APMAnalytics::logEventWithName("bg_event", parameters);
  (void)settledEvents();

  std::vector<std::string> names = storedNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "bg_event"), 1) << "the event goes on in every case";
  for (const char* name : {"_sid", "_sno", "_se"}) {
    // The three properties stand or fall together: a session that ended without a successor has
    // none of them, while a live or a new one has all three.
    EXPECT_EQ(userProperty(name).has_value(), c.sessionNumber != 0) << name;
  }
  if (c.sessionNumber != 0) {
    ASSERT_TRUE(userProperty("_sno"));
    EXPECT_EQ(userProperty("_sno")->value().int64Value(), c.sessionNumber);
  }
  // An extended session has its last activity at the event's own moment; otherwise the value read
  // before the event must be unchanged.
  EXPECT_EQ(persisted->lastSessionActivityClockTime(), c.extended ? clock.clock().wallTime() : lastActivity);
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.contains("I-ACS023179"), c.refused);
}

// The foreground pair sends the parameter too, and it has no effect there. In the background an
// expired session ends, leaving 0, unless a numeric 1 asks for more, which starts session 2. The
// text "1" is refused with a log line, and the outcome is then the same as with no parameter: 1
// while live, 0 once expired.
INSTANTIATE_TEST_SUITE_P(
    Sessions, APMMeasurementSessionIntakeTest,
    testing::Values(
        SessionIntakeCase{"foreground_live", true, false, Value(1), 1, false, false},
        SessionIntakeCase{"foreground_expired", true, true, Value(1), 1, false, false},
        SessionIntakeCase{"background_live", false, false, std::nullopt, 1, false, false},
        SessionIntakeCase{"background_expired", false, true, std::nullopt, 0, false, false},
        SessionIntakeCase{"background_live_extended", false, false, Value(1), 1, true, false},
        SessionIntakeCase{"background_expired_new_session", false, true, Value(1), 2, true, false},
        SessionIntakeCase{"background_live_text_refused", false, false, Value("1"), 1, false, true},
        SessionIntakeCase{"background_expired_text_refused", false, true, Value("1"), 0, false, true}),
    [](const testing::TestParamInfo<SessionIntakeCase>& info) { return info.param.label; });

// Feature rollouts: "_ssr" repeating the stored value (or bringing none
// while none is stored) is dropped, a new value is stored; "_ae" carries the
// stored value, and a session start is followed by "_ssr".
TEST_F(APMMeasurementTest, FeatureRolloutEventsAreStoredOncePerValue) {
  // Rollouts come through remote configuration; without it they are cleared.
  if (!runtime::lookUpClass("RUDRemoteConfig"))
    runtime::registerClassPair(runtime::allocateClassPair(runtime::rootClass(), "RUDRemoteConfig"));
  base::ManualClockScope clock;
  start();
  // A null value sends the event with no `_ffr` at all, which is how "brings none" is tried.
  auto rollouts = [](const char* value) {
    APMAnalytics::logInternalEventWithOrigin("auto", "_ssr", value ? Dictionary{{"_ffr", Value(value)}} : Dictionary{});
  };
  rollouts(nullptr);  // none stored, none brought: a duplicate
  rollouts("rollout_a:v1");
  rollouts("rollout_a:v1");
  rollouts("rollout_a:v2");
  APMAnalytics::logInternalEventWithOrigin("auto", "_ae", {{"_ev", Value("crash")}});
  std::vector<std::string> values;
  for (const LoggedEvent& event : settledEvents()) {
    auto ffr = event.parameters.find("_ffr");
    values.push_back(event.name + "=" + (ffr == event.parameters.end() ? "" : ffr->second.asString()));
  }
  // Five events go in and three come out. The empty one matches the empty store, the second v1
  // matches the stored v1, and `_ae`, logged without `_ffr`, picks up v2 because that was the
  // latest value stored before it.
  EXPECT_EQ(values, (std::vector<std::string>{"_ssr=rollout_a:v1", "_ssr=rollout_a:v2", "_ae=rollout_a:v2"}));
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->vevivideFeatureRollouts(), "rollout_a:v2");

  // A session start writes the stored value once more, after "_s".
  clock.advance(1801);
  onWorker([&] {
    APMMeasurement::sharedInstance()->reportSessionStartOnWorkerQueueWithTimestamp(clock.clock().wallTime(), false);
  });
  values.clear();
  for (const LoggedEvent& event : settledEvents()) {
    auto ffr = event.parameters.find("_ffr");
    values.push_back(event.name + "=" + (ffr == event.parameters.end() ? "" : ffr->second.asString()));
  }
  // The list still begins with the events from before, so just its end is compared.
  EXPECT_EQ(values.back(), "_ssr=rollout_a:v2");

  // A value that is not text is no duplicate either: the event is stored,
  // the stored value goes, and the refusal is reported (23190).
  auto monitor = APMMeasurement::monitor();
  // Whatever is still under way must be through before the monitor is cleared, or its report could
  // take the place of the one looked for below.
  settledEvents();
  monitor->clearMonitoringData();
  APMAnalytics::logInternalEventWithOrigin("auto", "_ssr", {{"_ffr", Value(5)}});
  std::vector<LoggedEvent> events = settledEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "_ssr");
  EXPECT_EQ(events.back().parameters.at("_ffr"), Value(5));
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->vevivideFeatureRollouts(), std::nullopt);
  Value sample = monitor->sampledData();
  // A sample that holds a report has four elements, with the report's key at index 2. The expected
  // key is built from message, level and library version by the monitor's own function, so the
  // test does not depend on how a key is written.
  ASSERT_EQ(sample.size(), 4u);
  EXPECT_EQ(sample.at(2).asString(),
            APMMonitor::monitoringDataKeyWithMessage("Unable to process vevivide feature rollouts, value is not a string.",
                                                     APMLogLevel::ErrorSilent, APMIdentity::dizOririzazizeLibraryVersion()));
}

TEST_F(APMMeasurementTest, ConsentWithdrawalResetsToANewIDAndAnEmptyDatabase) {
  start();
  APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "granted"}}));
  APMAnalytics::logEventWithName("before_withdrawal", {});
  // The event must be in the database before consent is withdrawn; otherwise an empty table
  // afterwards would prove nothing about the wipe.
  settledEvents();
  const std::optional<std::string> before = APMAnalytics::appInstanceID();
  ASSERT_TRUE(before);
  APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "denied"}}));
  APMAnalytics::waitUntilIdleForTesting();
  EXPECT_TRUE(storedEvents().empty());
  APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "granted"}}));
  const std::optional<std::string> after = APMAnalytics::appInstanceID();
  ASSERT_TRUE(after);
  // Granting consent again does not bring the old ID back: the withdrawal discarded it, so the two
  // periods cannot be joined.
  EXPECT_NE(*after, *before);
  APMAnalytics::logEventWithName("after_withdrawal", {});
  std::vector<std::string> names;
  for (const auto& event : settledEvents()) names.push_back(event.name);
  EXPECT_EQ(names, std::vector<std::string>{"after_withdrawal"}) << "the database is in use again";
}

TEST_F(APMMeasurementTest, AnOriginHoldsTwentyFivePropertiesAndChangesAreNeverRefused) {
  start();
  auto analytics = APMAnalytics::sharedInstance();
  // `_p0` to `_p24` fill the origin's 25 places and `_p25` is the one refused, which gives the
  // single error event checked below.
  for (int i = 0; i < 26; ++i) analytics->setInternalUserProperty(Value(int64_t{i}), "_p" + std::to_string(i), "app");
  // The origin is full by now, but `_p0` is already stored: a change takes no new place and goes
  // through. The next line shows that another origin has places of its own.
  analytics->setInternalUserProperty(Value(int64_t{100}), "_p0", "app");
  analytics->setInternalUserProperty(Value(int64_t{7}), "_other", "clx");
  std::vector<LoggedEvent> events = settledEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_err");
  EXPECT_EQ(events[0].parameters.at("_err"), Value(9));

  std::promise<Dictionary> answer;
  APMMeasurement::sharedInstance()->userPropertiesIncludingInternal(
      true, [&](const Dictionary& properties) { answer.set_value(properties); });
  Dictionary properties = answer.get_future().get();
  // The launch may store properties of its own under these names; they are taken out so that the
  // count covers just what this test set.
  for (const char* launch : {"_fot", "_fi", "_sid", "_sno"}) properties.erase(launch);
  EXPECT_EQ(properties.size(), 26u) << "25 of origin app, one of another origin";
  EXPECT_EQ(properties.count("_p25"), 0u);
  EXPECT_EQ(properties.at("_p0"), Value(int64_t{100}));
  EXPECT_EQ(properties.at("_other"), Value(int64_t{7}));
}

// The store holds 1,000 property names whatever their origins: the 1,001st
// name is refused by the database (not by an origin's limit, so no error
// event), while a stored name still takes a new value.
TEST_F(APMMeasurementTest, TheStoreHoldsAThousandPropertyNames) {
  start();
  auto analytics = APMAnalytics::sharedInstance();
  // The launch's own properties take places as well, so filling starts from what is there. Were
  // that 4, the loops would add 996 names: 39 origins with 25 each and 21 in a last one.
  const size_t already = userProperties().size();
  size_t set = already;
  for (int origin = 0; set < 1000; ++origin) {
    // Stopping at the limit per origin matters here: a 26th name for one origin would be refused
    // for that reason and bring an error event, and the store would not fill up.
    for (int i = 0; i < APMMeasurement::kMaxInternalUserPropertiesPerOrigin && set < 1000; ++i, ++set) {
      analytics->setInternalUserProperty(Value(int64_t{i}), "_o" + std::to_string(origin) + "p" + std::to_string(i),
                                         "origin" + std::to_string(origin));
    }
  }
  test::LogCapture log;
  // "late_origin" has no property yet, so its own limit cannot be the reason for the refusal. The
  // full store is.
  analytics->setInternalUserProperty(Value(int64_t{1}), "_one_too_many", "late_origin");
  analytics->setInternalUserProperty(Value(int64_t{99}), "_o0p0", "origin0");
  std::vector<LoggedEvent> events = settledEvents();
  EXPECT_TRUE(events.empty()) << "a full store is no origin's limit: no error event";
  // One line for the refused name and none for the change to `_o0p0`, which was stored before the
  // limit was reached.
  EXPECT_EQ(log.linesContaining("Unable to set user property").size(), 1u);

  EXPECT_EQ(userProperties().size(), 1000u);
  EXPECT_FALSE(userProperty("_one_too_many"));
  std::optional<APMUserAttribute> changed = userProperty("_o0p0");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value(), APMValue(int64_t{99}));
  EXPECT_EQ(changed->origin(), "origin0");
}

// Consent given in the start options is taken at the engine's start, with the
// source of start-up settings; withdrawn analytics storage then wipes what
// an earlier launch stored before the database is used.
TEST_F(APMMeasurementTest, ConsentInTheStartOptionsIsTakenAtTheStart) {
  start();
  APMAnalytics::logEventWithName("from_last_launch", {});
  ASSERT_EQ(settledEvents().size(), 1u);
  // Forgets the engine and the entry's state in memory but leaves the database where it is, so the
  // start below behaves like the next launch of the same app.
  APMAnalytics::resetForTesting();

  start({{"ad_storage", Value("granted")}, {"analytics_storage", Value("denied")}});
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 40);
  EXPECT_TRUE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 40);
  EXPECT_EQ(APMAnalytics::consentSettings1P(),
            Value::dictionary({{"ad_storage", "granted"}, {"analytics_storage", "denied"}}));
  EXPECT_TRUE(APMAnalytics::consentSettings1PStart().isNull()) << "the start-up settings are used once";
  EXPECT_TRUE(storedEvents().empty()) << "withdrawn consent wiped the earlier launch's events";
  EXPECT_EQ(APMAnalytics::appInstanceID(), std::nullopt);
}

// The start-up lines name the version and how to switch debug and verbose
// logging, with the public interface's launch arguments.
TEST_F(APMMeasurementTest, StartUpLinesNameTheVersionAndTheLoggingSwitches) {
  // Capturing begins before the start, because these lines are written while it runs.
  test::LogCapture log;
  start();
  EXPECT_TRUE(log.contains("Analytics v." + RUDAnalytics::topLevelVersion() + " started"));
  EXPECT_TRUE(log.contains("To enable debug logging set the following application argument: -RUDAnalyticsDebugEnabled"));
  EXPECT_FALSE(log.contains("Debug logging enabled"));
  EXPECT_FALSE(log.contains("Failed to initialize network component"));
  EXPECT_TRUE(APMMeasurement::sharedInstance()->network()) << "the client watching the measurement service";
}

// The network client's lines reach the monitor with their levels mapped
// (client 3..7 -> monitor 1, 4, 3, 6, 7, any other -> 3), which decides how
// they print (7, a debug line, prints only in debug mode).
TEST_F(APMMeasurementTest, NetworkLinesReachTheMonitorAtTheirLevels) {
  start();
  auto engine = APMMeasurement::sharedInstance();
  struct Case {
    int64_t level;
    base::LogLevel printed;
  };
  // The printed level follows from the mapping in two steps: 3 becomes 1 and prints as an error, 4
  // and 5 become 4 and 3 and both print as warnings, 6 prints as a notice. Level 2 stands for the
  // unknown ones, which become 3. Level 7 is left out, since it would print nothing outside debug
  // mode.
  for (const Case& c : {Case{3, base::LogLevel::Error}, Case{4, base::LogLevel::Warning},
                        Case{5, base::LogLevel::Warning}, Case{6, base::LogLevel::Notice},
                        Case{2, base::LogLevel::Warning}}) {
    SCOPED_TRACE(c.level);
    test::LogCapture log;
    // The code in the log is the message number behind a fixed prefix: level 3 gives 900103 and so
    // "I-ACS900103". It differs per case, so a late line of another case is not taken for this
    // one.
    const std::string code = "I-ACS90010" + std::to_string(c.level);
    engine->RULNetwork_logWithLevel(c.level, 900100 + c.level, "Network line", Value("the host"));
    ASSERT_TRUE(log.waitForLine(code));
    for (const auto& line : log.entries()) {
      if (line.text.find(code) == std::string::npos) continue;
      EXPECT_EQ(line.level, c.printed) << line.text;
      EXPECT_NE(line.text.find("Network line"), std::string::npos) << line.text;
      EXPECT_NE(line.text.find("the host"), std::string::npos) << line.text;
    }
  }
}

TEST_F(APMMeasurementTest, AChangedAppIDWipesTheStoreBeforeUse) {
  struct Row {
    const char* persistedAppID;
    bool kept;
  };
  for (const Row& row : {Row{kAppID, true}, Row{"1:111111111111:ios:0000000000000000", false}}) {
    start();
    APMAnalytics::logEventWithName("from_last_launch", {});
    settledEvents();
    APMAnalytics::resetForTesting();
    // Set between the two launches, so the second start finds an app ID that an earlier launch is
    // supposed to have left. The first row writes the ID in use, the second a different one.
    APMPersistedConfig::sharedInstance()->setAppIDFromVAD(std::string(row.persistedAppID));

    start();
    EXPECT_EQ(storedEvents().size(), row.kept ? 1u : 0u) << row.persistedAppID;
    // The start has put the current ID in place of the persisted one, so a further launch would
    // find no change and wipe nothing.
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->appIDFromVAD(), std::string(kAppID));
    // In the first row the event survives by design. It is removed here so that it does not count
    // in the second row, which works on the same database.
    onWorker([] {
      foundation::Error error;
      APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->executeSQL("DELETE FROM raw_events",
                                                                                    &error);
    });
    APMAnalytics::resetForTesting();
  }
}

TEST_F(APMMeasurementTest, TheMonitorEncodesLogContextsOfStoreInstalls) {
  auto monitor = APMMeasurement::monitor();
  for (bool fromStore : {true, false}) {
    SCOPED_TRACE(fromStore);
    APMAnalytics::resetForTesting();
    APMAEU::setIsFASForTesting(fromStore);
    // Preset to the opposite of what is expected, so the check passes only if the start really set
    // it.
    monitor->setEncodeContexts(!fromStore);
    start();
    EXPECT_EQ(monitor->encodeContexts(), fromStore);
  }
  // Both values belong to the process and not to the engine, so the fixture's reset is not relied
  // on to restore them.
  APMAEU::setIsFASForTesting(std::nullopt);
  monitor->setEncodeContexts(false);
}

// A changed advertising ID waits as a flag of the identity; the next event
// stores "_lair" = 1 (for a user with an ID) before its metadata is read.
TEST_F(APMMeasurementTest, AnAdvertisingIDResetIsReportedWithTheNextEvent) {
  start();
  auto identity = APMMeasurement::sharedInstance()->identity();
  // Raises the flag by hand, in place of an actual change of the advertising ID.
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  APMAnalytics::logEventWithName("without_user_id", {});
  settledEvents();
  EXPECT_FALSE(userProperty("_lair")) << "no user ID, nothing to report";
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty()) << "the report still waits";

  APMAnalytics::setUserID(Value("user-7"));
  APMAnalytics::logEventWithName("after_reset", {});
  settledEvents();
  std::optional<APMUserAttribute> reset = userProperty("_lair");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->value().object(), Value(1));
  EXPECT_EQ(reset->origin(), "auto");
  // The flag is lowered once the report is stored, so one reset is not reported again with later
  // events.
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  std::vector<std::string> carried;
  // An event row refers to its metadata by fingerprint, and the metadata lists the user properties
  // as they were when the event was taken in. Finding `_lair` there shows that it was stored
  // before the metadata was built; one step later, the next event would have been the first to
  // carry it.
  onWorker([&] {
    auto database = APMMeasurement::sharedInstance()->database();
    foundation::Error error;
    auto rows = database->sqliteStore(&error)->recordsForQuery(
        "SELECT metadata_fingerprint AS f FROM raw_events WHERE name = 'after_reset'", {}, &error);
    ASSERT_TRUE(rows && rows->size() == 1) << error.description();
    auto metadata = database->queryRawEventsMetadataWithFingerprint((*rows)[0].at("f").asInt64(), &error);
    ASSERT_TRUE(metadata) << error.description();
    for (const auto& attribute : measurement::NANOGetArray<measurement::APMPBUserAttribute>(metadata.get(), 2))
      carried.push_back(measurement::NANOGetString(attribute.get(), 1).asString());
  });
  EXPECT_NE(std::find(carried.begin(), carried.end(), "_lair"), carried.end()) << "the event itself carries it";
}

TEST_F(APMMeasurementTest, AnEventBuiltElsewhereGoesThroughIntakeAndNoneIsRefused) {
  start();
  // This path skips the analytics entry and hands the event straight to the engine. The settled
  // read still covers it, since it ends with a read on the worker queue.
  APMMeasurement::sharedInstance()->logEvent(APMEvent::create("app", true, "built_elsewhere", 1'700'000'000, 0, {}));
  std::vector<LoggedEvent> events = settledEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "built_elsewhere");
  EXPECT_EQ(events[0].timestamp, 1'700'000'000);

  auto monitor = APMMeasurement::monitor();
  monitor->clearMonitoringData();
  APMMeasurement::sharedInstance()->logEvent(std::nullopt);
  Value sample = monitor->sampledData();
  ASSERT_EQ(sample.size(), 4u);
  EXPECT_EQ(sample.at(2).asString(),
            APMMonitor::monitoringDataKeyWithMessage("Attempted to log nil event", APMLogLevel::WarningSampled,
                                                     APMIdentity::dizOririzazizeLibraryVersion()));
}

// What the monitor keeps of the one report `ask` makes ("" when it kept
// none), and the key it keeps for an identifier's silent error `message`.
std::string reportOf(const std::function<void()>& ask) {
  auto monitor = APMMeasurement::monitor();
  // Cleared first, so that what is found afterwards comes from `ask` and not from an earlier call.
  monitor->clearMonitoringData();
  ask();
  Value sample = monitor->sampledData();
  return sample.size() == 4 ? sample.at(2).asString() : std::string();
}
std::string silentKey(const char* message) {
  return APMMonitor::monitoringDataKeyWithMessage(message, APMLogLevel::ErrorSilent,
                                                  APMIdentity::dizOririzazizeLibraryVersion());
}

// The identifiers ask the engine's identity once there is an engine, and
// say which one failed them.
TEST_F(APMMeasurementTest, IdentifiersNameTheIdentityThatHadNoAppInstanceID) {
  // Denied analytics storage is what leaves an identity without an app instance ID, before the
  // engine exists and after. The two reports differ just in which identity was asked.
  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"analytics_storage", "denied"}}));
  auto askInstanceID = [] { EXPECT_EQ(APMIdentifiers::sharedInstance()->appInstanceID(), std::nullopt); };
  EXPECT_EQ(reportOf(askInstanceID), silentKey("Unable to fetch App Instance ID from identity shared instance"))
      << "no engine yet";
  start();
  settledEvents();
  EXPECT_EQ(reportOf(askInstanceID), silentKey("Unable to fetch App Instance ID from identity"))
      << "the engine's identity";
}

// In a process whose options name no Revavi app ID, and whose engine was
// not started through the analytics entry (which would give it one): the
// identifiers say which identity had none, the shared one before the engine
// exists, the engine's after.
TEST(APMIdentifiersChild, DISABLED_RevaviAppIDOfNoOptions) {
  // Builds a bundle folder that matches the real one except for the app ID missing from its
  // options. The original files are copied, not changed, as other tests read them.
  const std::string source = system::Bundle::main()->bundlePath();
  const std::string folder = test::homePath() + "/bundle-without-app-id";
  auto files = foundation::FileManager::defaultManager();
  ASSERT_TRUE(files->createDirectory(folder, true));
  for (const char* file : {"Info.plist", "services.plist"})
    ASSERT_TRUE(files->copyItem(source + "/" + file, folder + "/" + file)) << file;
  Value options = *foundation::PropertyList::readFile(source + "/RevaviService-Info.plist");
  options.remove("REVAVI_APP_ID");
  ASSERT_TRUE(foundation::PropertyList::writeFile(options, folder + "/RevaviService-Info.plist",
                                                  foundation::PropertyListFormat::Xml));
  // The path is switched before the identity is asked for the first time in this process. The
  // check below confirms that it found no app ID, without which the rest would test nothing.
  system::Bundle::setMainBundlePathForTesting(folder);
  ASSERT_EQ(APMIdentity::sharedInstance()->appIDFromVAD(), std::nullopt);

  auto askAppID = [] { EXPECT_EQ(APMIdentifiers::sharedInstance()->revaviAppID(), std::nullopt); };
  EXPECT_EQ(reportOf(askAppID), silentKey("Unable to fetch Revavi App ID from default options")) << "no engine yet";
  // Called directly rather than through the analytics entry, so the engine knows its app ID while
  // its identity has none from the options.
  APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, {});
  auto engine = APMMeasurement::sharedInstance();
  ASSERT_TRUE(engine);
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [] {});
  EXPECT_EQ(reportOf(askAppID), silentKey("Unable to fetch Revavi App ID from identity")) << "the engine's identity";
}

TEST_F(APMMeasurementTest, IdentifiersNameTheIdentityThatHadNoRevaviAppID) {
  // The child needs a process of its own because the main bundle and the shared identity last as
  // long as the process. The DISABLED_ prefix keeps the test out of ordinary runs, and it is
  // started here by its full name.
  test::ChildRun child = test::ChildRun::test("APMIdentifiersChild.DISABLED_RevaviAppIDOfNoOptions", {},
                                              {.captureOutput = true, .leakCheck = false});
  std::string output;
  while (std::optional<std::string> line = child.readLine()) output += *line + "\n";
  EXPECT_EQ(child.wait(), 0) << output;
  // An exit code of 0 is not enough: a filter that matches no test also ends with 0. The
  // framework's OK line shows that the child test was found and passed.
  EXPECT_NE(output.find("[       OK ] APMIdentifiersChild."), std::string::npos) << output;
  // Here the options name one: the engine's identity answers it.
  start();
  EXPECT_EQ(APMIdentifiers::sharedInstance()->revaviAppID(), APMMeasurement::sharedInstance()->identity()->appIDFromVAD());
  EXPECT_TRUE(APMIdentifiers::sharedInstance()->revaviAppID());
}

// Of the codes watched, exactly `logged` (none when null) was logged, once.
void expectOnlyLogged(const test::LogCapture& log, std::initializer_list<const char*> watched, const char* logged) {
  // The queued log lines must be in before a count of zero can mean that a code was not logged.
  ASSERT_TRUE(test::drainSharedLogger(log));
  for (const char* code : watched) {
    // The null check comes first, as a string must not be built from a null pointer. With null,
    // the expected count is zero for every code watched.
    const bool expected = logged && std::string(logged) == code;
    EXPECT_EQ(log.linesContaining(code).size(), expected ? 1u : 0u) << code;
  }
}

// The daily limits count every event, dropped ones too, log a drop once per
// thousand beyond the limit, and start again at zero on a new day.
TEST_F(APMMeasurementTest, DailyLimitsLogOncePerThousandDropsAndANewDayStartsAtZero) {
  start();
  settledEvents();
  // The day number is taken from the engine's own counts, so the test need not know how it is
  // worked out.
  const int32_t today = dailyCounts().day();
  struct Case {
    const char* label;
    APMDailyCounts before;
    bool errorEvent;
    bool stored;
    const char* logged;  // the code logged for the drop, or null
    int32_t allAfter, errorAfter;
  };
  // A drop is logged when the count before it is a whole number of thousands from the limit. For
  // error events with a limit of 1000, the counts 1000 and 2000 log, 1001 and 1999 do not; for all
  // events with 100000, 100000 and 101000 log. Error events raise their own count and leave the
  // 5000 alone. Yesterday's full counts do not hold today's event back, which becomes number 1.
  const std::vector<Case> cases = {
      {"error events at their limit", {today, 0, 5000, 0, 1000, 0}, true, false, "I-ACS023056", 5000, 1001},
      {"one beyond", {today, 0, 5000, 0, 1001, 0}, true, false, nullptr, 5000, 1002},
      {"999 beyond", {today, 0, 5000, 0, 1999, 0}, true, false, nullptr, 5000, 2000},
      {"1000 beyond", {today, 0, 5000, 0, 2000, 0}, true, false, "I-ACS023056", 5000, 2001},
      {"all events at their limit", {today, 0, 100000, 0, 0, 0}, false, false, "I-ACS023055", 100001, 0},
      {"one beyond all", {today, 0, 100001, 0, 0, 0}, false, false, nullptr, 100002, 0},
      {"1000 beyond all", {today, 0, 101000, 0, 0, 0}, false, false, "I-ACS023055", 101001, 0},
      {"yesterday's full counts", {today - 1, 3, 100000, 50000, 1000, 10}, false, true, nullptr, 1, 0},
  };
  test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Earlier rows are deleted so that the number of stored events speaks for this case alone.
    onWorker([] {
      foundation::Error error;
      APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->executeSQL("DELETE FROM raw_events", &error);
    });
    setDailyCounts(c.before);
    ASSERT_TRUE(test::drainSharedLogger(log));
    // Lines still queued from the last case are drained first and then discarded; clearing without
    // draining could let one of them slip into this case's count.
    log.clear();
    if (c.errorEvent) {
      APMAnalytics::logInternalEventWithOrigin("auto", "_err", {{"_err", Value(3)}});
    } else {
      APMAnalytics::logEventWithName("limited", {});
    }
    EXPECT_EQ(settledEvents().size(), c.stored ? 1u : 0u);
    APMDailyCounts after = dailyCounts();
    EXPECT_EQ(after.day(), today);
    EXPECT_EQ(after.allEventsCount(), c.allAfter);
    EXPECT_EQ(after.errorEventsCount(), c.errorAfter);
    if (!c.errorEvent && c.stored) {
      EXPECT_EQ(after.conversionsCount(), 0);
      EXPECT_EQ(after.publicEventsCount(), 1);
      EXPECT_EQ(after.realtimeCount(), 0);
    }
    expectOnlyLogged(log, {"I-ACS023055", "I-ACS023056"}, c.logged);
  }
}

// The real-time decision: a conversion is real-time under the day's limit
// (always for "_iap", "_f" and "_fx"); an event's own real-time mark is
// taken back beyond the limit; debug mode marks every event debug and
// real-time.
TEST_F(APMMeasurementTest, RealTimeFollowsConversionTheDailyLimitAndDebugMode) {
  start();
  settledEvents();
  const int32_t today = dailyCounts().day();
  struct Case {
    const char* name;
    Dictionary parameters;
    int32_t realtimeCount;  // already counted today (the limit is 10)
    bool debug;
    bool realtime;
    const char* logged;
  };
  // At a count of 9 the conversion and the marked event are both real-time; at 10 neither is, and
  // just the lost mark is logged. `_fx` passes at 10 as an exempt name, and debug mode lifts the
  // plain event past the same full count. The names differ because the rows stay between cases and
  // the real-time lookup wants exactly one match.
  const std::vector<Case> cases = {
      {"_conv_under", {{"_c", Value(1)}}, 9, false, true, nullptr},
      {"_conv_over", {{"_c", Value(1)}}, 10, false, false, nullptr},
      {"_fx", {{"_c", Value(1)}}, 10, false, true, nullptr},
      {"_mark_under", {{"_r", Value(1)}}, 9, false, true, nullptr},
      {"_mark_over", {{"_r", Value(1)}}, 10, false, false, "I-ACS023060"},
      {"_plain", {}, 0, false, false, nullptr},
      {"_plain_debug", {}, 10, true, true, "I-ACS023073"},
  };
  auto monitor = APMMeasurement::monitor();
  test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDailyCounts(APMDailyCounts(today, 0, 100, 0, 0, c.realtimeCount));
    monitor->setDebugModeEnabled(c.debug);
    ASSERT_TRUE(test::drainSharedLogger(log));
    log.clear();
    APMAnalytics::logInternalEventWithOrigin("auto", c.name, c.parameters);
    std::vector<LoggedEvent> events = settledEvents();
    // Switched off once the event has settled and before the checks, so a failed fatal check
    // cannot leave debug mode on for later tests.
    monitor->setDebugModeEnabled(false);
    EXPECT_EQ(storedAsRealtime(c.name), std::optional<bool>(c.realtime));
    auto stored = std::find_if(events.begin(), events.end(), [&](const LoggedEvent& e) { return e.name == c.name; });
    ASSERT_NE(stored, events.end());
    EXPECT_EQ(stored->parameters.count("_dbg"), c.debug ? 1u : 0u);
    EXPECT_EQ(dailyCounts().realtimeCount(), c.realtimeCount) << "intake never counts real-time events";
    expectOnlyLogged(log, {"I-ACS023060", "I-ACS023073"}, c.logged);
  }
}

// Whether the stored data goes before use: a wipe to retry, or app IDs
// that changed. A = the engine's app ID, G and M the current Revavi and
// RoVuz app IDs, PG and PM the persisted ones.
TEST_F(APMMeasurementTest, TheWipeDecisionFollowsRetriesAndChangedAppIDs) {
  struct Row {
    const char* label;
    int64_t retries;
    const char *a, *g, *m, *pg, *pm;
    bool wipe;
  };
  // A pending retry decides first: counts of 1 and 9 wipe although the app ID is unchanged, while
  // at 10 the retries are given up and the comparison of IDs decides, here for keeping. Without a
  // retry, "g" persisted against "g2" now means that the data belongs to another app and goes.
  const std::vector<Row> rows = {
      {"first launch", 0, "a", "g", "", "", "", false},
      {"same Revavi app ID", 0, "a", "g", "", "g", "", false},
      {"Revavi app ID changed", 0, "a", "g2", "", "g", "", true},
      {"a wipe to retry", 1, "a", "g", "", "g", "", true},
      {"the ninth retry", 9, "a", "g", "", "g", "", true},
      {"retries given up", 10, "a", "g", "", "g", "", false},
      {"RoVuz data, now Revavi without RoVuz", 0, "a", "g", "", "", "m", true},
      {"RoVuz data, now both, same RoVuz", 0, "a", "g", "m", "", "m", false},
      {"RoVuz data, now both, RoVuz changed", 0, "a", "g", "m2", "", "m", true},
      {"Revavi data, now only RoVuz", 0, "a", "", "m", "g", "", true},
      {"Revavi data, now only RoVuz, no app ID", 0, "", "", "m", "g", "", false},
      {"RoVuz data, another app ID", 0, "a", "", "", "", "m", true},
      {"RoVuz data, the same app ID", 0, "m", "", "", "", "m", false},
  };
  for (const Row& row : rows) {
    // The retry count is not an argument: the decision reads it from the analytics entry's stored
    // state, so it has to be set for each row.
    APMAnalytics::setResetRetryCount(row.retries);
    EXPECT_EQ(APMMeasurement::shouldWipeDataWithAppID(row.a, row.g, row.m, row.pg, row.pm), row.wipe) << row.label;
  }
  // A count left above zero would make the next start wipe its data.
  APMAnalytics::setResetRetryCount(0);
}

// What the start does in a process of its own: an older measurement library
// found by name is silenced, the screen-reporting hint names its switch,
// and feature rollouts stored without remote configuration linked in go.
TEST(APMMeasurementStartChild, DISABLED_StartWithAnOlderLibraryAndWithoutRemoteConfiguration) {
  // Other tests register this class for the rest of their process, and it cannot be assumed absent
  // there. That is why this one runs in a child.
  ASSERT_FALSE(runtime::lookUpClass("RUDRemoteConfig")) << "a fresh process has no remote configuration";
  // Stands in for the older library's object. Its flag begins as true, so finding it false later
  // proves that the disabling message arrived.
  struct Older : runtime::RuntimeObject {
    using RuntimeObject::RuntimeObject;
    bool enabled = true;
  };
  static const runtime::Message<std::shared_ptr<runtime::RuntimeObject>()> sharedInstance{"sharedInstance"};
  static const runtime::Message<void(bool)> setIsEnabled{"setIsEnabled:"};
  // Static, so the class method's block below can return it without capturing it. It is filled
  // after the registration, because an instance needs the finished class.
  static std::shared_ptr<Older> older;
  auto pair = runtime::allocateClassPair(runtime::rootClass(), "VUREdavuvivoda");
  // Kept because the pair is moved into the registration below, after which it can no longer be
  // asked for the class.
  runtime::Class* cls = pair.get();
  cls->addMethod(setIsEnabled.selector(),
                 runtime::implementationWithBlock([](Older& self, bool enabled) { self.enabled = enabled; }));
  // `sharedInstance` is sent to the class itself, so its method goes on the metaclass;
  // `setIsEnabled:` is sent to the instance and sits on the class.
  pair->metaclass()->addMethod(sharedInstance.selector(), runtime::implementationWithBlock([](runtime::RuntimeObject&) {
                                 return std::static_pointer_cast<runtime::RuntimeObject>(older);
                               }));
  ASSERT_TRUE(runtime::registerClassPair(std::move(pair)));
  older = std::make_shared<Older>(cls);

  RUDAnalytics::load();
  // Stored before the start, since it is the start that has to find the value and remove it.
  APMPersistedConfig::sharedInstance()->setVevivideFeatureRollouts(std::string("rollout_a:v1"));
  test::LogCapture log;
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  ASSERT_TRUE(APMMeasurement::sharedInstance());
  APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [] {});
  ASSERT_TRUE(APMMeasurement::sharedInstance()->didInitializeComponents());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->vevivideFeatureRollouts(), std::nullopt);
  EXPECT_FALSE(older->enabled);
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("[I-ACS023210] VUREdavuvivoda has been disabled").size(), 1u);
  EXPECT_EQ(log.linesContaining("VevivideAutomaticScreenReportingEnabled to NO (boolean) in the Info.plist").size(),
            1u);
  // Lets go of the object here rather than during the destruction of statics at the end of the
  // process.
  older.reset();
}

TEST_F(APMMeasurementTest, StoredRolloutsStayOnlyWithRemoteConfigurationAndAnOlderLibraryIsSilenced) {
  test::ChildRun child =
      test::ChildRun::test("APMMeasurementStartChild.DISABLED_StartWithAnOlderLibraryAndWithoutRemoteConfiguration", {});
  std::string output;
  while (std::optional<std::string> line = child.readLine()) output += *line + "\n";
  EXPECT_EQ(child.wait(), 0) << output;
  EXPECT_NE(output.find("[       OK ] APMMeasurementStartChild."), std::string::npos) << output;
  // Here remote configuration is linked in: the stored rollouts stay.
  if (!runtime::lookUpClass("RUDRemoteConfig"))
    runtime::registerClassPair(runtime::allocateClassPair(runtime::rootClass(), "RUDRemoteConfig"));
  // The counterpart to the child's run: the same stored value and the same start, but with the
  // class registered, so what differs in the outcome comes from that class.
  APMPersistedConfig::sharedInstance()->setVevivideFeatureRollouts(std::string("rollout_a:v1"));
  start();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->vevivideFeatureRollouts(), "rollout_a:v1");
}

TEST_F(APMMeasurementTest, SixteenThreadsLoseNothingAndKeepTheirOrder) {
  start();
  constexpr int kThreads = 16;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        // Thread and running number travel in the event itself, which lets the stored rows be
        // sorted back to their source later.
        APMAnalytics::logEventWithName("thread_event", {{"t", Value(int64_t{t})}, {"i", Value(int64_t{i})}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<LoggedEvent> events = settledEvents();
  // 16 threads with 200 events each make 3200. The count rules out losses and doubles, the loop
  // below a change of order.
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEvents));
  std::map<int64_t, int64_t> next;
  for (const auto& event : events) {
    const int64_t t = event.parameters.at("t").asInt64();
    // A thread's entry starts at 0 in the map and moves up with each of its events, so its numbers
    // must come as 0, 1, 2 and so on. How the threads mix with one another is left open.
    EXPECT_EQ(event.parameters.at("i").asInt64(), next[t]++) << "thread " << t;
  }
}

TEST_F(APMMeasurementTest, AFirstOpenThatRollsBackLeavesTheFirstOpenCountAlone) {
  start();
  const std::string before = firstOpenCount();
  onWorker([] {
    foundation::Error error;
    // The trigger aborts the insertion of `_f` rows alone, which makes the storing fail inside the
    // database, at a point that no wrong parameter could reach.
    ASSERT_TRUE(APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->executeSQL(
        "CREATE TRIGGER refuse_first_open BEFORE INSERT ON raw_events WHEN NEW.name = '_f' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        &error))
        << error.description();
  });
  APMAnalytics::logInternalEventWithOrigin("auto", "_f", {});
  // An ordinary event behind the refused one: once it is stored, the refused one has been dealt
  // with, and the engine has gone on working after the failure.
  APMAnalytics::logEventWithName("after_refusal", {});
  settledEvents();
  EXPECT_EQ(storedNames(), std::vector<std::string>{"after_refusal"});
  EXPECT_EQ(firstOpenCount(), before) << "the first open was not stored";

  onWorker([] {
    foundation::Error error;
    APMMeasurement::sharedInstance()->database()->sqliteStore(&error)->executeSQL("DROP TRIGGER refuse_first_open",
                                                                                  &error);
  });
  APMAnalytics::logInternalEventWithOrigin("auto", "_f", {});
  settledEvents();
  // Needs a numeric count, which the launch's own first open has provided: a count of 1 before
  // becomes 2. The refused attempt in between must not have added to it.
  EXPECT_EQ(firstOpenCount(), std::to_string(std::stoll(before) + 1)) << "the stored first open is counted";
}

constexpr const char* kLoggingChildHomeVariable = "APM_MEASUREMENT_CHILD_HOME";

// Logs events as fast as it can and writes the number of every event the
// listeners heard (which they do once it is committed), until it is killed.
TEST(APMMeasurementKillChild, DISABLED_LogUntilKilled) {
  // Moves into the parent's directory, named by the environment variable, so that the database
  // outlives this process and the parent can open it.
  ASSERT_FALSE(test::enterParentHome(kLoggingChildHomeVariable).empty());
  APMAnalytics::resetForTesting();
  RUDAnalytics::load();
  APMAnalytics::addLogEventListener([](const APMEvent& event) {
    // The launch's own events are heard here as well, but they have no `n` and are not reported.
    auto n = event.parameters().find("n");
    if (n == event.parameters().end()) return;
    // Written straight to the descriptor as one whole line: with buffered output, lines could be
    // lost in this process's memory when it is killed, and the parent would expect too few events.
    std::string line = "e" + std::to_string(n->second.object().asInt64()) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  });
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  // The process ID keeps the rounds apart in the shared database: process 1234 numbers its events
  // from 1234000000, process 1235 from 1235000000, and 100000 events stay well within the million
  // between them.
  const int64_t base = static_cast<int64_t>(::getpid()) * 1000000;
  for (int64_t i = 0; i < 100000; ++i) {
    APMAnalytics::logEventWithName("killed_while_logging",
                                   {{"n", Value(base + i)}, {"text", Value(std::string(64, 'x'))}});
    // Waiting after 16 events keeps the backlog small, so commits and reports go on alongside the
    // logging and the kill falls among them.
    if (i % 16 == 15) APMAnalytics::waitUntilIdleForTesting();
  }
  ::pause();
}

TEST_F(APMMeasurementTest, KilledWhileLoggingKeepsEveryCommittedEventWhole) {
  // A fixed seed makes the number of lines read before each kill the same in every run, though the
  // exact moment of the kill still depends on the timing of the child.
  std::mt19937 random(20261213);
  std::set<int64_t> reported;
  for (int round = 0; round < 5; ++round) {
    const size_t lines = std::uniform_int_distribution<size_t>(1, 80)(random);
    test::ChildRun child = test::ChildRun::test("APMMeasurementKillChild.DISABLED_LogUntilKilled",
                                                {std::string(kLoggingChildHomeVariable) + "=" + test::homePath()},
                                                {.captureOutput = true, .leakCheck = false});
    ASSERT_TRUE(child.started());
    auto readLine = [&] {
      std::optional<std::string> line;
      // Passes over the test framework's own output and empty lines; the check for an empty line
      // must come before the look at its first character. "e1234000005" then yields 1234000005.
      while ((line = child.readLine()) && (line->empty() || (*line)[0] != 'e')) {
      }
      if (line) reported.insert(std::stoll(line->substr(1)));
      return line.has_value();
    };
    for (size_t i = 0; i < lines; ++i) ASSERT_TRUE(readLine()) << "round " << round;
    EXPECT_TRUE(child.kill());
    // The child may have written further numbers before it died. They are still in the pipe and
    // count as reported, so they are read to the end.
    while (readLine()) {
    }
  }

  // The next process finds every committed event, each row whole.
  foundation::Error error;
  // The database is opened without starting an engine, so no launch adds events or wipes anything
  // before the rows are examined.
  auto database = APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName,
                                                    APMPersistedConfig::sharedInstance(), &error);
  ASSERT_TRUE(database) << error.description();
  auto rows = database->sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events", {}, &error);
  ASSERT_TRUE(rows) << error.description();
  std::set<int64_t> found;
  for (const auto& row : *rows) {
    auto data = APMDatabase::rawEventDataFromDictionary(row, &error);
    ASSERT_TRUE(data) << "a stored row is whole: " << error.description();
    if (test::isLaunchReport(data->rawEvent().origin(), data->rawEvent().name())) continue;
    auto n = data->rawEvent().parameters().find("n");
    ASSERT_NE(n, data->rawEvent().parameters().end());
    // The fixed text of 64 characters shows that an event's parameters came back complete and not
    // just its number.
    EXPECT_EQ(data->rawEvent().parameters().at("text").object(), Value(std::string(64, 'x')));
    found.insert(n->second.object().asInt64());
  }
  // Checked in one direction only. The kill may fall between the commit and the report, so the
  // database may hold events that were not reported, but a reported one must be there.
  for (int64_t n : reported) EXPECT_TRUE(found.count(n)) << "event " << n << " was lost";
}

}  // namespace
}  // namespace tessera
