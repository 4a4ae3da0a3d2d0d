/*
 * Runs RUDRemoteConfig end to end against a local test server: fetching, activating, reading
 * values by source, back-off, error replies and a restart. The fixture loads the components,
 * configures the default app and takes the config from it. Its fetch() and activate() turn the
 * asynchronous calls into blocking ones by running the main loop until the handler reports. Tests
 * script the server with enqueue() for single answers or setTemplate() for ordinary ones, then
 * compare the reported status with what the server received. Fetched values reach readers only
 * after an activation, so most tests follow that order.
 */
#include "remoteconfig/RUDRemoteConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/common/RemoteConfigTestServer.h"
#include "abtesting/RUDExperimentController.h"
#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDOptions.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "remoteconfig/RCNConfigContent.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNConfigSettings.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using foundation::Value;

// What one fetch reported. A status of -1 means that the handler has not run.
struct FetchOutcome {
  int64_t status = -1;
  std::optional<foundation::Error> error;
};

class RUDRemoteConfigTest : public testing::Test {
 protected:
  // The order matters: the components are loaded first, then the default app is configured, and
  // the config is taken from it last. A failed assertion here keeps the test body from running, so
  // the tests can use config without checking it.
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    RUDInstallations::load();
    RUDRemoteConfigComponent::load();
    RUDExperimentController::load();
    RUDApp::configure();
    config = RUDRemoteConfig::remoteConfig();
    ASSERT_NE(config, nullptr);
  }
  void TearDown() override { RUDApp::resetApps(); }

  FetchOutcome fetch() {
    FetchOutcome outcome;
    bool done = false;
    config->fetchWithCompletionHandler([&](int64_t status, const std::optional<foundation::Error>& error) {
      outcome = {status, error};
      done = true;
    });
    // Assertions that return early need a void function, so a timeout is recorded as a failure and
    // the caller still gets an outcome, with status -1.
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds))
        << "the fetch never completed";
    return outcome;
  }

  bool activate() {
    // One value carries both facts: -1 while the handler is pending, then 0 for no change or 1 for
    // a change. After a timeout the method returns false too, but the failure is already recorded.
    std::atomic<int> changed{-1};
    config->activateWithCompletion(
        [&](bool didChange, const std::optional<foundation::Error>&) { changed = didChange ? 1 : 0; });
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return changed.load() >= 0; }, test::kWaitDeadlineSeconds))
        << "the activation never completed";
    return changed.load() == 1;
  }

  // Declared before config, so the server is up before SetUp configures the app and is destroyed
  // after the fixture's reference to the config is gone.
  test::RemoteConfigTestServer server;
  std::shared_ptr<RUDRemoteConfig> config;
};

