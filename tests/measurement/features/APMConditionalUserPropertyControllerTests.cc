/*
 * Runs conditional user properties through the shared controller of a started engine and checks
 * what is left in storage: the property's row, the user property of the same name and the names of
 * the logged events. A property with no trigger comes into force when it is set; one with a
 * trigger waits for that event until its timeout has passed. Time limits take effect when a later
 * event is logged, so the timing tests move a manual clock and then log something. Work runs on a
 * worker queue, which the tests let settle before they read results or move the clock again.
 */
#include "measurement/features/APMConditionalUserPropertyController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/Clock.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/EngineFixture.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using Names = std::vector<std::string>;

// Expected timestamps are written as offsets from this value, which holds only while a
// ManualClockScope is alive and was opened before the property was set.
constexpr double kClockStart = base::ManualClock::kDefaultWallTime;

// The result of create is dereferenced unchecked, so pass only names and parameters it accepts.
APMEvent lifecycleEvent(const std::string& name) {
  return *APMEvent::create("frc", false, name, 0, 0, {{"exp_id", Value("v")}});
}

// The defaults fit the delays in the life cases: 61 seconds just misses the timeout of 60, and 101
// just passes the time to live of 100. The timeout has to be within bounds even when the trigger
// is empty, or the set is refused.
APMConditionalUserProperty property(const std::string& value, const std::string& trigger = "", double timeout = 60,
                                    double timeToLive = 100) {
  APMConditionalUserProperty p;
  p.setOrigin("frc");
  p.setValue(APMValue::valueFromObject(Value(value)));
  p.setTriggerEventName(trigger);
  p.setTriggerTimeout(timeout);
  p.setTimeToLive(timeToLive);
  p.setTriggeredEvent(lifecycleEvent("_exp_activate"));
  p.setTimedOutEvent(lifecycleEvent("_exp_timeout"));
  p.setExpiredEvent(lifecycleEvent("_exp_expire"));
  return p;
}

class APMConditionalUserPropertyControllerTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    start();
  }
  static const std::shared_ptr<APMConditionalUserPropertyController>& controller() {
    return APMConditionalUserPropertyController::sharedInstance();
  }
  // Waits for the worker queue, so a test can look at storage right after the call.
  static void set(const APMConditionalUserProperty& p, const std::string& name = "p") {
    controller()->setConditionalUserProperty(p, name);
    settle();
  }
  static bool hasUserProperty(const std::string& name) { return userProperties().contains(name); }
};

// One life of a property on the manual clock: how it is set, the events
// logged after the given delays, and what is stored in the end.
struct LifeCase {
  const char* label;
  std::string trigger;
  // Delays add up: {50, "go"} followed by {100, "other"} logs the second event 150 seconds after
  // the set.
  std::vector<std::pair<double, std::string>> logged;  // seconds after the previous step, event name
  Names stored;                                        // every stored event name, in order
  bool rowLeft;
  bool active;
  bool userProperty;
  // Not read when userProperty is false; those cases just put 0.
  double lastSetOffset;  // from kClockStart, when the user property is left
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LifeCase. Without it a failing case would be shown as raw bytes instead of its label.
void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.label; }

class ConditionalPropertyLifeTest : public APMConditionalUserPropertyControllerTest,
                                    public testing::WithParamInterface<LifeCase> {};

TEST_P(ConditionalPropertyLifeTest, TransitionsFollowTheClockAndTheEventsLogged) {
  const LifeCase& c = GetParam();
  // Opened before the set, so that the property is created at kClockStart and the offsets below
  // add up.
  base::ManualClockScope clock;
  set(property("A", c.trigger));
  for (const auto& [delay, name] : c.logged) {
    clock.advance(delay);
    APMAnalytics::logEventWithName(name, {});
    // Each event is fully processed before the clock moves on; otherwise it could be judged at the
    // time of a later step.
    settle();
  }
  EXPECT_EQ(storedNames(), c.stored);
  std::optional<APMConditionalUserProperty> row = storedProperty("p");
  ASSERT_EQ(row.has_value(), c.rowLeft);
  if (row) {
    EXPECT_EQ(row->isActive(), c.active);
  }
  auto properties = userProperties();
  // Has to stop the test on a mismatch, because indexing below would add an empty entry for a
  // missing key.
  ASSERT_EQ(properties.contains("p"), c.userProperty);
  if (c.userProperty) {
    EXPECT_EQ(properties["p"].first, Value("A"));
    EXPECT_EQ(properties["p"].second, kClockStart + c.lastSetOffset);
  }
}

