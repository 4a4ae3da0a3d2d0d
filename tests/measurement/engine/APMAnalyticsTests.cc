/*
 * Drives the analytics front end through its static calls and checks what listeners, stored
 * settings and the log show afterwards. Calls are queued on the analytics queue and the engine's
 * work goes on to a worker queue, so a test acts, waits with idle and then reads the result. The
 * state is static and shared by the process, which is why the fixture resets it before and after
 * each test. A refused call shows in one of three ways: an error event, a captured log line, or
 * the monitor's health sample for levels that don't print.
 */
#include "measurement/engine/APMAnalytics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/store/APMEvent.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;

using test::kAppID;

// A copy of an event with its parameters unwrapped to plain values, so a test can keep it after
// the listener's call has ended.
struct HeardEvent {
  std::string origin;
  std::string name;
  double timestamp;
  Dictionary parameters;
};

// What the listeners hear, collected from the analytics queue.
class Heard {
 public:
  APMLogEventListener listener() {
    // The lambda keeps a bare this pointer, so the Heard object has to live as long as events can
    // still reach the listener.
    return [this](const APMEvent& event) {
      // What the engine reports about its own launch is left out, so the counts don't depend on
      // how the start went.
      if (test::isLaunchReport(event.origin(), event.name())) return;
      Dictionary parameters;
      for (const auto& [name, value] : event.parameters()) parameters.emplace(name, value.object());
      // The parameters are built before the lock is taken, which keeps the locked part to one
      // push.
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({event.origin(), event.name(), event.timestamp(), std::move(parameters)});
    };
  }
  std::vector<HeardEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    // Loops over the copy that events returns. Taking the lock here as well would deadlock, since
    // the mutex isn't recursive.
    for (const auto& event : events()) names.push_back(event.name);
    return names;
  }
  // The error events' codes and offending values.
  std::vector<std::pair<int64_t, std::string>> errors() const {
    std::vector<std::pair<int64_t, std::string>> errors;
    for (const auto& event : events()) {
      if (event.name != "_err") continue;
      auto ev = event.parameters.find("_ev");
      // The offending value is optional and becomes an empty string when absent, while the code is
      // required in an error event.
      errors.emplace_back(event.parameters.at("_err").asInt64(), ev == event.parameters.end() ? "" : ev->second.asString());
    }
    return errors;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HeardEvent> events_;
};

class APMAnalyticsTest : public testing::Test {
 protected:
  void SetUp() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    // The public interface must be present in the process: an ad library's start defers to it, and
    // the consent tests call it.
    RUDAnalytics::load();
  }
  void TearDown() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    // A cached value, such as the one that switches third-party consent off, would otherwise carry
    // over into the next test.
    APMMeasurement::remoteConfig()->reset();
  }

  // Options passed by a test replace this dictionary as a whole, log tag included.
  static void start(Dictionary options = {{APMAnalytics::kOptionLogTag, Value("[Test/Analytics]")}}) {
    APMAnalytics::startWithAppID(kAppID, "fa", options);
    // The start is only queued by the call above. Once it has run, the shared engine exists and
    // the next step can use its scheduler. The worker queue may hand work back to the analytics
    // queue, hence the second wait at the end.
    APMAnalytics::waitUntilIdleForTesting();
    // The engine finishes its start on the worker queue: an identity read
    // before that step would race it.
    APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [] {});
    APMAnalytics::waitUntilIdleForTesting();
  }
  static void idle() { APMAnalytics::waitUntilIdleForTesting(); }

  // The monitor's health sample after action: the reports at levels that
  // never print (2, 5) are read from it.
  static std::pair<int64_t, std::string> healthReportOf(const std::function<void()>& action) {
    // Clearing first leaves only what the action caused. A usable sample has four parts, of which
    // the second is the count and the third the message key. A sample of another size answers 0
    // and an empty string, which can't match an expected report.
    auto monitor = APMMeasurement::monitor();
    monitor->clearMonitoringData();
    action();
    idle();
    Value sample = monitor->sampledData();
    if (sample.size() != 4) return {0, ""};
    return {sample.at(1).asInt64(), sample.at(2).asString()};
  }
  // The key depends on the level and the library version as well as on the text, so the monitor's
  // own function builds it.
  static std::string healthKey(APMLogLevel level, const std::string& message) {
    return APMMonitor::monitoringDataKeyWithMessage(message, level, APMIdentity::dizOririzazizeLibraryVersion());
  }
};