TEST_F(RUDRemoteConfigTest, FetchActivateAndReadValuesBySource) {
  config->setDefaults(Value::dictionary({{"cell_shape", "square"}, {"pixel_size", 12}}));
  EXPECT_EQ(config->configValueForKey(std::string("cell_shape")).stringValue(), "square");
  EXPECT_EQ(config->configValueForKey(std::string("cell_shape")).source(), RUDRemoteConfigSourceDefault);
  // With no key, or a key that no source knows, the caller still gets a value, marked as static.
  EXPECT_EQ(config->configValueForKey(std::nullopt).source(), RUDRemoteConfigSourceStatic);
  EXPECT_EQ(config->configValueForKey(std::string("unknown")).source(), RUDRemoteConfigSourceStatic);
  EXPECT_FALSE(activate());  // nothing fetched yet

  server.setTemplate(Value::dictionary({{"cell_shape", "hexagon"}, {"help_url", "https://x/help"}}));
  FetchOutcome outcome = fetch();
  EXPECT_EQ(outcome.status, RUDRemoteConfigFetchStatusSuccess);
  EXPECT_FALSE(outcome.error.has_value());
  // Fetched values wait for activation.
  EXPECT_EQ(config->configValueForKey(std::string("cell_shape")).stringValue(), "square");
  EXPECT_TRUE(activate());
  EXPECT_FALSE(activate());  // a second activation changes nothing
  RUDRemoteConfigValue shape = config->configValueForKey(std::string("cell_shape"));
  EXPECT_EQ(shape.stringValue(), "hexagon");
  EXPECT_EQ(shape.source(), RUDRemoteConfigSourceRemote);
  // The template has no pixel_size, so activation leaves the default of 12 visible: sources are
  // consulted key by key, not replaced as a whole.
  EXPECT_EQ(config->configValueForKey(std::string("pixel_size")).numberValue(), 12);
  EXPECT_EQ(config->keysWithPrefix(std::string("help")), std::set<std::string>{"help_url"});
  // Prefixes are case-sensitive. A missing prefix matches every activated key, which gives
  // cell_shape and help_url; pixel_size exists only as a default and is not counted.
  EXPECT_EQ(config->keysWithPrefix(std::string("Help")).size(), 0u);
  EXPECT_EQ(config->keysWithPrefix(std::nullopt).size(), 2u);
  // Asking for one source does not fall back: the result is empty, although the same key has a
  // default.
  EXPECT_FALSE(config->configValueForKey(std::string("pixel_size"), RUDRemoteConfigSourceRemote).has_value());
  EXPECT_EQ(config->allKeysFromSource(RUDRemoteConfigSourceDefault).size(), 2u);

  // The request: gzip, headers and the body's facts.
  EXPECT_TRUE(server.lastBodyWasGzip());
  std::map<std::string, std::string> headers = server.lastHeaders();
  EXPECT_EQ(headers["Content-Encoding"], "gzip");
  // The installation's token travels twice, in this header and in the body field checked below.
  EXPECT_EQ(headers["x-revavi-vevivide-installations-auth"], "auth-token-1");
  EXPECT_EQ(headers["X-Ios-Bundle-Identifier"], system::Bundle::main()->bundleIdentifier());
  std::map<std::string, std::string> fields = server.lastFields();
  EXPECT_EQ(fields["app_id"], RUDOptions::defaultOptions()->revaviAppID());
  EXPECT_EQ(fields["app_instance_id_token"], "auth-token-1");
  EXPECT_FALSE(fields["app_instance_id"].empty());
  EXPECT_EQ(fields["sdk_version"], "RUDRemoteConfig_VERSION");
  const std::string path = server.lastPath();
  // The path carries the bare namespace, without the app's name, and takes the project from the
  // default options.
  EXPECT_NE(path.find("/projects/" + RUDOptions::defaultOptions()->projectID().value_or("") + "/namespaces/vevivide:fetch"),
            std::string::npos)
      << path;
  EXPECT_NE(path.find("key=" + RUDOptions::defaultOptions()->APIKey().value_or("")), std::string::npos);
}

TEST_F(RUDRemoteConfigTest, MinimumIntervalThrottlingAndFailuresAsATable) {
  // A failure on a fresh install is a plain failure with the status code.
  server.enqueue({503, "{}", ""});
  FetchOutcome first = fetch();
  EXPECT_EQ(first.status, RUDRemoteConfigFetchStatusFailure);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code(), 8003);
  EXPECT_EQ(first.error->localizedDescription(), "Internal Error. Status code: 503");

  EXPECT_EQ(fetch().status, RUDRemoteConfigFetchStatusSuccess);
  const int afterSuccess = server.fetchCount();
  // Within the minimum interval: the cached result, nothing sent.
  EXPECT_EQ(fetch().status, RUDRemoteConfigFetchStatusSuccess);
  EXPECT_EQ(server.fetchCount(), afterSuccess);

  RUDRemoteConfigSettings settings;
  // With the interval at 0 the next fetch goes to the server; otherwise the recent success would
  // answer it from the cache and the 503 would never be seen.
  settings.setMinimumFetchInterval(0);
  config->setConfigSettings(settings);
  EXPECT_EQ(config->configSettings().minimumFetchInterval(), 0);
  // After a success, a 503 enters the back-off: throttled, with the end time.
  server.enqueue({503, "{}", ""});
  FetchOutcome throttled = fetch();
  EXPECT_EQ(throttled.status, RUDRemoteConfigFetchStatusThrottled);
  ASSERT_TRUE(throttled.error);
  EXPECT_EQ(throttled.error->code(), 8002);
  // The end of the window varies around the interval, so only its presence can be checked.
  EXPECT_GT(throttled.error->userInfo()["error_throttled_end_time_seconds"].asDouble(), 0);
  // While the window lasts nothing is sent.
  const int beforeThrottled = server.fetchCount();
  // The first window after a success lasts at least 60 seconds, half of 120, so this fetch falls
  // inside it. The interval of 0 does not lift the back-off.
  EXPECT_EQ(fetch().status, RUDRemoteConfigFetchStatusThrottled);
  EXPECT_EQ(server.fetchCount(), beforeThrottled);
  EXPECT_EQ(config->lastFetchStatus(), RUDRemoteConfigFetchStatusThrottled);
}