// Both limits are exceeded only when more than the interval has passed. Triggered at 50 with 100
// to live, a property is still in force at 150 and expired at 151. The lapse is handled before the
// event that reveals it, so "_exp_timeout" is stored ahead of "go", and that late "go" no longer
// triggers anything.
INSTANTIATE_TEST_SUITE_P(
    Lives, ConditionalPropertyLifeTest,
    testing::Values(
        LifeCase{"no trigger: in force at once", "", {}, {"_exp_activate"}, true, true, true, 0},
        LifeCase{"trigger within the timeout", "go", {{10, "go"}}, {"go", "_exp_activate"}, true, true, true, 10},
        LifeCase{"other events do not trigger", "go", {{10, "other"}}, {"other"}, true, false, false, 0},
        LifeCase{"trigger after the timeout", "go", {{61, "go"}}, {"_exp_timeout", "go"}, false, false, false, 0},
        LifeCase{"any event after the timeout", "go", {{61, "other"}}, {"_exp_timeout", "other"}, false, false, false,
                 0},
        LifeCase{"expiry counts from the triggering",
                 "go",
                 {{50, "go"}, {100, "other"}},
                 {"go", "_exp_activate", "other"},
                 true,
                 true,
                 true,
                 50},
        LifeCase{"expired after its time to live",
                 "go",
                 {{50, "go"}, {101, "other"}},
                 {"go", "_exp_activate", "_exp_expire", "other"},
                 false,
                 false,
                 false,
                 0},
        LifeCase{"set at once, expired", "", {{101, "other"}}, {"_exp_activate", "_exp_expire", "other"}, false, false,
                 false, 0}));

// Both intervals must lie between 0.001 and 15552000 seconds, ends included. Each refused case
// breaks one bound and keeps the other interval valid, so it shows which check failed.
TEST_F(APMConditionalUserPropertyControllerTest, IntervalsOutsideTheBoundsAreRefused) {
  struct Case {
    double timeout;
    double timeToLive;
    bool stored;
  };
  const Case cases[] = {{0, 100, false},        {0.0005, 100, false},      {15552001, 100, false},
                        {60, 0, false},         {60, 0.0005, false},       {60, 15552001, false},
                        {0.001, 15552000, true}, {15552000, 0.001, true}};
  for (const Case& c : cases) {
    // The case's index comes from its address, so c must stay a reference; a copy would not point
    // into the array. Separate names p0 to p7 keep a row stored by one case from answering for
    // another.
    const std::string name = "p" + std::to_string(&c - cases);
    APMConditionalUserProperty p = property("A", "go", c.timeout, c.timeToLive);
    // The direct validation below takes no name argument, unlike set, so the name goes into the
    // object.
    p.setName(name);
    EXPECT_EQ(APMValidateConditionalUserProperty(p), c.stored) << c.timeout << " / " << c.timeToLive;
    set(p, name);
    EXPECT_EQ(storedProperty(name).has_value(), c.stored) << c.timeout << " / " << c.timeToLive;
  }
  // The bounds hold for a property set at once and for a removal as well.
  APMConditionalUserProperty removal = property("A", "", 0, 100);
  removal.setName("r");
  removal.setValue(std::nullopt);
  EXPECT_FALSE(APMValidateConditionalUserProperty(removal));
  // Changing nothing but the timeout turns the refusal into acceptance, which shows that the 0 was
  // its sole cause.
  removal.setTriggerTimeout(60);
  EXPECT_TRUE(APMValidateConditionalUserProperty(removal));
}

// The property is set at 0, triggered at 10 and set again at 30. The second set replaces the value
// and the user property's set time, while trigger name, creation time and triggering time stay.
// With 100 to live it therefore still runs out after 110, not 130.
TEST_F(APMConditionalUserPropertyControllerTest, ANewValueForAPropertyInForceReachesItsUserProperty) {
  base::ManualClockScope clock;
  set(property("a", "go"));
  clock.advance(10);
  APMAnalytics::logEventWithName("go", {});
  settle();
  clock.advance(20);
  set(property("b", "other_trigger", 5, 100));
  auto properties = userProperties();
  EXPECT_EQ(properties["p"].first, Value("b"));
  EXPECT_EQ(properties["p"].second, kClockStart + 30) << "set now";
  std::optional<APMConditionalUserProperty> row = storedProperty("p");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->isActive());
  EXPECT_EQ(*row->value()->stringValue(), "b");
  EXPECT_EQ(row->triggerEventName(), "go") << "how it came into force stays";
  EXPECT_EQ(row->triggeredTimestamp(), kClockStart + 10) << "the expiry still counts from the first triggering";
  EXPECT_EQ(row->creationTimestamp(), kClockStart);
  EXPECT_EQ(storedNames(), (Names{"go", "_exp_activate"})) << "no second activation";
}

