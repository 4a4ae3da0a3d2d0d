// The connector as its clients reach it through the component container:
// A/B testing handing on an experiment that remote configuration fetched and
// activated (as far as the user property in the next upload, with one server
// behind every service), and the crash reporter's breadcrumb listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "abtesting/RUDExperimentController.h"
#include "core/RUDApp.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "crash/settings/CRSAnalyticsBridge.h"
#include "installations/RUDInstallations.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/RUDAnalyticsConnector.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOAccessors.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Json.h"
#include "remoteconfig/RUDRemoteConfig.h"
#include "support/utilities/RULNetwork.h"
#include "tests/common/MeasurementTestServer.h"
#include "tests/common/RemoteConfigTestServer.h"
#include "tests/common/Wait.h"
#include "tests/crash/capture/CrashTestContext.h"
#include "tests/measurement/EngineFixture.h"

namespace tessera {
namespace {

using foundation::Value;

// Brings up the app with its real components, so that the tests go through the container as
// clients do. SetUp ends only when the engine exists, its worker queue has had a turn and its
// database is open.
class RUDAnalyticsConnectorCrossTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    dispatch::RunLoop::markMainThread();
    // The components are registered before configure, so that the app's container can find them
    // when it is made.
    RUDInstallations::load();
    RUDRemoteConfigComponent::load();
    RUDExperimentController::load();
    RUDAnalyticsConnector::load();
    RUDApp::configure();
    RUDAnalytics::setAnalyticsCollectionEnabled(true);
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
    // An empty turn on the worker queue, so that start-up work queued ahead of it is done before
    // the database is looked at.
    onWorker([] {});
    ASSERT_TRUE(database());
  }
  void TearDown() override {
    // The app goes first, while the engine beneath it is still up; this is the reverse of SetUp.
    RUDApp::resetApps();
    EngineFixture::TearDown();
  }
  static std::shared_ptr<RUDAnalyticsInterop> interop() {
    return RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(RUDApp::defaultApp()->container());
  }
};

TEST_F(RUDAnalyticsConnectorCrossTest, AnActivatedExperimentBecomesAConditionalUserProperty) {
  test::RemoteConfigTestServer server;
  std::shared_ptr<RUDRemoteConfig> config = RUDRemoteConfig::remoteConfig();
  ASSERT_TRUE(config);
  // The description names no trigger event, which is why the property is expected to be active at
  // once. Both durations are in milliseconds: 15552000000 / 86400000 = 180 days.
  const Value experiment = Value::dictionary({{"experimentId", Value("exp_pixel")},
                                              {"variantId", Value("2")},
                                              {"experimentStartTimeMillis", Value(int64_t{1700000000000})},
                                              {"triggerTimeoutMillis", Value(int64_t{15552000000})},
                                              {"timeToLiveMillis", Value(int64_t{15552000000})}});
  const Value body = Value::dictionary({{"state", Value("UPDATE")},
                                        {"entries", Value::dictionary({{"pixel_size", Value("12")}})},
                                        {"experimentDescriptions", Value::array({experiment})}});
  // The answer is queued before the fetch that will ask for it.
  server.enqueue({200, foundation::Json::serialize(body).value_or(""), "etag-x"});

  std::atomic<bool> fetched{false};
  config->fetchWithCompletionHandler(
      [&](int64_t, const std::optional<foundation::Error>&) { fetched = true; });
  // Runs the loop while waiting, so that completions which need the main thread can arrive. The
  // flag is captured by reference and must outlive the handler.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return fetched.load(); }, test::kWaitDeadlineSeconds));
  std::atomic<bool> activated{false};
  config->activateWithCompletion([&](bool, const std::optional<foundation::Error>&) { activated = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return activated.load(); }, test::kWaitDeadlineSeconds));

  // Activation reports completion without waiting for the engine to store the experiment, so the
  // property is polled for.
  ASSERT_TRUE(test::waitUntil([] { return storedProperty("exp_pixel").has_value(); }))
      << "the experiment never reached the engine";
  std::optional<APMConditionalUserProperty> property = storedProperty("exp_pixel");
  EXPECT_EQ(property->origin(), "frc");
  // The experiment ID has become the property's name and the variant ID its value.
  EXPECT_EQ(*property->value()->stringValue(), "2");
  EXPECT_TRUE(property->isActive()) << "no trigger event: in force at once";
  EXPECT_EQ(userProperties()["exp_pixel"].first, Value("2"));
  // Clients see only the name and value; the origin they ask with, "frc", is the one the property
  // was stored under.
  EXPECT_EQ(interop()->conditionalUserProperties("frc", ""),
            Value::array({Value::dictionary({{"name", Value("exp_pixel")}, {"value", Value("2")}})}));
}

