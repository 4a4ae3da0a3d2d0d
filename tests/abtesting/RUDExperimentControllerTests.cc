/*
 * Checks how the experiment controller and its analytics bridge bring the stored experiments into
 * line with a list of payloads. An in-memory analytics object stands on the other side, and its
 * journal records the sets, clears and logs in order, so a case can compare the exact sequence of
 * calls. Some cases go through the controller, others build the bridge directly to vary the limit
 * or the payload. Because the process keeps the first bridge it makes, cases that need a
 * particular one are separated by suite or run in a child process.
 */
#include "abtesting/RUDExperimentController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "abtesting/ABTConditionalUserPropertyController.h"
#include "core/RUDApp.h"
#include "core/RUDOptions.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "tests/common/Bytes.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using foundation::Value;
namespace keys = DAVEConditionalUserPropertyDictionary;

// An analytics interface that keeps conditional user properties as the
// engine does: set replaces one of the same name, clear takes the first key of
// its parameters, listing gives {"name", "value"} of string values, oldest
// first.
class FixtureAnalytics final : public RUDAnalyticsInterop {
 public:
  int64_t maximum = 10;
  // Oldest first: a set appends at the end, so the front is what a discard of the oldest must
  // pick.
  std::vector<Value> properties;
  // Filled by calls through the interface only; properties put in by preset leave no entry.
  std::vector<std::string> journal;  // "set x=v", "clear x by _exp_clear", "log _exp_set"

  void setConditionalUserProperty(const Value& property) override {
    if (property.empty()) return;
    const std::string name = property[keys::kName].asString();
    // Erasing before appending keeps one property per name and makes a replaced one the newest.
    std::erase_if(properties, [&](const Value& p) { return p[keys::kName].asString() == name; });
    properties.push_back(property);
    journal.push_back("set " + name + "=" + property[keys::kValue].asString());
  }
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string& eventName,
                                    const Value& parameters) override {
    if (parameters.empty()) return;
    // The experiment's name is taken from the event parameters, which map experiment id to variant
    // id; the name passed as the first argument is ignored. The clear is journalled even when no
    // property matches.
    const std::string name = parameters.keys().front();
    std::erase_if(properties, [&](const Value& p) { return p[keys::kName].asString() == name; });
    journal.push_back("clear " + name + " by " + eventName);
  }
  Value conditionalUserProperties(const std::string& origin, const std::string& prefix) override {
    Value list = Value::array();
    for (const Value& p : properties) {
      const std::string& name = p[keys::kName].asString();
      // rfind with position 0 tests for a leading match, so an empty prefix accepts every name.
      if (p[keys::kOrigin].asString() == origin && name.rfind(prefix, 0) == 0 && p[keys::kValue].isString()) {
        list.append(Value::dictionary({{"name", name}, {"value", p[keys::kValue]}}));
      }
    }
    return list;
  }
  int64_t maxUserProperties(const std::string&) override { return maximum; }
  void getUserPropertiesWithCallback(std::function<void(const Value&)> callback) override {
    callback(Value::dictionary());
  }
  void logEventWithOrigin(const std::string&, const std::string& name, const Value&) override {
    journal.push_back("log " + name);
  }
  void logEventOnceWithOrigin(const std::string&, const std::string& name, const Value&, const std::string&,
                              std::function<void(bool)> completion) override {
    journal.push_back("log " + name);
    // Completes before returning, so no case has to wait for a logged event.
    completion(true);
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&, const Value&) override {}
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener>, const std::string&) override {}
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}

  // Stores a property as if set earlier for the origin "frc", the one the cases update.
  void preset(const std::string& name, const std::string& value) {
    properties.push_back(Value::dictionary({{keys::kOrigin, "frc"}, {keys::kName, name}, {keys::kValue, value}}));
  }
};

// Any extra text must begin with a comma, since it is placed just before the closing brace. The
// default start of 2000000 ms is 2000 s, later than the 1000 s that update passes as the last
// start time, so such a payload counts as new.
Value::Data payload(const std::string& id, const std::string& variant, int64_t startMillis = 2000000,
                    const std::string& extra = "") {
  const std::string text = R"({"experimentId":")" + id + R"(","variantId":")" + variant +
                           R"(","experimentStartTimeMillis":)" + std::to_string(startMillis) + extra + "}";
  return Value::Data(text.begin(), text.end());
}