TEST_F(APMAnalyticsTest, EventsBeforeTheStartWaitAndKeepTheirOrderAndTimes) {
  // The calls come 0, 5, 5 and 10 s after t0, and the start at 110 s. Each event must carry the
  // time of its call and not of the start, except for the last, which brings its own 12.5.
  base::ManualClockScope clock;
  Heard heard;
  APMAnalytics::addLogEventListener(heard.listener());
  APMAnalytics::logEventWithName("first_thing", {{"n", Value(1)}});
  clock.advance(5);
  APMAnalytics::logInternalEventWithOrigin("clx", "_ae", {{"n", Value(2)}});
  APMAnalytics::logEventWithName("screen_view", {{"screen_name", Value("Main")}});
  clock.advance(5);
  APMAnalytics::logEventWithOrigin("app", true, "given_time", {}, 12.5, false, false);
  EXPECT_TRUE(heard.events().empty()) << "nothing runs before the start";
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());

  clock.advance(100);
  start();
  const double t0 = base::ManualClock::kDefaultWallTime;
  // A screen_view is handed to the screen reporter, which logs it as its own
  // "_vs" (from its queue, so in no fixed place) at the time of the call.
  ASSERT_TRUE(test::waitUntil([&] { return heard.count() == 4; }));
  // Of the four events, the "_vs" is checked wherever it turns up, and the other three keep their
  // order for the checks by index.
  std::vector<HeardEvent> events;
  for (const HeardEvent& event : heard.events()) {
    if (event.name != "_vs") {
      events.push_back(event);
      continue;
    }
    EXPECT_EQ(event.origin, "app");
    EXPECT_EQ(event.timestamp, t0 + 5);
    EXPECT_EQ(event.parameters.at("_sn"), Value("Main"));
  }
  ASSERT_EQ(events.size(), 3u) << "no screen_view of its own";
  EXPECT_EQ(events[0].name, "first_thing");
  EXPECT_EQ(events[0].origin, "app");
  EXPECT_EQ(events[0].timestamp, t0);
  EXPECT_EQ(events[0].parameters.at("n"), Value(1));
  EXPECT_EQ(events[1].name, "_ae");
  EXPECT_EQ(events[1].origin, "clx");
  EXPECT_EQ(events[1].timestamp, t0 + 5);
  EXPECT_EQ(events[2].name, "given_time");
  EXPECT_EQ(events[2].timestamp, 12.5);
}

TEST_F(APMAnalyticsTest, ListenerTokensAreNeverReused) {
  Heard a;
  Heard b;
  start();
  // The report depends on what went before: with no listener ever added it speaks of a nil
  // listener, while an outdated token later on is called invalid.
  EXPECT_EQ(
      healthReportOf([] { APMAnalytics::removeLogEventListener(7); }),
      std::make_pair(int64_t{1}, healthKey(APMLogLevel::ErrorSilent, "Attempted removal of nil log event listener.")))
      << "no listener was ever added";
  std::optional<APMLogEventListenerToken> tokenA = APMAnalytics::addLogEventListener(a.listener());
  ASSERT_TRUE(tokenA);
  // A is removed before B is added, since that is when a token could be handed out a second time.
  APMAnalytics::removeLogEventListener(tokenA);
  std::optional<APMLogEventListenerToken> tokenB = APMAnalytics::addLogEventListener(b.listener());
  ASSERT_TRUE(tokenB);
  EXPECT_NE(*tokenA, *tokenB);

  EXPECT_EQ(healthReportOf([&] { APMAnalytics::removeLogEventListener(tokenA); }),
            std::make_pair(int64_t{1}, healthKey(APMLogLevel::ErrorSilent,
                                                 "Attempted removal of log event listener with invalid token.")));
  APMAnalytics::logEventWithName("after_removals", {});
  idle();
  EXPECT_TRUE(a.events().empty());
  EXPECT_EQ(b.names(), std::vector<std::string>{"after_removals"}) << "a stale token must not remove B";

  // An empty token has a third message of its own, so the refusals can be told apart in the health
  // data.
  EXPECT_EQ(healthReportOf([] { APMAnalytics::removeLogEventListener(std::nullopt); }),
            std::make_pair(int64_t{1}, healthKey(APMLogLevel::ErrorSilent, "Attempted removal of nil log event.")));
  // Carries the token out of the lambda, as healthReportOf returns only the report.
  std::optional<APMLogEventListenerToken> none;
  EXPECT_EQ(
      healthReportOf([&] { none = APMAnalytics::addLogEventListener(nullptr); }),
      std::make_pair(int64_t{1}, healthKey(APMLogLevel::ErrorSilent, "Attempted addition of nil log event listener.")));
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(APMAnalyticsTest, InterceptorAndListenersSeeTheirShareOfEvents) {
  start();
  Heard heard;
  APMAnalytics::addLogEventListener(heard.listener());
  std::mutex mutex;
  std::vector<std::string> intercepted;
  APMAnalytics::setLogEventInterceptor([&](const std::string& origin, const std::string& name, const Dictionary&,
                                           double) {
    std::lock_guard<std::mutex> lock(mutex);
    intercepted.push_back(origin + "/" + name);
  });
  // Of these five events only public_one goes to the interceptor, and it goes no further. The
  // listeners hear _internal and past_interceptor, the second of which passes true as its last
  // argument to get by. The two ad-exposure events, _ad and _xa, reach neither side.
  APMAnalytics::logEventWithName("public_one", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal", {});
  APMAnalytics::logEventWithOrigin("app", true, "past_interceptor", {}, 100, false, true);
  APMAnalytics::logInternalEventWithOrigin("am", "_ad", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_xa", {});
  idle();
  {
    // The interceptor fills the list from another thread, so the list is read under the same
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(intercepted, std::vector<std::string>{"app/public_one"});
  }
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"_internal", "past_interceptor"}))
      << "intercepted and ad-exposure events are not shown to listeners";

  // A null interceptor gives public events back to the listeners.
  APMAnalytics::setLogEventInterceptor(nullptr);
  APMAnalytics::logEventWithName("public_two", {});
  idle();
  EXPECT_EQ(heard.names().back(), "public_two");
}