TEST_F(RUDAnalyticsConnectorCrossTest, AnActivatedExperimentTravelsAsAUserPropertyInTheNextUpload) {
  // Remote configuration, installations and measurement behind one base.
  test::MeasurementRoutes routes;
  // The measurement routes join the remote configuration server, so one base address serves both.
  // The routes are declared first because the server's handlers refer to them, and the server is
  // destroyed before them.
  test::RemoteConfigTestServer server([&](httplib::Server& http) { routes.attachTo(http); });
  std::shared_ptr<RUDRemoteConfig> config = RUDRemoteConfig::remoteConfig();
  ASSERT_TRUE(config);
  const Value experiment = Value::dictionary({{"experimentId", Value("exp_palette")},
                                              {"variantId", Value("3")},
                                              {"experimentStartTimeMillis", Value(int64_t{1700000000000})},
                                              {"triggerTimeoutMillis", Value(int64_t{15552000000})},
                                              {"timeToLiveMillis", Value(int64_t{15552000000})}});
  const Value body = Value::dictionary({{"state", Value("UPDATE")},
                                        {"entries", Value::dictionary({{"palette", Value("gameboy")}})},
                                        {"experimentDescriptions", Value::array({experiment})}});
  server.enqueue({200, foundation::Json::serialize(body).value_or(""), "etag-e2e"});

  std::atomic<bool> fetched{false};
  config->fetchWithCompletionHandler(
      [&](int64_t, const std::optional<foundation::Error>&) { fetched = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return fetched.load(); }, test::kWaitDeadlineSeconds));
  ASSERT_EQ(server.fetchCount(), 1);
  std::atomic<bool> activated{false};
  config->activateWithCompletion([&](bool, const std::optional<foundation::Error>&) { activated = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return activated.load(); }, test::kWaitDeadlineSeconds));
  ASSERT_TRUE(test::waitUntil([] { return storedProperty("exp_palette").has_value(); }))
      << "the experiment never reached the engine";
  EXPECT_EQ(interop()->conditionalUserProperties("frc", ""),
            Value::array({Value::dictionary({{"name", Value("exp_palette")}, {"value", Value("3")}})}));

  // A measurement configuration in force, so the upload fetches none first.
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  // The ID comes from the engine itself, because a configuration that names another app is
  // refused.
  const std::string revaviAppID = engine->identity()->appIDFromVAD().value_or(kAppID);
  auto measurementConfig = measurement::APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  // Index 0 is the version and index 1 the app ID. With no settings in it the tunables keep their
  // defaults, while the configuration still counts as fresh.
  measurement::NANOSetInt64(measurementConfig.get(), 0, 1);
  measurement::NANOSetString(measurementConfig.get(), 1, Value(revaviAppID));
  // Applied on the worker queue, where the engine does its own work with the configuration.
  onWorker([&] { ASSERT_TRUE(engine->remoteConfigInstance()->updateMeasurementConfig(measurementConfig.get())); });
  RUDAnalytics::logEventWithName("took_photo", {});
  settle();
  // Waited for first, because the upload below is asked for just once and needs the network to be
  // seen as connected.
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return engine->network()->isNetworkConnected(); },
                                          test::kWaitDeadlineSeconds))
      << "the network object never saw 127.0.0.1 reachable";
  onWorker([&] { engine->uploadData(); });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !routes.bundles().empty(); }, test::kWaitDeadlineSeconds))
      << "nothing was uploaded";

  std::vector<test::MeasurementRoutes::Bundle> bundles = routes.bundles();
  std::map<std::string, std::string> attributes;
  bool tookPhoto = false;
  // All bundles are gathered, since the property and the event need not travel in the same one. If
  // a name occurs more than once, the last value read wins.
  for (const auto& bundle : bundles) {
    // Decodes the bytes as they were received. Index 2 of the bundle holds the user attributes;
    // within an attribute, 1 is the name and 2 the text value.
    auto message = measurement::APMPBMeasurementBundle::createWithBuffer(Value(bundle.encoding));
    ASSERT_TRUE(message);
    for (const auto& attribute : measurement::NANOGetArray<measurement::APMPBUserAttribute>(message.get(), 2)) {
      Value name = measurement::NANOGetString(attribute.get(), 1);
      Value value = measurement::NANOGetString(attribute.get(), 2);
      // An attribute without a text value is kept with an empty string, so its name is still
      // recorded.
      if (name.isString()) attributes[name.asString()] = value.isString() ? value.asString() : "";
    }
    tookPhoto |= std::count(bundle.eventNames.begin(), bundle.eventNames.end(), "took_photo") > 0;
  }
  EXPECT_EQ(attributes["exp_palette"], "3") << "the experiment's user property was not uploaded";
  EXPECT_TRUE(tookPhoto);
}

