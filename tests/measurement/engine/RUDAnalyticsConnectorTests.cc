/*
 * Checks how other clients use the connector: what they may log, set and list, and what their
 * listeners hear. Most tests run on a started engine, call the connector, and then read back what
 * the engine stored or what a RecordingListener was told. Refused calls give no result to test, so
 * they are proved by absence or by an exact count of what got through. Work and callbacks cross
 * threads, so a test has to wait before it reads: settle() for conditional properties,
 * waitToHear() for listeners, a flag for the property callback.
 */
#include "measurement/engine/RUDAnalyticsConnector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/RUDApp.h"
#include "core/RUDComponent.h"
#include "measurement/engine/RUDConnectorUtils.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/Wait.h"
#include "tests/measurement/EngineFixture.h"

namespace tessera {
namespace {

using foundation::Value;
using Names = std::vector<std::string>;

// What a listener heard, in order, and on which thread.
class RecordingListener final : public RUDAnalyticsInteropListener {
 public:
  void messageTriggered(const std::string& name, const Value& parameters) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is judged during the call itself, and the flag is never cleared, so one delivery
    // off the main thread marks the whole recording.
    if (!dispatch::RunLoop::isMainThread()) offMain_ = true;
    heard_.emplace_back(name, parameters);
  }
  Names names() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so callers can compare the list while further events arrive.
    Names names;
    for (const auto& [name, parameters] : heard_) names.push_back(name);
    return names;
  }
  // Gives the parameters of the first event with that name, or a null Value when none was heard.
  Value parametersOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [heardName, parameters] : heard_) {
      if (heardName == name) return parameters;
    }
    return Value();
  }
  bool heard(const std::string& name) {
    // names() takes the lock itself. std::mutex is not recursive, so this method must not hold it
    // around the call.
    Names all = names();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  bool calledOffMain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offMain_;
  }

 private:
  // Guards heard_ and offMain_, which are written by the delivering thread and read by the test.
  std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> heard_;
  bool offMain_ = false;
};

class RUDAnalyticsConnectorTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The test's own thread becomes the main one before the engine starts. Listeners are called on
    // the main thread, so the test thread has to turn the run loop for them.
    dispatch::RunLoop::markMainThread();
    start();
  }
  // Turns the main run loop until the listener heard name.
  static bool waitToHear(RecordingListener& listener, const std::string& name) {
    // A plain blocking wait would hold up the very thread that delivers the events, so the loop is
    // turned until the name appears or the deadline passes.
    return dispatch::RunLoop::runUntil([&] { return listener.heard(name); }, test::kWaitDeadlineSeconds);
  }
  // Parameters default to an empty dictionary. Passing another type, such as an array, makes a
  // deliberately malformed event.
  static Value event(const std::string& origin, const std::string& name, Value parameters = Value::dictionary()) {
    return Value::dictionary({{"origin", Value(origin)}, {"name", Value(name)}, {"parameters", parameters}});
  }
  // A property map as A/B testing writes it.
  static Value::Dictionary experiment(const std::string& id, const std::string& variant) {
    // The id is used twice, as the property's name and as the parameter key of the activation
    // event: exp_1 with v1 gives an _exp_activate event carrying exp_1 = v1.
    return {{"origin", Value("frc")},
            {"name", Value(id)},
            {"value", Value(variant)},
            {"creationTimestamp", Value(int64_t{1700000000})},
            {"triggerEventName", Value("")},
            {"triggerTimeout", Value(int64_t{15552000})},
            {"timeToLive", Value(int64_t{15552000})},
            {"triggeredEvent", event("frc", "_exp_activate", Value::dictionary({{id, Value(variant)}}))},
            {"timedOutEvent", event("frc", "_exp_timeout")},
            {"expiredEvent", event("frc", "_exp_expire")}};
  }

  // GoogleTest builds a new fixture object per test, so no listener registered here carries over
  // to the next one.
  std::shared_ptr<RUDAnalyticsConnector> connector = std::make_shared<RUDAnalyticsConnector>();
};