TEST_F(APMAnalyticsTest, RefusedNamesAndParametersBecomeErrorEvents) {
  start();
  Heard heard;
  APMAnalytics::addLogEventListener(heard.listener());
  struct Row {
    std::string name;
    int64_t code;  // 0: logged as it is
  };
  // The limit for a name is 40 characters: 40 letters pass, and 41 give code 2, as do an empty
  // name, a leading digit and a space. A reserved prefix has its own code, 13.
  const Row rows[] = {
      {"vevivide_reserved", 13},
      {"1starts_with_digit", 2},
      {"has space", 2},
      {"", 2},
      {std::string(41, 'a'), 2},
      {std::string(40, 'a'), 0},
      {"plain_event", 0},
  };
  for (const Row& row : rows) {
    heard.clear();
    APMAnalytics::logEventWithOrigin("app", row.name, {});
    idle();
    std::vector<HeardEvent> events = heard.events();
    // One event is expected in both cases, because a refused name doesn't vanish: an "_err" event
    // from origin "auto" takes its place and carries the code.
    ASSERT_EQ(events.size(), 1u) << row.name;
    if (row.code == 0) {
      EXPECT_EQ(events[0].name, row.name);
    } else {
      EXPECT_EQ(events[0].name, "_err") << row.name;
      EXPECT_EQ(events[0].origin, "auto");
      EXPECT_EQ(events[0].parameters.at("_err"), Value(row.code)) << row.name;
    }
  }

  heard.clear();
  Dictionary thirty;
  // Counting from 100 gives the names p100 to p129 the same length, so their order as text is also
  // their order as numbers.
  for (int i = 0; i < 30; ++i) thirty.emplace("p" + std::to_string(100 + i), Value(i));
  APMAnalytics::logEventWithName("many_parameters", thirty);
  idle();
  ASSERT_EQ(heard.names(), std::vector<std::string>{"many_parameters"});
  Dictionary kept = heard.events()[0].parameters;
  int publicCount = 0;
  // Parameters with a leading underscore, such as the "_err" checked below, are the engine's
  // additions and don't count towards the limit. Of the 30 given, 25 stay.
  for (const auto& [name, value] : kept) publicCount += name[0] != '_';
  EXPECT_EQ(publicCount, 25);
  EXPECT_EQ(kept.at("_err"), Value(5)) << "the trimmed event records the parameter limit";
}