TEST_F(RUDAnalyticsConnectorCrossTest, TheCrashReportersListenerHearsItsCrashEvent) {
  test::CrashTestContext context;
  std::shared_ptr<RUDAnalyticsInterop> analytics = interop();
  ASSERT_TRUE(analytics);
  // The listener has to be in place before the crash is logged, since it is what turns the event
  // into a breadcrumb.
  CRSAnalyticsBridge::registerEventListener(std::make_shared<CRSAnalyticsInteropListener>(), analytics.get());
  // The time is given in seconds and appears in the breadcrumb in milliseconds: 1700000000.5
  // becomes 1700000000500.
  CRSAnalyticsBridge::logCrashWithTimeStamp(1700000000.5, analytics.get());
  APMAnalytics::logInternalEventWithOrigin("clx", "_exp_set", {});

  // Reads the log file anew on each call, after draining the queue that writes it. The messages
  // are stored as hex and decoded here. If the sections cannot be read the list is empty, so the
  // wait below simply tries again.
  auto messages = [&] {
    test::CrashTestContext::drainLoggingQueue();
    std::vector<std::string> texts;
    if (auto lines = CRSFileReadSections(context.path("log_a.crsrecord").c_str(), false, nullptr)) {
      for (const auto& line : *lines)
        texts.push_back(CRSFileHexDecodeString(line["log"]["msg"].get<std::string>()).value_or(""));
    }
    return texts;
  };
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !messages().empty(); }, test::kWaitDeadlineSeconds))
      << "no breadcrumb";
  std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 1u) << "the hidden event gives none";
  EXPECT_NE(lines[0].find(R"($A$:{"name":"_ae","parameters":{)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("_r":1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("timestamp":1700000000500)"), std::string::npos) << lines[0];
  // The engine stored it too, as a real-time crash event of the crash origin.
  std::vector<test::StoredEvent> events = storedEvents();
  // Looked up by name, since the engine stores other events besides this one.
  auto crash = std::find_if(events.begin(), events.end(), [](const test::StoredEvent& e) { return e.name == "_ae"; });
  ASSERT_NE(crash, events.end());
  EXPECT_EQ(crash->origin, "clx");
}

// A client that must not lose an event and may log it again after a kill
// (the crash reporter's crash event, once per report): the engine keeps the
// key with the event, stores it once and tells each logging when it is done.
TEST_F(RUDAnalyticsConnectorCrossTest, AnEventLoggedOnceUnderAKeyIsStoredOnce) {
  std::shared_ptr<RUDAnalyticsInterop> analytics = interop();
  ASSERT_TRUE(analytics);
  auto logOnce = [&](const std::string& name, const std::string& key) {
    // Starts at -1 for no answer yet; the callback sets 1 for stored or 0 for not. The callback
    // holds a share of the counter, so an answer that comes after the wait has given up still
    // writes to live memory.
    auto told = std::make_shared<std::atomic<int>>(-1);
    analytics->logEventOnceWithOrigin("clx", name, Value::dictionary({{"fatal", Value(int64_t{1})}}), key,
                                      [told](bool stored) { told->store(stored ? 1 : 0); });
    EXPECT_TRUE(test::waitUntil([&] { return told->load() >= 0; })) << "no answer for " << key;
    return told->load() == 1;
  };
  // Counts the crash events stored so far, over all cases.
  auto crashEvents = [] {
    const std::vector<std::string> names = storedNames();
    return std::count(names.begin(), names.end(), "_ae");
  };
  // The last field is the running total after the case, not what the case added, so the order of
  // the rows matters: 1, 1, 2, 2, 2.
  struct Case {
    const char* name;
    const char* key;
    bool stored;
    long crashEvents;
  };
  // The repeated key is answered with true although the total stays at 1. A client that logs again
  // after a kill thus learns that its event is held and need not be sent once more.
  const Case cases[] = {
      {"_ae", "clx:_ae:first", true, 1},
      {"_ae", "clx:_ae:first", true, 1},  // logged again after a kill: stored once
      {"_ae", "clx:_ae:second", true, 2},
      {"_ae", "", false, 2},              // no key: refused at once
      {"_f", "clx:_f:first", false, 2},   // the deny tables keep clients off engine events
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " under \"" + c.key + "\"");
    // Waits for the answer before the count below, which would otherwise race with the storing.
    EXPECT_EQ(logOnce(c.name, c.key), c.stored);
    EXPECT_EQ(crashEvents(), c.crashEvents);
  }
}

}  // namespace
}  // namespace tessera