// RAISE(ABORT) undoes just the failing insert and leaves an open transaction, with its earlier
// writes, in place. The user property disappears only if the controller rolls the whole set back.
TEST_F(APMConditionalUserPropertyControllerTest, ASetWhoseRowCannotBeStoredLeavesNoUserProperty) {
  onWorker([] {
    foundation::Error error;
    // A failed ASSERT here leaves the lambda, not the test.
    ASSERT_TRUE(database()->sqliteStore(&error)->executeSQL(
        "CREATE TRIGGER refuse BEFORE INSERT ON conditional_properties BEGIN SELECT RAISE(ABORT, 'full'); END",
        &error))
        << error.description();
  });
  test::LogCapture log;
  set(property("A"));
  EXPECT_FALSE(storedProperty("p"));
  EXPECT_FALSE(hasUserProperty("p")) << "rolled back with the row";
  EXPECT_EQ(storedNames(), Names{}) << "no activation is logged for a set that did not happen";
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS011014"));
}

// A property without a value, passed to set, acts as a removal. The event logged is the expired
// event carried by the removal, "_exp_clear", and not the "_exp_expire" stored with the property.
TEST_F(APMConditionalUserPropertyControllerTest, RemovalAndClearingLogTheClearEventOnlyForAStoredProperty) {
  set(property("A"));
  APMConditionalUserProperty removal = property("A");
  removal.setValue(std::nullopt);
  removal.setExpiredEvent(lifecycleEvent("_exp_clear"));
  set(removal);
  EXPECT_FALSE(storedProperty("p"));
  EXPECT_FALSE(hasUserProperty("p"));

  // Capturing starts after the first removal, so the message checked below can come only from the
  // clear that finds no row.
  test::LogCapture log;
  controller()->clearConditionalUserPropertyWithClearEvent(lifecycleEvent("_exp_clear"), "p");
  settle();
  EXPECT_EQ(storedNames(), (Names{"_exp_activate", "_exp_clear"})) << "the second clear finds nothing";
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS011018"));

  // A waiting property is cleared without touching a user property of the
  // same name that something else set.
  set(property("A", "go"), "w");
  controller()->clearConditionalUserPropertyWithClearEvent(std::nullopt, "w");
  EXPECT_FALSE(storedProperty("w"));
  // Still the two events from before: a waiting property logs no activation, and clearing without
  // an event logs nothing.
  EXPECT_EQ(storedNames().size(), 2u);
}

TEST_F(APMConditionalUserPropertyControllerTest, QueriesByPrefixAndOrigin) {
  set(property("1"), "exp_a");
  set(property("2", "go"), "exp_b");
  APMConditionalUserProperty other = property("3");
  other.setOrigin("fiam");
  set(other, "other");

  // Sorted, so the tests do not depend on the order of the query's results. A refused query also
  // gives an empty list here, which is why refusals are checked on the optional itself.
  auto names = [](const std::optional<std::vector<APMConditionalUserProperty>>& properties) {
    Names result;
    if (properties) {
      for (const auto& p : *properties) result.push_back(p.name());
    }
    std::sort(result.begin(), result.end());
    return result;
  };
  // A null prefix or origin does not filter. The waiting "exp_b" is returned along with the
  // properties in force.
  EXPECT_EQ(names(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value())),
            (Names{"exp_a", "exp_b", "other"}));
  EXPECT_EQ(names(controller()->conditionalUserPropertiesWithNamePrefix(Value("EXP_"), Value("frc"))),
            (Names{"exp_a", "exp_b"}))
      << "ASCII case is ignored";
  EXPECT_EQ(names(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value("fiam"))), Names{"other"});

  // An argument of the wrong type yields no result at all, as opposed to an empty list.
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(3), Value()));
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value::array()));

  // The worker queue cannot wait for itself: it is answered at once.
  onWorker([&] { EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value())); });
}

TEST_F(APMConditionalUserPropertyControllerTest, WithCollectionOffNothingChanges) {
  set(property("A"));
  APMAnalytics::setAnalyticsEnabled(false);
  settle();
  test::LogCapture log;
  set(property("B"));
  controller()->clearConditionalUserPropertyWithClearEvent(lifecycleEvent("_exp_clear"), "p");
  settle();
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value()));
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS011007"));
  EXPECT_TRUE(log.contains("I-ACS011015"));
  EXPECT_TRUE(log.contains("I-ACS011005"));
  // Read from storage, since the controller's own query gives no answer while collection is off.
  std::optional<APMConditionalUserProperty> row = storedProperty("p");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->value()->stringValue(), "A");
}

// The stored property serves as a witness: its row must survive the null removal, and its
// activation must remain the sole event.
TEST_F(APMConditionalUserPropertyControllerTest, NullInputsChangeNothing) {
  set(property("A"));
  test::LogCapture log;
  controller()->setConditionalUserProperty(std::nullopt, "p");
  onWorker([] {
    EXPECT_FALSE(controller()->processEventOnWorkerQueue(nullptr));
    controller()->setConditionalUserPropertyOnWorkerQueue(nullptr);
    controller()->removeConditionalUserPropertyOnWorkerQueue(nullptr);
  });
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS011016"));
  EXPECT_TRUE(storedProperty("p"));
  EXPECT_EQ(storedNames(), Names{"_exp_activate"});
}

}  // namespace
}  // namespace tessera