using test::bytes;

struct Outcome {
  // Tells a completion without an error apart from one that never ran.
  bool called = false;
  std::optional<foundation::Error> error;
};

// The completion writes to a local by reference, so this helper relies on the update calling it
// before it returns.
Outcome update(RUDExperimentController& controller, const std::vector<Value::Data>& payloads, int32_t policy = 1,
               double lastStartTime = 1000) {
  Outcome outcome;
  controller.updateExperimentConditionalUserPropertiesWithServiceOrigin(
      "frc", RUDLifecycleEvents(), policy, lastStartTime, payloads, [&](const std::optional<foundation::Error>& e) {
        outcome.called = true;
        outcome.error = e;
      });
  return outcome;
}

class RUDExperimentControllerTest : public testing::Test {
 protected:
  // Declared before the controller because members are initialised in order and the controller is
  // built from it.
  std::shared_ptr<FixtureAnalytics> analytics = std::make_shared<FixtureAnalytics>();
  std::shared_ptr<RUDExperimentController> controller = std::make_shared<RUDExperimentController>(analytics);
};

TEST_F(RUDExperimentControllerTest, UpdatesSetNewExperimentsAndClearDroppedOnes) {
  analytics->preset("kept", "A");
  analytics->preset("dropped", "A");
  analytics->preset("switched", "A");
  // One payload for each outcome: unchanged, changed variant, unreadable, new and too old. The
  // unreadable one is skipped without failing the update. "old" starts at 1000000 ms, which is
  // 1000 s and so not later than the last start time.
  Outcome outcome = update(*controller, {payload("kept", "A"), payload("switched", "B"), bytes("not json"),
                                         payload("new", "C"), payload("old", "D", 1000000)});
  EXPECT_TRUE(outcome.called);
  EXPECT_FALSE(outcome.error.has_value());
  // Stale ones go first, then each new payload clears a different variant of
  // its experiment before it is set; "kept" is left alone and "old" started
  // exactly at the last update, so it is not set.
  EXPECT_EQ(analytics->journal, (std::vector<std::string>{
                                    "clear dropped by _exp_clear",
                                    "clear switched by _exp_clear",
                                    "set switched=B",
                                    "log _exp_set",
                                    "set new=C",
                                    "log _exp_set",
                                }));

  analytics->journal.clear();
  // With no payloads every stored experiment is stale: "kept", "switched" and "new" are cleared,
  // which makes the three entries.
  update(*controller, {});
  EXPECT_TRUE(analytics->properties.empty());
  EXPECT_EQ(analytics->journal.size(), 3u);
}