TEST_F(APMAnalyticsTest, SixteenThreadsLoseNothingAndKeepTheirOrder) {
  start();
  Heard heard;
  APMAnalytics::addLogEventListener(heard.listener());
  constexpr int kThreads = 16;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number and a running counter travel in each event. Order is checked within one
    // thread only, as nothing fixes the order between threads.
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i)
        APMAnalytics::logEventWithName("thread_event", {{"t", Value(t)}, {"i", Value(i)}});
    });
  }
  for (auto& thread : threads) thread.join();
  // Every event is handed to the worker queue once the analytics queue is
  // idle; the listeners hear each one after it is stored.
  idle();
  APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [] {});
  idle();
  std::vector<HeardEvent> events = heard.events();
  EXPECT_EQ(events.size(), static_cast<size_t>(kThreads * kEvents));
  // next[t] holds the counter expected from thread t and goes up by one for each of its events. A
  // lost, repeated or swapped event therefore shows up as a mismatch for that thread.
  std::vector<int64_t> next(kThreads, 0);
  double previous = 0;
  for (const HeardEvent& event : events) {
    const int64_t t = event.parameters.at("t").asInt64();
    EXPECT_EQ(event.parameters.at("i").asInt64(), next[t]++) << "thread " << t << " out of order";
    EXPECT_GE(event.timestamp, previous) << "events enter the engine in timestamp order";
    previous = event.timestamp;
  }
}

TEST_F(APMAnalyticsTest, ResetsAndWithdrawalsWhileEventsFlow) {
  start();
  Heard heard;
  APMAnalytics::addLogEventListener(heard.listener());
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEvents; ++i) APMAnalytics::logEventWithName("flowing", {{"i", Value(i)}});
    });
  }
  // Granting and then denying is a withdrawal, which asks for a reset by itself. Each round thus
  // requests two resets, one direct and one through consent, while the threads are logging.
  // Clearing the consent lets the next round begin with none set.
  for (int round = 0; round < 3; ++round) {
    APMAnalytics::resetAnalyticsData();
    APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "granted"}}));
    APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "denied"}}));
    APMAnalytics::clearConsent();
  }
  for (auto& thread : threads) thread.join();
  idle();
  // The events were logged before, between and after the resets, and all 4 times 200, so 800, must
  // be heard. A reset may change the identity and the stored state, but not the queued events.
  EXPECT_EQ(heard.events().size(), static_cast<size_t>(kThreads * kEvents)) << "a reset loses no event";
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0) << "every reset completed";
}

TEST_F(APMAnalyticsTest, CollectionSwitches) {
  start({{APMAnalytics::kOptionCollectionEnabled, Value(false)}});
  Heard heard;
  // The listener is added while collection is off. It hears nothing yet, but it stays registered
  // and hears while_on after the switch.
  APMAnalytics::addLogEventListener(heard.listener());
  EXPECT_FALSE(APMAnalytics::isEnabled());
  APMAnalytics::logEventWithName("while_off", {});
  idle();
  EXPECT_TRUE(heard.events().empty()) << "a disabled engine shows no events";

  // With both arguments true the choice is stored as well as applied, and the stored state reads
  // 1. The notification further down applies its value without storing it.
  APMAnalytics::setAnalyticsEnabled(true, true);
  idle();
  EXPECT_TRUE(APMAnalytics::isEnabled());
  EXPECT_TRUE(APMMeasurement::sharedInstance()->isEnabled());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
  APMAnalytics::logEventWithName("while_on", {});
  idle();
  EXPECT_EQ(heard.names(), std::vector<std::string>{"while_on"});

  // The core's notification: a number switches, anything else is refused.
  int sender = 0;
  // The observer is tied to the address of sender, so the posts below must name the same address
  // to be heard.
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(&sender);
  foundation::NotificationCenter::defaultCenter()->post(
      "RUDAnalyticsConfigurationSetEnabledNotification", &sender,
      Value::dictionary({{"RUDAnalyticsConfigurationSetEnabledNotification", Value(false)}}));
  idle();
  EXPECT_FALSE(APMAnalytics::isEnabled());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1) << "the core persists, not us";
  // The text "yes" isn't read as true. It is reported, and the expected key is that of a sampled
  // warning.
  EXPECT_EQ(healthReportOf([&] {
              foundation::NotificationCenter::defaultCenter()->post(
                  "RUDAnalyticsConfigurationSetEnabledNotification", &sender,
                  Value::dictionary({{"RUDAnalyticsConfigurationSetEnabledNotification", Value("yes")}}));
            }).second,
            healthKey(APMLogLevel::WarningSampled, "Received setEnabled notification without NSNumber"));
  // sender is a local, so the observer must let go of its address before the test returns.
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(nullptr);
}