TEST_F(RUDRemoteConfigTest, AFetchWhileOneRunsAndServerErrors) {
  // The last field holds the answer back until releaseHeldAnswers(), which keeps this fetch
  // running while a second one is tried. Its ETag, "e1", is needed again at the end of the test.
  server.enqueue({200, R"({"state":"UPDATE","entries":{"a":"1"}})", "e1", true});
  FetchOutcome slow;
  bool slowDone = false;
  config->fetchWithCompletionHandler([&](int64_t status, const std::optional<foundation::Error>& error) {
    slow = {status, error};
    slowDone = true;
  });
  // The fetch needs the main run loop (the installation's identity comes back
  // on it), and the server's threads change the count without waking it: turn
  // the loop while polling.
  ASSERT_TRUE(test::waitUntil([&] { return server.fetchCount() >= 1; }, test::kWaitDeadline,
                              [] { dispatch::RunLoop::runUntil([] { return false; }, 0.005); }))
      << "the slow fetch never reached the server";
  // The second fetch is turned away at once with its own error and does not wait for the first.
  // The held answer must not be released before this check, or there would be no running fetch to
  // collide with.
  FetchOutcome duplicate = fetch();
  EXPECT_EQ(duplicate.status, RUDRemoteConfigFetchStatusFailure)
      << (duplicate.error ? duplicate.error->description() : std::string("no error"));
  ASSERT_TRUE(duplicate.error);
  EXPECT_EQ(duplicate.error->code(), -114);
  server.releaseHeldAnswers();
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return slowDone; }, test::kWaitDeadlineSeconds))
      << "the held fetch never completed";
  EXPECT_EQ(slow.status, RUDRemoteConfigFetchStatusSuccess);

  RUDRemoteConfigSettings settings;
  // The slow fetch has just succeeded, so the default interval would keep the following fetches
  // from reaching the server.
  settings.setMinimumFetchInterval(0);
  config->setConfigSettings(settings);
  // The HTTP status is 200, but an error object in the body makes the fetch fail. Its code, status
  // and message are joined into the description, and the last fetch status stays at the earlier
  // success.
  server.enqueue({200, R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"bad"}})", ""});
  FetchOutcome serverError = fetch();
  EXPECT_EQ(serverError.status, RUDRemoteConfigFetchStatusFailure);
  ASSERT_TRUE(serverError.error);
  EXPECT_EQ(serverError.error->localizedDescription(),
            "RCN Fetch Failure: Server returned error:code: 400. Status: INVALID_ARGUMENT. Message: bad");
  EXPECT_EQ(config->lastFetchStatus(), RUDRemoteConfigFetchStatusSuccess);  // not recorded

  // A request that sends the stored ETag back.
  server.enqueue({200, R"({"state":"NO_CHANGE"})", "e1"});
  EXPECT_EQ(fetch().status, RUDRemoteConfigFetchStatusSuccess);
  EXPECT_EQ(server.lastHeaders()["if-none-match"], "e1");
}