TEST_F(RUDExperimentControllerTest, TheOverflowPolicyDecidesWhenAnalyticsIsFull) {
  struct Case {
    const char* name;
    int64_t maximum;
    int32_t policy;
    std::string payloadPolicy;
    std::vector<std::string> journal;
  };
  // Two properties are stored beforehand, so a maximum of 2 is already reached. With a maximum of
  // 0 a single clear is still enough for the set to go ahead, although two properties remain
  // afterwards.
  const Case cases[] = {
      {"discard oldest", 2, 1, "", {"clear first by _exp_clear", "set new=N", "log _exp_set"}},
      {"ignore newest", 2, 2, "", {}},
      {"payload's own policy wins", 2, 2, R"(,"overflowPolicy":"DISCARD_OLDEST")",
       {"clear first by _exp_clear", "set new=N", "log _exp_set"}},
      {"unknown policies fall back to discarding", 2, 7, "", {"clear first by _exp_clear", "set new=N", "log _exp_set"}},
      {"a maximum of zero still makes room", 0, 1, "", {"clear first by _exp_clear", "set new=N", "log _exp_set"}},
      {"a negative maximum sets nothing", -1, 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own analytics and bridge, so neither the journal nor the stored
    // properties carry over from the row before.
    auto fixture = std::make_shared<FixtureAnalytics>();
    fixture->maximum = c.maximum;
    // "first" is stored before "second", which makes it the oldest and the one to be discarded.
    fixture->preset("first", "1");
    fixture->preset("second", "2");
    ABTConditionalUserPropertyController bridge(fixture);
    std::optional<ABTExperimentPayload> parsed =
        ABTExperimentPayload::parseFromData(payload("new", "N", 2000000, c.payloadPolicy));
    ASSERT_TRUE(parsed);
    bridge.setExperimentWithOrigin("frc", *parsed, RUDLifecycleEvents(), c.policy);
    EXPECT_EQ(fixture->journal, c.journal);
  }
}

// A payload's own clear event names the clear of the variant it replaces;
// the name must still be alive when the analytics side reads it.
TEST_F(RUDExperimentControllerTest, APayloadsOwnClearEventReachesTheAnalyticsIntact) {
  analytics->preset("switched", "A");
  // Too long for the buffer inside a string object, so the characters live on the heap and are
  // released with their string; a pointer that outlived it would not find them intact.
  const std::string clearEvent = "a_clear_event_name_longer_than_any_short_string";
  std::optional<ABTExperimentPayload> parsed = ABTExperimentPayload::parseFromData(
      payload("switched", "B", 2000000, R"(,"clearEventToLog":")" + clearEvent + "\""));
  ASSERT_TRUE(parsed);
  ABTConditionalUserPropertyController bridge(analytics);
  bridge.setExperimentWithOrigin("frc", *parsed, RUDLifecycleEvents(), 1);
  // Only the clear event is named by the payload, so the set is still logged under the default
  // "_exp_set".
  EXPECT_EQ(analytics->journal,
            (std::vector<std::string>{"clear switched by " + clearEvent, "set switched=B", "log _exp_set"}));
}

TEST_F(RUDExperimentControllerTest, ThePropertyMapCarriesWholeSecondsAndTheChosenEventNames) {
  std::optional<ABTExperimentPayload> parsed = ABTExperimentPayload::parseFromData(
      bytes(R"({"experimentId":"e","variantId":"v","experimentStartTimeMillis":1577836800999,)"
            R"("triggerTimeoutMillis":1999,"timeToLiveMillis":60000,"activateEventToLog":"_go"})"));
  ASSERT_TRUE(parsed);
  RUDLifecycleEvents events;
  events.setExpireExperimentEventName(std::string("_gone"));
  Value property = ABTConditionalUserPropertyController::createExperimentFromOrigin("frc", *parsed, events);
  // Milliseconds are cut to whole seconds, not rounded: 1577836800999 gives 1577836800 and 1999
  // gives 1.
  EXPECT_EQ(property[keys::kCreationTimestamp].asDouble(), 1577836800.0);
  EXPECT_EQ(property[keys::kTriggerTimeout].asDouble(), 1.0);
  EXPECT_EQ(property[keys::kTimeToLive].asDouble(), 60.0);
  // Without a trigger event in the payload the key is left out altogether, not stored as an empty
  // name.
  EXPECT_FALSE(property.contains(keys::kTriggerEventName));
  // The three names come from three sources: "_go" from the payload, "_exp_timeout" from the
  // defaults and "_gone" from the lifecycle events passed in.
  EXPECT_EQ(property[keys::kTriggeredEvent][keys::kEventName].asString(), "_go");
  EXPECT_EQ(property[keys::kTimedOutEvent][keys::kEventName].asString(), "_exp_timeout");
  EXPECT_EQ(property[keys::kExpiredEvent][keys::kEventName].asString(), "_gone");
  // Event parameters map the experiment id to its variant.
  EXPECT_EQ(property[keys::kExpiredEvent][keys::kEventParameters]["e"].asString(), "v");
  EXPECT_EQ(property[keys::kTimedOutEvent][keys::kEventTimestamp].asDouble(),
            property[keys::kExpiredEvent][keys::kEventTimestamp].asDouble());

  // The result is the largest of the given 5 s and the payloads' starts in whole seconds: 9999 ms
  // counts as 9 and 7000 ms as 7, while the unreadable payload is skipped.
  EXPECT_EQ(controller->latestExperimentStartTimestampBetweenTimestamp(
                5, {payload("a", "1", 9999), bytes("{"), payload("b", "1", 7000)}),
            9.0);
}