TEST_F(APMAnalyticsTest, DeactivationKeepsCollectionOffForTheProcess) {
  start({{APMAnalytics::kOptionCollectionDeactivated, Value(true)}});
  EXPECT_TRUE(APMAnalytics::isDeactivated());
  // Deactivation outranks this switch: the front end and the engine both stay off, although the
  // stored state turns to 1.
  APMAnalytics::setAnalyticsEnabled(true, true);
  idle();
  EXPECT_FALSE(APMAnalytics::isEnabled());
  EXPECT_FALSE(APMMeasurement::sharedInstance()->isEnabled());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1) << "the setting is still persisted";
}

TEST_F(APMAnalyticsTest, StartOptionsAndRefusals) {
  test::LogCapture log;
  struct Row {
    Value safelist;
    std::vector<std::string> kept;
    const char* code;
  };
  // The safelist must be an array whose entries are valid event names. One bad entry discards the
  // whole list, so "_e" in the second row isn't kept either. A null code marks a list that is
  // accepted.
  const Row rows[] = {
      {Value("_e"), {}, "I-ACS025034"},
      {Value::array({"_e", "bad name"}), {}, "I-ACS025035"},
      {Value::array({"_e", "purchase"}), {"_e", "purchase"}, nullptr},
  };
  for (const Row& row : rows) {
    // Each row makes a start of its own, so the one before it has to be undone first.
    APMAnalytics::resetForTesting();
    log.clear();
    start({{APMAnalytics::kOptionSafelistedEvents, row.safelist}, {APMAnalytics::kOptionLogTag, Value("")}});
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
    EXPECT_EQ(APMMeasurement::sharedInstance()->safelistedEvents(), row.kept) << row.safelist.description();
    ASSERT_TRUE(test::drainSharedLogger(log));
    if (row.code) {
      EXPECT_TRUE(log.contains(row.code)) << row.safelist.description();
    }
  }

  // An ad library's start defers to the public interface, which exists here.
  APMAnalytics::resetForTesting();
  log.clear();
  // The fixture has loaded the public interface, so a start from "am" leaves a log line and
  // creates no engine.
  APMAnalytics::startWithAppID("ca-app-pub-1", "am", {});
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS025026"));
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());

  // A changed Revavi app ID is taken, and said loudly.
  APMAnalytics::resetForTesting();
  log.clear();
  APMAnalytics::startWithAppID("1:111111111111:ios:0000000000000000", "fa", {});
  idle();
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS025020"));
  EXPECT_EQ(APMIdentity::sharedInstance()->appIDFromVAD(), "1:111111111111:ios:0000000000000000");
}

// A tag manager found by name is started with the engine.
class FakeTagManager : public runtime::RuntimeObject {
 public:
  // Static, because the class message has no instance to count on, and atomic, because the start
  // can run on another thread than the test that reads it.
  static std::atomic<int> started;
  static runtime::Class* runtimeClass() {
    // The local static registers the class once, on the first call. The engine finds it by the
    // registered name "TAGManager", and the C++ name plays no part.
    static runtime::Class* const cls =
        runtime::ClassBuilder<FakeTagManager>("TAGManager")
            .classMethod(runtime::Message<void()>{"initializeSharedInstance"}, [](runtime::Class&) { ++started; })
            .registerClass();
    return cls;
  }
};
std::atomic<int> FakeTagManager::started{0};

TEST_F(APMAnalyticsTest, ScreenNamesAreTakenOnlyFromTheMainThread) {
  test::LogCapture log;
  // Each overload called off the main thread logs a code of its own. The later call from the main
  // thread must add to neither, so both counts stay at 1.
  std::thread([] {
    APMAnalytics::setScreenName("Settings", "SettingsController");
    APMAnalytics::setScreenName("Settings", "SettingsController", nullptr);
  }).join();
  APMAnalytics::setScreenName("Main", "ViewController");
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("I-ACS025025").size(), 1u);
  EXPECT_EQ(log.linesContaining("I-ACS025038").size(), 1u);
}

TEST_F(APMAnalyticsTest, TagManagerFoundByNameIsStarted) {
  (void)FakeTagManager::runtimeClass();
  // The fake class is registered before this line, because the start is when the name is looked
  // up.
  start();
  EXPECT_EQ(FakeTagManager::started.load(), 1);
}