TEST(RUDConnectorUtilsTest, TheTablesDecideWhatAClientMayDo) {
  struct Case {
    const char* origin;
    const char* name;
    Value parameters;
    bool logged;
  };
  // A false row means that at least one of the two checks refuses. The other rows tell which: x
  // passes for frc, so app, am and auto fail on their origin, while _s and _e fail on their name.
  const Case events[] = {{"frc", "_exp_set", Value(), true},
                         {"app", "x", Value(), false},
                         {"am", "x", Value(), false},
                         {"auto", "x", Value(), false},
                         {"frc", "", Value(), false},
                         {"frc", "_s", Value(), false},
                         {"frc", "_e", Value(), false},
                         {"frc", "x", Value::dictionary({{"_dbg", Value(1)}}), false},
                         {"frc", "x", Value::dictionary({{"_r", Value(1)}}), false},
                         {"frc", "x", Value::dictionary({{"ok", Value(1)}}), true}};
  for (const Case& c : events) {
    EXPECT_EQ(RUDConnectorUtils::isOriginAllowed(c.origin) &&
                  RUDConnectorUtils::shouldLogEventWithName(c.name, c.parameters),
              c.logged)
        << c.origin << " " << c.name;
  }
  // The answer can depend on both name and origin: _ln passes for fcm and fiam but not for frc.
  // Among the numbered names, _cc1 and _cc5 are refused while _cc6 and _cc12 pass.
  const std::tuple<const char*, const char*, bool> properties[] = {
      {"_ln", "fcm", true},    {"_ln", "fiam", true},    {"_ln", "frc", false},  {"_cc1", "frc", false},
      {"_cc5", "fiam", false}, {"_cc6", "frc", true},    {"_cc12", "frc", true}, {"_ltv_USD", "fcm", false},
      {"_ltv_usd", "frc", true}, {"_sid", "frc", false}, {"", "frc", false},     {"pet", "frc", true}};
  for (const auto& [name, origin, allowed] : properties)
    EXPECT_EQ(RUDConnectorUtils::isUserPropertyAllowed(name, origin), allowed) << name << " for " << origin;
  // The list's type is deduced from its first element, so that one must keep its explicit
  // std::pair. The rows show that a prefix match is not enough: app+x counts as an app origin,
  // apple does not.
  for (const auto& [origin, app] : {std::pair{"app", true}, {"app+x", true}, {"apple", false}, {"ap", false}})
    EXPECT_EQ(RUDConnectorUtils::isAppOrigin(origin), app) << origin;
}

TEST_F(RUDAnalyticsConnectorTest, EventsOfOtherClientsAreCheckedAndEnriched) {
  // The first four calls are refused, each for its own reason: the origin app, the name _s, the
  // parameter _r, and parameters that are an array. Of eight calls, four remain to be stored.
  connector->logEventWithOrigin("app", "x", Value());
  connector->logEventWithOrigin("frc", "_s", Value());
  connector->logEventWithOrigin("frc", "y", Value::dictionary({{"_r", Value(1)}}));
  connector->logEventWithOrigin("frc", "z", Value::array());
  connector->logEventWithOrigin("fiam", "_cmp", Value::dictionary({{"source", Value("s")}}));
  connector->logEventWithOrigin("fp", "_cmp", Value::dictionary({{"source", Value("s")}}));
  connector->logEventWithOrigin("clx", "_ae", Value::dictionary({{"fatal", Value(1)}}));
  connector->logEventWithOrigin("frc", "_ae", Value::dictionary({{"fatal", Value(1)}}));
  std::vector<test::StoredEvent> events = storedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].origin, "fiam");
  // The connector adds _cis to the _cmp event of fiam. The same event from fp is stored without
  // it.
  EXPECT_EQ(events[0].parameters.at("_cis"), Value("fiam_integration"));
  EXPECT_EQ(events[1].origin, "fp");
  EXPECT_FALSE(events[1].parameters.contains("_cis"));
  EXPECT_EQ(events[2].origin, "clx");
  // Here the connector itself adds _r, the key that a client may not send with event y above. It
  // does so for _ae from clx, not from frc.
  EXPECT_EQ(events[2].parameters.at("_r"), Value(1));
  EXPECT_EQ(events[3].origin, "frc");
  EXPECT_FALSE(events[3].parameters.contains("_r"));
}

