/*
 * Checks how the server's text settings turn into typed tunables, and when the default is answered
 * instead. Most tests build a configuration by hand, put a raw value in its cache and read it back
 * through an accessor, with no database involved. The first test looks at the shared default
 * instance. The last one adds an experiment client, whose flags take the place of the server's
 * settings: a snapshot is delivered on the worker queue, announced on the main queue and takes
 * effect only once it is activated.
 */
#include "measurement/engine/APMRemoteConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/APMMeasurement.h"
#include "platform/foundation/NumberParser.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/experiments/ExperimentTesting.h"

namespace tessera {
namespace {

using foundation::Value;

TEST(APMRemoteConfigTest, EveryTunableHasItsDefaultBeforeAnyConfiguration) {
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  ASSERT_EQ(config, APMRemoteConfig::defaultInstance());
  EXPECT_TRUE(config->isDefaultInstance());
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->uploadingInterval(), 3600);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  EXPECT_EQ(config->maxEventsPerDay(), 100000);
  EXPECT_EQ(config->maxPublicEventParams(), 25);
  EXPECT_EQ(config->maxBundlesCreatedPerIteration(), 100);
  EXPECT_EQ(config->uploadMaxSizeLimitBytes(), 65536);
  EXPECT_EQ(config->attributionCacheTTLInterval(), 604800);
  EXPECT_TRUE(config->isConsentSettingsEnabled());
  EXPECT_FALSE(config->blacklistPublic());
  EXPECT_FALSE(config->efficientEngagementReportingEnabled());
}

// A server value for one setting, and what its accessor then answers.
struct Row {
  const char* key;
  const char* serverValue;
  // Returns double so that intervals, counts and switches fit in one table; a switch reads as 0 or
  // 1.
  std::function<double(APMRemoteConfig&)> read;
  double expected;
};

TEST(APMRemoteConfigTest, ServerValuesWithinBoundsOtherwiseTheDefault) {
  // The text is in milliseconds and the answer in seconds. The fraction is cut before dividing:
  // "15000.9" becomes 15000 and then exactly 15. "1500.7" is a readable number but lies below the
  // lower bound, so it gives 3600. The upper bound is inclusive: 86400000 is accepted and 86400001
  // is not.
  auto interval = [](APMRemoteConfig& c) { return c.uploadingInterval(); };
  // A value out of bounds is replaced by the default, not clamped: "24" is accepted, but "30"
  // reads as 6. Text that is not plainly a number, such as "1,5" or " 1", gives the default too.
  auto retries = [](APMRemoteConfig& c) { return double(c.uploadingRetryCount()); };
  auto timeZone = [](APMRemoteConfig& c) { return double(c.analyticsAccountTimeZoneOffsetMinutes()); };
  auto perIteration = [](APMRemoteConfig& c) { return double(c.maxBundlesCreatedPerIteration()); };
  // Zero is a valid size here though it is refused for the upload interval, so each setting has
  // its own lower bound. The refused 10485761 is one more than 10 * 1024 * 1024.
  auto batchSize = [](APMRemoteConfig& c) { return double(c.uploadMaxSizeLimitBytes()); };
  auto consent = [](APMRemoteConfig& c) { return double(c.isConsentSettingsEnabled()); };
  const std::vector<Row> rows = {
      {"measurement.upload.interval", "900000", interval, 900},
      {"measurement.upload.interval", "0", interval, 3600},
      {"measurement.upload.interval", "soon", interval, 3600},
      {"measurement.upload.interval", "1500.7", interval, 3600},
      {"measurement.upload.interval", "15000.9", interval, 15},
      {"measurement.upload.interval", "86400000", interval, 86400},
      {"measurement.upload.interval", "86400001", interval, 3600},
      {"measurement.upload.retry_count", "30", retries, 6},
      {"measurement.upload.retry_count", "24", retries, 24},
      {"measurement.upload.retry_count", "1,5", retries, 6},
      {"measurement.upload.retry_count", " 1", retries, 6},
      {"measurement.account.time_zone_offset_minutes", "-900", timeZone, -900},
      {"measurement.account.time_zone_offset_minutes", "-901", timeZone, 0},
      {"measurement.upload.max_bundles_created_per_iteration", "100", perIteration, 100},
      {"measurement.upload.max_bundles_created_per_iteration", "50000", perIteration, 50},
      {"measurement.upload.max_batch_size", "0", batchSize, 0},
      {"measurement.upload.max_batch_size", "10485761", batchSize, 65536},
      {"measurement.api.consent_settings", "0", consent, 0},
      {"measurement.api.consent_settings", "2", consent, 1},
  };
  for (const Row& row : rows) {
    // A fresh instance for each row: several rows share a key, and a number resolved for one would
    // otherwise be at hand for the next.
    APMRemoteConfig config("1:123:ios:abc");
    config.cacheValue(row.serverValue, row.key);
    EXPECT_EQ(row.read(config), row.expected) << row.key << " = " << row.serverValue;
    // The second read finds the resolved number, not the text. It must come back as it is:
    // dividing by 1000 again would turn 900 into 0.9.
    EXPECT_EQ(row.read(config), row.expected) << "the resolved number is cached";
  }
}

TEST(APMRemoteConfigTest, LimitsOffAnswerTheFixedValues) {
  APMRemoteConfig config("1:123:ios:abc");
  config.cacheValue("100", "measurement.upload.max_public_event_params");
  config.cacheValue("100", "measurement.upload.max_public_user_properties");
  config.cacheValue("2000", "measurement.upload.max_event_name_cardinality");
  EXPECT_EQ(config.maxPublicEventParams(), 100);
  // The 100 read above is already resolved in the cache, so it has to go before the switch is
  // tried.
  config.reset();
  config.cacheValue("0", "measurement.upload.configurable_limits_enabled");
  config.cacheValue("100", "measurement.upload.max_public_event_params");
  config.cacheValue("100", "measurement.upload.max_public_user_properties");
  config.cacheValue("2000", "measurement.upload.max_event_name_cardinality");
  // With the switch at "0" the server's 100, 100 and 2000 are passed over, although the same 100
  // was accepted a moment ago.
  EXPECT_EQ(config.maxPublicEventParams(), 25);
  EXPECT_EQ(config.maxPublicUserProperties(), 25);
  EXPECT_EQ(config.maxEventNameCardinality(), 500);
}

TEST(APMRemoteConfigTest, ResolvedNumbersAreAnsweredAsTheyAreUntilReset) {
  APMRemoteConfig config("1:123:ios:abc");
  // A number, not text, goes in here. As the text "99" it would be over the bound and read as 6.
  config.cacheValue(99, "measurement.upload.retry_count");
  EXPECT_EQ(config.uploadingRetryCount(), 99) << "a number in the cache was resolved before: no bounds again";
  config.reset();
  EXPECT_EQ(config.uploadingRetryCount(), 6);
}

TEST(APMRemoteConfigTest, RefusedArgumentsAreLogged) {
  APMRemoteConfig config("1:123:ios:abc");
  test::LogCapture log;
  EXPECT_EQ(config.cacheValue(Value(), "measurement.upload.interval"), std::nullopt);
  EXPECT_EQ(config.cacheValue("1", ""), std::nullopt);
  EXPECT_EQ(config.numberFromString(Value(5)), std::nullopt);
  // The one accepted call among refusals: text is converted, while the number 5 above is turned
  // down because it is not a string.
  EXPECT_EQ(config.numberFromString("12"), Value(12));
  EXPECT_EQ(config.numberFromCacheWithKey("", Value(1), std::nullopt, std::nullopt), std::nullopt);
  ASSERT_TRUE(test::drainSharedLogger(log));
  // Levels 5 and 2 never print; they go to the health sample.
  foundation::Value sample = APMMeasurement::monitor()->sampledData();
  ASSERT_EQ(sample.size(), 4u);
  // A lower bound, since the monitor serves the whole process and may hold other reports as well.
  EXPECT_GE(sample.at(1).asInt64(), 3);
}

// The device's locale does not change how a server's number reads: in
// German "1500.7" would be fifteen thousand and seven.
TEST(APMRemoteConfigTest, ServerNumbersReadTheSameInEveryLocale) {
  const char* previous = std::getenv("LC_ALL");
  // Copied before setenv, which may invalidate the pointer that getenv returned. After that the
  // pointer serves only to tell whether the variable was set.
  std::string saved = previous ? previous : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  APMRemoteConfig config("1:123:ios:abc");
  config.cacheValue("1500.7", "measurement.upload.debug_upload_interval");
  // The text reads as 1500.7, is cut to 1500 ms and becomes 1.5 s. Read the German way it would be
  // 15007.
  EXPECT_DOUBLE_EQ(config.uploadingDebugModeInterval(), 1.5);
  // The counter-check: the locale-aware parser does read this text differently, so the locale
  // makes a difference that the server's path must avoid.
  EXPECT_NE(foundation::parseLocalizedNumber("1500.7", "de_DE"), Value(1500.7));
  if (previous) {
    setenv("LC_ALL", saved.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace {

TEST(APMRemoteConfigExperimentTest, SwitchesFollowTheFlagsAndIgnoreTheServerWhileThereIsAClient) {
  using foundation::Value;
  base::ManualClockScope clock;
  test::ExperimentRig rig;
  rig.start();
  // Hands over one snapshot as a finished fetch would. The callback runs on the worker queue and
  // is waited for, then drain lets the work it started settle before the test looks at the result.
  auto deliver = [&](const std::shared_ptr<APMESnapshot>& snapshot) {
    rig.taskManager->dispatchSyncOnWorkerQueue([&] {
      rig.manager->taskManagerDidFinishFetchingExperimentSnapshots(*rig.taskManager, {snapshot}, {});
    });
    rig.drain();
  };

  // A snapshot already pending when the engine's instance is made is
  // activated at once.
  deliver(test::makeSnapshot("app_measurement", {{8, {{"efficient_engagement_reporting_enabled", Value(1)}}}}));
  auto config = APMRemoteConfig::createWithExperimentManager("1:123:ios:abc", rig.manager);
  ASSERT_NE(config->experimentClient(), nullptr);
  // Set on purpose to disagree with the snapshot, which does not mention this flag. With a client
  // present, an absent flag means off, whatever the server says.
  config->cacheValue(Value("1"), "measurement.collection.redundant_engagement_removal_enabled");
  EXPECT_TRUE(config->efficientEngagementReportingEnabled());
  EXPECT_FALSE(config->redundantEngagementRemovalEnabled()) << "the server's setting is not asked";
  EXPECT_FALSE(config->isNetworkBackgroundSessionEnabled());
  EXPECT_EQ(config->experimentIDs(), (std::vector<int64_t>{8}));
  EXPECT_FALSE(config->activateNewSnapshot()) << "no news yet";

  // News of a new snapshot reaches the instance on the main queue; it is
  // applied when asked.
  deliver(test::makeSnapshot("app_measurement", {{0, {{"network_background_session_enabled", Value(1)}}},
                                                 {9, {{"redundant_engagement_removal_enabled", Value(1)}}}}));
  // The main queue has to be pumped, because the news is delivered there and would not arrive
  // while this thread just waits.
  ASSERT_TRUE(test::pumpUntil([&] { return config->hasNewSnapshot(); })) << "no news of the snapshot";
  // Knowing of a snapshot changes nothing yet; the old flags hold until activateNewSnapshot.
  EXPECT_FALSE(config->isNetworkBackgroundSessionEnabled());
  ASSERT_TRUE(config->activateNewSnapshot());
  EXPECT_FALSE(config->hasNewSnapshot());
  EXPECT_TRUE(config->isNetworkBackgroundSessionEnabled());
  EXPECT_TRUE(config->redundantEngagementRemovalEnabled());
  // Activation replaces the flags as a whole and does not merge them with the earlier snapshot.
  EXPECT_FALSE(config->efficientEngagementReportingEnabled()) << "experiment 8 is no longer in force";
  // The flag listed under 0 is in force, yet 0 does not appear among the experiment IDs.
  EXPECT_EQ(config->experimentIDs(), (std::vector<int64_t>{9}));

  // Without a client the setting decides.
  auto plain = std::make_shared<APMRemoteConfig>("1:123:ios:abc");
  // The same setting that was ignored above now turns the switch on, since this instance was made
  // without an experiment manager.
  plain->cacheValue(Value("1"), "measurement.collection.redundant_engagement_removal_enabled");
  EXPECT_TRUE(plain->redundantEngagementRemovalEnabled());
}

}  // namespace
}  // namespace tessera