TEST_F(APMAnalyticsTest, StartJoinsThePaymentQueueAndFiltersPurchases) {
  auto paymentQueue = payments::PaymentQueue::defaultQueue();
  // The payment queue is shared by the process. An observer left by an earlier test would show
  // here, so the fixture's reset has to take it off again.
  EXPECT_TRUE(paymentQueue->transactionObservers().empty());
  start();
  std::vector<std::shared_ptr<payments::PaymentTransactionObserver>> observers = paymentQueue->transactionObservers();
  ASSERT_EQ(observers.size(), 1u);
  EXPECT_EQ(observers[0], APMAnalytics::sharedInstance());

  test::Signal kept;
  payments::PaymentTransactions result;
  auto purchased = std::make_shared<payments::PaymentTransaction>(payments::Payment{"gold", 1},
                                                                  payments::PaymentTransactionState::Purchased, "T1");
  auto restored = std::make_shared<payments::PaymentTransaction>(payments::Payment{"gold", 1},
                                                                 payments::PaymentTransactionState::Restored, "T2");
  // The same product arrives once restored and once purchased. The purchased one stands second, so
  // a filter that simply took the first entry would fail.
  APMMeasurement::sharedInstance()->filterPurchaseTransactions({restored, purchased},
                                                               [&](const payments::PaymentTransactions& transactions) {
                                                                 result = transactions;
                                                                 kept.set();
                                                               });
  // The callback stores the result before it sets the signal, so result can be read after the wait
  // without a lock.
  ASSERT_TRUE(kept.wait());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], purchased);
}

// --- user properties -----------------------------------------------------------------