TEST_F(RUDAnalyticsConnectorTest, UserPropertiesOfOtherClientsPassTheTables) {
  // Names are reused so that a refusal shows in the value: had the second _ln been accepted,
  // frc_link would have replaced fcm_link.
  connector->setUserPropertyWithOrigin("fcm", "_ln", Value("fcm_link"));
  connector->setUserPropertyWithOrigin("frc", "_ln", Value("frc_link"));
  connector->setUserPropertyWithOrigin("frc", "_cc3", Value("x"));
  connector->setUserPropertyWithOrigin("frc", "_cc6", Value("six"));
  connector->setUserPropertyWithOrigin("auto", "mood", Value("x"));
  connector->setUserPropertyWithOrigin("frc", "mood", Value("calm"));
  auto properties = userProperties();
  EXPECT_EQ(properties["_ln"].first, Value("fcm_link"));
  EXPECT_EQ(properties["_cc6"].first, Value("six"));
  EXPECT_EQ(properties["mood"].first, Value("calm"));
  EXPECT_FALSE(properties.contains("_cc3"));

  std::atomic<bool> answered{false};
  Value publicProperties;
  connector->getUserPropertiesWithCallback([&](const Value& answer) {
    EXPECT_TRUE(RUDAnalyticsConnector::connectorQueue()->isCurrent());
    publicProperties = answer;
    // Must stay the last statement: the atomic store publishes publicProperties, which is a plain
    // variable, to the thread that waits on answered.
    answered = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return answered.load(); }));
  EXPECT_EQ(publicProperties["mood"], Value("calm"));
  EXPECT_TRUE(publicProperties["_ln"].isNull()) << "internal properties are left out";

  EXPECT_EQ(connector->maxUserProperties("frc"), APMMeasurement::kMaxInternalUserPropertiesPerOrigin);
  // The queue that would carry the answer cannot wait for it.
  RUDAnalyticsConnector::connectorQueue()->sync([&] { EXPECT_EQ(connector->maxUserProperties("frc"), 0); });
  // Calls made through onWorker get fallbacks as well, 0 and an empty array, instead of the real
  // answer.
  onWorker([&] { EXPECT_EQ(connector->maxUserProperties("frc"), 0); });
  onWorker([&] { EXPECT_EQ(connector->conditionalUserProperties("frc", ""), Value::array()); });
}

TEST_F(RUDAnalyticsConnectorTest, ConditionalPropertiesFromMapsAreSetListedAndClearedByExperimentID) {
  connector->setConditionalUserProperty(Value(experiment("exp_1", "v1")));
  // Maps with a key of the wrong type set nothing at all.
  const std::pair<const char*, Value> wrong[] = {
      {"value", Value(int64_t{7})},
      {"value", Value()},
      {"origin", Value(int64_t{1})},
      {"triggerTimeout", Value("60")},
      {"timeToLive", Value(true)},
      {"creationTimestamp", Value::array()},
      {"triggeredEvent", Value("not a map")},
      {"timedOutEvent", event("frc", "_exp_timeout", Value::array())},
      {"expiredEvent", Value::dictionary({{"name", Value("_exp_expire")}})},
      {"triggerEventName", Value(int64_t{3})}};
  for (const auto& [key, value] : wrong) {
    // A fresh valid map each round, with one key spoiled, ties the refusal to that key.
    Value::Dictionary map = experiment("exp_bad", "v");
    // insert() would keep the valid value, because experiment() already sets each of these keys.
    map.insert_or_assign(key, value);
    connector->setConditionalUserProperty(Value(map));
  }
  connector->setConditionalUserProperty(Value::dictionary());
  connector->setConditionalUserProperty(Value());
  // Needed before checking for absence: otherwise exp_bad could be missing merely because its call
  // had not been handled yet.
  settle();
  EXPECT_FALSE(storedProperty("exp_bad"));
  // A listing holds just name and value, without timeouts or events, and covers the asked origin
  // alone.
  EXPECT_EQ(connector->conditionalUserProperties("frc", ""),
            Value::array({Value::dictionary({{"name", Value("exp_1")}, {"value", Value("v1")}})}));
  EXPECT_EQ(connector->conditionalUserProperties("fiam", ""), Value::array());
  EXPECT_EQ(userProperties()["exp_1"].first, Value("v1"));

  // The first key of the clear event's parameters names the property.
  connector->clearConditionalUserProperty("not_read", "frc", "_exp_clear", Value::dictionary());
  connector->clearConditionalUserProperty("not_read", "frc", "_exp_clear",
                                          Value::dictionary({{"exp_1", Value("v1")}}));
  settle();
  EXPECT_FALSE(storedProperty("exp_1"));
  EXPECT_FALSE(userProperties().contains("exp_1"));
  std::vector<test::StoredEvent> events = storedEvents();
  // Two events, not three: the clear with empty parameters named no property, so it logged
  // nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "_exp_activate");
  EXPECT_EQ(events[0].parameters.at("exp_1"), Value("v1"));
  EXPECT_EQ(events[1].name, "_exp_clear");
  EXPECT_EQ(events[1].parameters.at("exp_1"), Value("v1"));
}