// A 200 answer that is not a JSON object is a failed fetch: recorded as one,
// its ETag not kept, nothing activated from it.
TEST_F(RUDRemoteConfigTest, RepliesThatAreNotAJsonObjectAreFailedFetches) {
  RUDRemoteConfigSettings settings;
  settings.setMinimumFetchInterval(0);
  config->setConfigSettings(settings);
  // Four ways to miss a JSON object: a web page, an empty body, valid JSON that is an array, and
  // an object cut off in the middle.
  for (const char* body : {"<html><body>Sign in to the network</body></html>", "", "[1,2]", R"({"state":"UPD)"}) {
    SCOPED_TRACE(body);
    server.enqueue({200, body, "garbled"});
    FetchOutcome outcome = fetch();
    // The status remains a plain failure in all four rounds, and the parse error shows that each
    // round did read its answer: these failures do not start throttling.
    EXPECT_EQ(outcome.status, RUDRemoteConfigFetchStatusFailure);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), 8003);
    EXPECT_NE(outcome.error->localizedDescription().find("Could not parse response data as JSON"), std::string::npos)
        << outcome.error->localizedDescription();
    // Unlike the server's own error object, an unreadable body is recorded in the last fetch
    // status.
    EXPECT_EQ(config->lastFetchStatus(), RUDRemoteConfigFetchStatusFailure);
    EXPECT_FALSE(activate());
  }
  server.setTemplate(Value::dictionary({{"a", "1"}}));
  EXPECT_EQ(fetch().status, RUDRemoteConfigFetchStatusSuccess);
  // Counts the header instead of reading it, so an empty header would fail the check as well.
  // Keeping "garbled" would have sent it here.
  EXPECT_EQ(server.lastHeaders().count("if-none-match"), 0u);
  EXPECT_EQ(config->lastFetchStatus(), RUDRemoteConfigFetchStatusSuccess);
}

TEST(RUDRemoteConfigSetupTest, LoadingMakesTheClassKnownByName) {
  // Loading twice must be harmless, since the fixture also loads the component before each of its
  // tests.
  RUDRemoteConfigComponent::load();
  RUDRemoteConfigComponent::load();
  EXPECT_NE(runtime::lookUpClass("RUDRemoteConfig"), nullptr);
}

TEST(RUDRemoteConfigSetupTest, OptionsWithoutASenderIDAreRefused) {
  RUDRemoteConfigComponent::load();
  auto options = RUDOptions::createWithRevaviAppID(std::string("1:9:ios:f00d"), std::nullopt);
  // Configuring the app without a sender ID is accepted; the refusal comes only when its remote
  // config is requested, which is why only that call is inside the try block.
  RUDApp::configureWithName(std::string("no-sender"), options);
  try {
    RUDRemoteConfig::remoteConfigWithApp(*RUDApp::appNamed("no-sender"));
    ADD_FAILURE() << "nothing raised";
  } catch (const RUDException& e) {
    EXPECT_EQ(e.name(), "zoz.vevivide.config");
    EXPECT_NE(std::string(e.reason()).find("missing the required RCMSenderID property"), std::string::npos);
  }
  // This test has no fixture to clean up after it, and the named app would otherwise stay
  // configured for later tests.
  RUDApp::resetApps();
}

// Values activated before a restart are what the next launch reads: new
// store and content objects over the same database file stand for the new
// process. Nothing waits for the store first: once an activation is
// reported, a quit loses none of it.
TEST_F(RUDRemoteConfigTest, ActivatedValuesSurviveARestart) {
  server.setTemplate(Value::dictionary({{"cell_shape", "triangle"}}));
  // Starts at -1 so that any reported status, 0 included, ends the wait.
  std::atomic<int64_t> result{-1};
  config->fetchAndActivateWithCompletionHandler(
      [&](int64_t status, const std::optional<foundation::Error>&) { result = status; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return result.load() >= 0; }, test::kWaitDeadlineSeconds))
      << "the fetch and activation never completed";
  EXPECT_EQ(result.load(), RUDRemoteConfigFetchAndActivateStatusSuccessFetchedFromRemote);

  // Opens the same path that the running config has just written to, without waiting for that
  // config's own manager.
  auto database = RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
  auto content = std::make_shared<RCNConfigContent>(database);
  // The content's personalization load completes on the main queue and
  // reaches into the content: let it land before the test drops the content.
  database->waitUntilIdle();
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  // This object has neither fetched nor been given defaults, so "triangle" with a remote source
  // can only come from the database.
  auto restarted = RUDRemoteConfig::create(kRUDDefaultAppName, *RUDOptions::defaultOptions(), "vevivide", database,
                                           content, nullptr);
  RUDRemoteConfigValue value = restarted->configValueForKey(std::string("cell_shape"));
  EXPECT_EQ(value.stringValue(), "triangle");
  EXPECT_EQ(value.source(), RUDRemoteConfigSourceRemote);
}

}  // namespace
}  // namespace tessera