TEST_F(APMAnalyticsTest, UserPropertyRefusalsBecomeErrorEvents) {
  start();
  Heard heard;
  APMAnalytics::addLogEventListener(heard.listener());
  struct Row {
    std::function<void()> call;
    int64_t code;
    std::string value;
  };
  // A value may have 36 characters, or 256 for "_id", and one more gives code 7. A reserved name
  // gives 15, and a leading digit or underscore gives 6 in the public setters. The error event
  // names the property and not the value. Row 4 removes a property with a bad name, which isn't
  // reported.
  const Row rows[] = {
      {[] { APMAnalytics::setUserPropertyString(std::string(37, 'v'), "favourite"); }, 7, "favourite"},
      {[] { APMAnalytics::setUserPropertyString(std::string(36, 'v'), "favourite"); }, 0, ""},
      {[] { APMAnalytics::setUserPropertyString("x", "vevivide_reserved"); }, 15, "vevivide_reserved"},
      {[] { APMAnalytics::setUserPropertyString("x", "1digit"); }, 6, "1digit"},
      {[] { APMAnalytics::setUserPropertyString(std::nullopt, "1digit"); }, 0, ""},
      {[] { APMAnalytics::setUserAttributeNumber(Value(3), "_internal"); }, 6, "_internal"},
      {[] { APMAnalytics::sharedInstance()->setInternalUserProperty(Value(std::string(257, 'u')), "_id", "app"); },
       7, "_id"},
      {[] { APMAnalytics::sharedInstance()->setInternalUserProperty(Value(std::string(256, 'u')), "_id", "app"); },
       0, ""},
      {[] { APMAnalytics::setUserID(Value("someone")); }, 0, ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // An error left from the row before would otherwise be counted again.
    heard.clear();
    rows[i].call();
    idle();
    std::vector<std::pair<int64_t, std::string>> errors = heard.errors();
    if (rows[i].code == 0) {
      EXPECT_TRUE(errors.empty()) << "row " << i;
    } else {
      ASSERT_EQ(errors.size(), 1u) << "row " << i;
      EXPECT_EQ(errors[0], std::make_pair(rows[i].code, rows[i].value)) << "row " << i;
    }
  }
}

TEST_F(APMAnalyticsTest, UserPropertyArgumentChecksLogTheirCodes) {
  start();
  test::LogCapture log;
  // A user ID must be text, and a number leaves a printed line. The refusals after this one are
  // logged at a level that doesn't print, so they are read from the health sample.
  APMAnalytics::setUserID(Value(42));
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS025004"));
  // An origin of 33 characters is refused, and the report gives the origin as the reason.
  EXPECT_EQ(healthReportOf([] {
              APMAnalytics::sharedInstance()->setInternalUserProperty(Value("v"), "_p", std::string(33, 'o'));
            }).second,
            healthKey(APMLogLevel::ErrorSilent, "Unable to set user property. Origin is invalid. Origin, name"));

  auto queue = dispatch::Queue::createSerial("test.callbacks");
  bool called = false;
  EXPECT_EQ(
      healthReportOf([&] { APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin("clx", queue, nullptr); }).second,
      healthKey(APMLogLevel::ErrorSilent,
                "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. "
                "Origin"));
  EXPECT_EQ(healthReportOf([&] {
              APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin("", queue, [&](int64_t) { called = true; });
            }).second,
            healthKey(APMLogLevel::ErrorSilent,
                      "Cannot query Analytics for max user properties. Origin must be a non-empty string"));
  // A refused query doesn't call back, so a caller that waits for an answer would wait for ever.
  EXPECT_FALSE(called);
  test::Signal limit;
  int64_t answered = 0;
  // The answer comes on the queue that the caller passed in and not on the analytics queue, and
  // isCurrent checks this from inside the callback.
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin("clx", queue, [&](int64_t value) {
    answered = value;
    EXPECT_TRUE(queue->isCurrent());
    limit.set();
  });
  ASSERT_TRUE(limit.wait());
  EXPECT_EQ(answered, 25);
}

TEST_F(APMAnalyticsTest, UserPropertyQueriesWhileDisabledAnswerEmpty) {
  start({{APMAnalytics::kOptionCollectionEnabled, Value(false)}});
  auto queue = dispatch::Queue::createSerial("test.callbacks");
  test::Signal answered;
  // It starts with an entry in it, so an empty result shows that the callback really delivered an
  // empty dictionary. A disabled engine still has to answer, or the caller would be left waiting.
  Dictionary properties{{"stale", Value(1)}};
  APMAnalytics::userPropertiesIncludingInternal(false, queue, [&](const Dictionary& answer) {
    properties = answer;
    answered.set();
  });
  ASSERT_TRUE(answered.wait());
  EXPECT_TRUE(properties.empty());
  EXPECT_EQ(healthReportOf([] { APMAnalytics::userPropertiesIncludingInternal(false, nullptr, nullptr); }).second,
            healthKey(APMLogLevel::ErrorSilent, "Analytics userProperties callback cannot be nil"));
}

TEST_F(APMAnalyticsTest, PersonalisedAdsSettingIsPersisted) {
  start();
  // The text is stored as a bool, and the engine answers the opposite question. "NO" is stored as
  // false and gives 1 for disabling, "true" gives 0, and a missing value removes the setting, so
  // the answer is null again.
  APMAnalytics::setUserPropertyString("NO", "allow_personalized_ads");
  idle();
  auto config = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(config->allowPersonalizedAds(), Value(false));
  EXPECT_EQ(APMMeasurement::sharedInstance()->shouldDisableAdPersonalization(), Value(1));
  APMAnalytics::setUserPropertyString("true", "allow_personalized_ads");
  idle();
  EXPECT_EQ(APMMeasurement::sharedInstance()->shouldDisableAdPersonalization(), Value(0));
  APMAnalytics::setUserPropertyString(std::nullopt, "allow_personalized_ads");
  idle();
  EXPECT_TRUE(config->allowPersonalizedAds().isNull());
  EXPECT_TRUE(APMMeasurement::sharedInstance()->shouldDisableAdPersonalization().isNull())
      << "with no setting and no Info.plist default the answer is unknown";
}

// --- consent, reset and app instance ID ----------------------------------------------

TEST_F(APMAnalyticsTest, ConsentKeepsValidValuesAndPersistsBySource) {
  test::LogCapture log;
  // The entries are judged one by one. "perhaps" is neither granted nor denied, so it drops out
  // with one log line, while ad_storage is kept.
  APMAnalytics::setConsent(Value::dictionary({{"ad_storage", "granted"}, {"analytics_storage", "perhaps"}}));
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("I-ACS025042").size(), 1u);
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(), Value::dictionary({{"ad_storage", "granted"}}));
  // The source number is also the rank, and the lower number wins. The app's call has 30 and the
  // public interface 10, which decides the refusal further down.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 30);
  EXPECT_EQ(APMAnalytics::consentSettings1P(), Value::dictionary({{"ad_storage", "granted"}}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 30);

  RUDAnalytics::setConsent(Value::dictionary({{"analytics_storage", "granted"}}));
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 10);
  // A call from a higher rank adds to the settings and doesn't replace them: ad_storage still
  // comes from the app's earlier call.
  EXPECT_EQ(APMAnalytics::consentSettings3P(),
            Value::dictionary({{"ad_storage", "granted"}, {"analytics_storage", "granted"}}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 10);

  log.clear();
  APMAnalytics::setConsent(Value::dictionary({{"ad_storage", "denied"}}));
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS025043")) << "the app's settings rank below the public interface's";
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());

  APMMeasurement::remoteConfig()->cacheValue("0", "measurement.api.consent_settings_3p");
  // This comes from the same source as the settings in force, so the rank wouldn't stop it. Only
  // the cached switch keeps the denial out.
  RUDAnalytics::setConsent(Value::dictionary({{"ad_storage", "denied"}}));
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied()) << "third-party consent is switched off";
}