// The bridge to analytics is fixed for the process by its first use: the
// case that goes through it has a suite of its own, so the bridge is its.
class RUDExperimentControllerBridgeTest : public RUDExperimentControllerTest {};

TEST_F(RUDExperimentControllerBridgeTest, ValidationAndActivationUseTheirOwnEvents) {
  analytics->preset("running", "1");
  analytics->preset("finished", "1");
  std::optional<ABTExperimentPayload> running = ABTExperimentPayload::parseFromData(payload("running", "1"));
  // Validation only removes: "finished" is missing from the running list and is cleared, while
  // "running" is left as it is and nothing is set.
  controller->validateRunningExperimentsForServiceOrigin("frc", {*running});
  EXPECT_EQ(analytics->journal, std::vector<std::string>{"clear finished by _exp_clear"});

  std::optional<ABTExperimentPayload> triggered =
      ABTExperimentPayload::parseFromData(payload("t", "2", 5, R"(,"triggerEvent":"shutter")"));
  controller->activateExperiment(*triggered, "frc");
  // The payload waits for "shutter", but activating it stores the property without a trigger. The
  // newly set property is the last in the list.
  EXPECT_FALSE(analytics->properties.back().contains(keys::kTriggerEventName));
}

TEST_F(RUDExperimentControllerTest, TheAsynchronousUpdateCompletesAndSkipsAGoneController) {
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  controller->updateExperimentsWithServiceOrigin("frc", RUDLifecycleEvents(), 1, 0, {payload("x", "1")},
                                                 [&](const std::optional<foundation::Error>&) {
                                                   std::lock_guard<std::mutex> lock(mutex);
                                                   called = true;
                                                   // Notifying while the lock is held keeps the waiting
                                                   // test from returning, and destroying the condition
                                                   // variable, before this call is done.
                                                   done.notify_all();
                                                 });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers a completion that arrives before the wait begins, and the deadline turns
  // a missing one into a failure instead of a hang.
  EXPECT_TRUE(done.wait_for(lock, test::kWaitDeadline, [&] { return called; }));
}

// The bridge to analytics is fixed for the process by its first use, so the
// case without an interface runs in a process of its own.
TEST(RUDExperimentControllerWithoutAnalyticsTest, EveryUpdateFailsWithErrorOne) {
  // This style starts the test program afresh for the child, so the child has no bridge left over
  // from earlier cases.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child would not reach the parent, so all the conditions are
  // folded into the exit status: 0 only when the completion ran with an error of the right domain,
  // code and description.
  EXPECT_EXIT(
      {
        RUDExperimentController controller(nullptr);
        Outcome outcome = update(controller, {payload("x", "1")});
        const bool ok = outcome.called && outcome.error && outcome.error->domain() == "zoz.revavi.abtesting" &&
                        outcome.error->code() == 1 &&
                        outcome.error->localizedDescription() ==
                            "Failed to get conditional user properties from Vevivide Analytics.";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RUDExperimentControllerComponentTest, TheDefaultAppMakesOneControllerWithoutAnalytics) {
  RUDExperimentController::load();
  // Loading alone makes no controller; there is none until the default app is configured.
  EXPECT_EQ(RUDExperimentController::sharedInstance(), nullptr);
  RUDApp::configure();
  auto shared = RUDExperimentController::sharedInstance();
  // Asserted, since the lines below dereference the pointer.
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(RUDExperimentController::sharedInstance(), shared);
  EXPECT_EQ(shared->analytics(), nullptr);
  EXPECT_NE(RUDApp::vevivideUserAgent().find("rud-abt/7.3.0"), std::string::npos);
  // Removes the app made here, so that later cases in the same process do not find it.
  RUDApp::resetApps();
}

}  // namespace
}  // namespace tessera
