/*
 * Drives the hand-over of experiments from remote configuration to analytics, with a recording
 * stub in the place of analytics, and checks the events logged when personalized values are read.
 * Payloads from a response go into an RCNConfigExperiment, an activation passes them on through an
 * RUDExperimentController, and the names that reach the stub show which ones were set. Successive
 * experiment objects share state through one database manager, so a reload has to let the database
 * and the main queue settle before its result is read. The personalization test needs no database
 * and calls logArmActive on a config built by hand.
 */
#include "remoteconfig/RCNConfigExperiment.h"

#include <gtest/gtest.h>

#include "abtesting/RUDExperimentController.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/dispatch/RunLoop.h"
#include "remoteconfig/RCNConfigDBManager.h"

namespace tessera {
namespace {

using foundation::Value;

// Records what remote configuration asks of analytics; holds no properties.
class RecordingAnalytics final : public RUDAnalyticsInterop {
 public:
  std::vector<std::pair<std::string, Value>> events;
  std::vector<std::string> set;

  // Only the name is kept. It carries the payload's experimentId, which is what the tests compare,
  // in the order of the calls.
  void setConditionalUserProperty(const Value& property) override { set.push_back(property["name"].asString()); }
  void clearConditionalUserProperty(const std::string&, const std::string&, const std::string&, const Value&) override {}
  // The answer is empty even after a set, so nothing handed over earlier is reported back as
  // already set.
  Value conditionalUserProperties(const std::string&, const std::string&) override { return Value::array(); }
  int64_t maxUserProperties(const std::string&) override { return 10; }
  void getUserPropertiesWithCallback(std::function<void(const Value&)>) override {}
  void logEventWithOrigin(const std::string& origin, const std::string& name, const Value& parameters) override {
    // Events under other origins are dropped, so they cannot disturb the counts in the
    // personalization test.
    if (origin == "fp") events.emplace_back(name, parameters);
  }
  void logEventOnceWithOrigin(const std::string& origin, const std::string& name, const Value& parameters,
                              const std::string&, std::function<void(bool)> completion) override {
    logEventWithOrigin(origin, name, parameters);
    // Completes on the caller's stack, so no run loop is needed. The stub does not filter repeats
    // itself: each call is recorded.
    completion(true);
  }
  void setUserPropertyWithOrigin(const std::string&, const std::string&, const Value&) override {}
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener>, const std::string&) override {}
  void unregisterAnalyticsListenerWithOrigin(const std::string&) override {}
};

// The start time goes in as milliseconds, while the experiment metadata keeps seconds: 5000 here
// is read back as 5.0.
Value payload(const std::string& id, int64_t startMillis) {
  return Value::dictionary({{"experimentId", id}, {"variantId", "v"}, {"experimentStartTimeMillis", startMillis}});
}

class RCNConfigExperimentTest : public testing::Test {
 protected:
  void SetUp() override { dispatch::RunLoop::markMainThread(); }
  std::shared_ptr<RCNConfigDBManager> manager =
      RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());

  std::shared_ptr<RCNConfigExperiment> reloaded(std::shared_ptr<RUDExperimentController> controller = nullptr) {
    // Writes queued by an earlier experiment must land before the new one reads the tables.
    manager->waitUntilIdle();
    auto experiment = RCNConfigExperiment::create(manager, std::move(controller));
    // The read hands its result to the main queue before the database queue
    // is idle: running the main queue's blocks completes the reload.
    manager->waitUntilIdle();
    // The condition never holds and the limit is 0, so this runs the blocks already queued and
    // returns.
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    return experiment;
  }

  // Activation's hand-over, waited for.
  void activate(RCNConfigExperiment& experiment) {
    // The handler may run before the wait starts; the condition then holds at once.
    std::atomic<bool> done{false};
    experiment.updateExperimentsWithHandler([&](const std::optional<foundation::Error>&) { done = true; });
    dispatch::RunLoop::runUntil([&] { return done.load(); }, 10);
    EXPECT_TRUE(done);
  }
};

TEST_F(RCNConfigExperimentTest, PayloadsAreReplacedByEachResponseAndReloadedInOrder) {
  auto experiment = reloaded();
  // The string in the middle is not an object and is dropped, which leaves "a" at index 0 and "b"
  // at index 1.
  experiment->updateExperimentsWithResponse(Value::array({payload("a", 1000), Value("not an object"), payload("b", 2000)}));
  EXPECT_EQ(experiment->experimentPayloads().size(), 2u);
  auto restarted = reloaded();
  const std::vector<Value::Data> payloads = restarted->experimentPayloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_NE(std::string(payloads[1].begin(), payloads[1].end()).find("\"b\""), std::string::npos);

  // A null response empties the list in memory and in the database, as the reload below shows.
  restarted->updateExperimentsWithResponse(Value());
  EXPECT_TRUE(restarted->experimentPayloads().empty());
  EXPECT_TRUE(reloaded()->experimentPayloads().empty());
}

TEST_F(RCNConfigExperimentTest, ActivationsHandOnOnlyExperimentsNewerThanTheLastOne) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  auto controller = std::make_shared<RUDExperimentController>(analytics);
  auto experiment = reloaded(controller);
  experiment->updateExperimentsWithResponse(Value::array({payload("first", 5000)}));
  activate(*experiment);
  EXPECT_EQ(analytics->set, std::vector<std::string>{"first"});
  EXPECT_EQ(experiment->experimentMetadata()[kRCNExperimentLastStartTimeKey].asDouble(), 5.0);

  // The stored start time survives a restart; an older new payload is not set.
  auto restarted = reloaded(controller);
  // Against the stored 5.0 seconds, 4000 ms is 4.0 and is held back, while 9000 ms is 9.0 and goes
  // out.
  restarted->updateExperimentsWithResponse(Value::array({payload("older", 4000), payload("newer", 9000)}));
  activate(*restarted);
  EXPECT_EQ(analytics->set, (std::vector<std::string>{"first", "newer"}));

  // Without A/B testing the hand-over still reports back.
  activate(*reloaded(nullptr));
}

TEST(RCNPersonalizationTest, PersonalizedReadsLogTheirArm) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  RCNPersonalization personalization(analytics);
  const Value config = Value::dictionary(
      {{"entries", Value::dictionary({{"cells", Value(Value::Data{'h', 'e', 'x'})}, {"plain", Value(Value::Data{'x'})}})},
       {"personalizationMetadata", Value::dictionary({{"cells", Value::dictionary({{"personalizationId", "arm-7"}})},
                                                      {"plain", Value::dictionary({{"other", 1}})}})}});
  personalization.logArmActive("cells", config);
  personalization.logArmActive("cells", config);
  // "plain" has metadata without a personalizationId and "missing" has no entry at all. The
  // expected total of two events covers all four calls together.
  personalization.logArmActive("plain", config);
  personalization.logArmActive("missing", config);
  ASSERT_EQ(analytics->events.size(), 2u);
  EXPECT_EQ(analytics->events[0].first, "_fpc");
  EXPECT_EQ(analytics->events[0].second["_fpid"].asString(), "arm-7");
  // The entry's bytes h, e and x arrive as the text "hex".
  EXPECT_EQ(analytics->events[0].second["_fpct"].asString(), "hex");
}

}  // namespace
}  // namespace tessera