TEST_F(APMAnalyticsTest, PersistedConsentLoadsWithItsSourceCapped) {
  auto settings = APMAnalytics::settings();
  settings->setObject(Value::dictionary({{"ad_storage", "denied"}}), APMAnalytics::kConsentSettingsKey);
  // The values are put straight into the store, as if an earlier process had left them. The stored
  // source of 50 lies above the cap, so loading gives 40.
  settings->setInteger(50, APMAnalytics::kConsentSourceKey);
  APMAnalytics::loadPersistedConsentSettings();
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 40);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());

  APMAnalytics::clearConsent();
  // With nothing stored the source reads as 100, behind the 10, 30 and 40 seen in these tests, so
  // cleared consent doesn't outrank a later call from them.
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 100);
  EXPECT_TRUE(APMAnalytics::consentSettings1P().isNull());
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
}

TEST_F(APMAnalyticsTest, WithdrawnConsentResetsAtOnceOrDefersBeforeTheStart) {
  APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "granted"}}));
  APMAnalytics::setConsent(Value::dictionary({{"analytics_storage", "denied"}}));
  EXPECT_TRUE(APMAnalytics::deferredResetOnDeniedConsent()) << "no engine yet: the engine resets at its start";
  // A deferred reset isn't counted as a retry. Asking for a reset directly before the start does
  // count as one.
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);

  APMAnalytics::clearConsent();
  start();
  const std::optional<std::string> before = APMAnalytics::appInstanceID();
  ASSERT_TRUE(before);
  // A marker: after a wipe the value can't still be 1234, even if a new first open is recorded at
  // once.
  APMPersistedConfig::sharedInstance()->setFirstOpenTimestampMilliseconds(1234);
  APMAnalytics::setConsent(Value::dictionary({{"ad_storage", "granted"}, {"analytics_storage", "granted"}}));
  // Denying ad_storage alone is enough to cause the reset. analytics_storage isn't named in this
  // call.
  APMAnalytics::setConsent(Value::dictionary({{"ad_storage", "denied"}}));
  idle();
  EXPECT_FALSE(APMAnalytics::deferredResetOnDeniedConsent());
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0) << "the reset completed";
  EXPECT_TRUE(APMAnalytics::needFirstOpenAfterReset());
  EXPECT_NE(APMPersistedConfig::sharedInstance()->firstOpenTimestampMilliseconds(), 1234)
      << "the engine's state is wiped (and the first open reported anew)";
  const std::optional<std::string> after = APMAnalytics::appInstanceID();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(), after);
  // The pending ID is dropped once the config holds the new one, so the reset leaves a single ID
  // behind.
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), std::nullopt);
}

TEST_F(APMAnalyticsTest, ResetBeforeTheStartReportsTheNewIDAndWaits) {
  APMAnalytics::resetAnalyticsData();
  // No engine exists to carry out the reset, so it waits and is counted as one retry. The new ID
  // is made at once all the same and already answered by appInstanceID, so a caller who asks
  // before the start gets the ID that stays in use after it.
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 1);
  const std::optional<std::string> pending = APMAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 32u);
  EXPECT_EQ(APMAnalytics::appInstanceID(), pending);

  start();
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), std::nullopt);
  EXPECT_EQ(APMAnalytics::appInstanceID(), pending) << "the identity now holds the reset's ID";
}

TEST_F(APMAnalyticsTest, DeniedAnalyticsStorageHidesTheIDAndStoresNoneAtReset) {
  start();
  // This goes past APMAnalytics::setConsent, so only the explicit call below asks for a reset.
  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"analytics_storage", "denied"}}));
  EXPECT_EQ(APMAnalytics::appInstanceID(), std::nullopt);
  APMAnalytics::resetAnalyticsData();
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), std::nullopt);
  idle();
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0) << "the reset goes on without an ID";
  // The config is read directly, because the getter answers nothing under denied consent even when
  // an ID is stored. Here the stored ID itself must be gone.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appInstanceID(), std::nullopt);
}

}  // namespace
}  // namespace tessera