TEST_F(RUDAnalyticsConnectorTest, ListenersHearWhatTheirOriginMaySeeOnTheMainQueue) {
  auto clx = std::make_shared<RecordingListener>();
  auto replaced = std::make_shared<RecordingListener>();
  // The second registration for clx takes the place of the first. The origin frc and the null
  // listener are refused, which leaves clx as the single entry.
  connector->registerAnalyticsListener(replaced, "clx");
  connector->registerAnalyticsListener(clx, "clx");
  connector->registerAnalyticsListener(std::make_shared<RecordingListener>(), "frc");
  connector->registerAnalyticsListener(nullptr, "crash");
  EXPECT_EQ(connector->listenerOrigins(), Names{"clx"});

  APMAnalytics::logEventWithName("shutter", {{"filter", Value("toon")}});
  APMAnalytics::logInternalEventWithOrigin("clx", "_exp_set", {});
  APMAnalytics::logInternalEventWithOrigin("clx", "_xa", {});
  APMAnalytics::logInternalEventWithOrigin("frc", "frc_only", {});
  // Logged last to serve as a marker: once it is heard, the events before it have had their turn,
  // so the exact list below also proves that _exp_set, _xa and frc_only were withheld.
  connector->logEventWithOrigin("clx", "_ae", Value::dictionary({{"fatal", Value(1)}}));
  ASSERT_TRUE(waitToHear(*clx, "_ae"));
  EXPECT_EQ(clx->names(), (Names{"shutter", "_ae"}));
  EXPECT_EQ(clx->parametersOf("shutter")["filter"], Value("toon"));
  // The listener gets the event as enriched by the connector, not as the client passed it.
  EXPECT_EQ(clx->parametersOf("_ae")["_r"], Value(1));
  EXPECT_FALSE(clx->calledOffMain());
  EXPECT_EQ(replaced->names(), Names{});

  ASSERT_TRUE(connector->logEventListener());
  connector->unregisterAnalyticsListenerWithOrigin("clx");
  EXPECT_FALSE(connector->logEventListener()) << "the last one takes the log-event listener with it";
  EXPECT_EQ(connector->listenerOrigins(), Names{});
}

TEST_F(RUDAnalyticsConnectorTest, ListenersComeAndGoOnFourThreadsWhileEventsFlow) {
  std::atomic<bool> stop{false};
  std::thread events([&] {
    // Bounded: each event is stored with a disk sync before listeners hear
    // it, so on a busy machine a longer flood would hold the last event past
    // the wait's deadline.
    for (int i = 0; !stop.load() && i < 200; ++i) APMAnalytics::logEventWithName("tick", {{"i", Value(i % 100)}});
  });
  std::vector<std::thread> threads;
  // clx appears twice, so two threads replace and remove each other's listener, and an unregister
  // may find its origin already gone.
  const char* origins[] = {"clx", "crash", "fiam", "clx"};
  for (const char* origin : origins) {
    // origin is captured by value because the loop variable ends with each iteration while the
    // thread runs on.
    threads.emplace_back([&, origin] {
      for (int i = 0; i < 200; ++i) {
        connector->registerAnalyticsListener(std::make_shared<RecordingListener>(), origin);
        connector->unregisterAnalyticsListenerWithOrigin(origin);
      }
    });
  }
  // The registering threads are joined before stop is set, so the event thread is not cut short
  // while they still work.
  for (auto& thread : threads) thread.join();
  stop = true;
  events.join();
  // Each thread ends with an unregister, so whatever the interleaving, the last operation on each
  // origin is a removal.
  EXPECT_EQ(connector->listenerOrigins(), Names{});
  EXPECT_FALSE(connector->logEventListener());

  // The table still works: one listener, one event heard.
  auto fiam = std::make_shared<RecordingListener>();
  // The log-event listener was gone a moment ago, so this registration has to install it again for
  // the event to be heard.
  connector->registerAnalyticsListener(fiam, "fiam");
  APMAnalytics::logEventWithName("after_the_storm", {});
  EXPECT_TRUE(waitToHear(*fiam, "after_the_storm"));
}

// Does not start the engine by itself, unlike the fixture above. The test configures an app, which
// is dropped before the engine's own teardown.
class RUDAnalyticsConnectorComponentTest : public test::EngineFixture {
 protected:
  void TearDown() override {
    RUDApp::resetApps();
    EngineFixture::TearDown();
  }
};

TEST_F(RUDAnalyticsConnectorComponentTest, EveryLookupGivesANewConnector) {
  // The connector has to be loaded before the app is configured, so that the app's container can
  // offer it.
  RUDAnalyticsConnector::load();
  RUDApp::configure();
  std::shared_ptr<RUDApp> app = RUDApp::defaultApp();
  ASSERT_TRUE(app);
  auto first = RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(app->container());
  auto second = RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(app->container());
  // Both are checked first, since a null pointer beside a valid one would also pass the inequality
  // below.
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second) << "never cached: listeners live in the connector a client keeps";
  EXPECT_TRUE(std::dynamic_pointer_cast<RUDAnalyticsConnector>(first));
}

}  // namespace
}  // namespace tessera
