// The stored measurement configuration: applying, refusing, reading back
// from the database, expiry, per-event answers and the fetch address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

using foundation::Value;
using namespace tessera::measurement;

constexpr const char* kStoredAppID = "1:123:ios:abc";

// An empty optional leaves its field out of the message, which differs from a field that is
// present and false. The row {"first_open", true, std::nullopt, 5} writes the blocked flag and the
// rate and says nothing of conversion.
struct EventRow {
  const char* name;
  std::optional<bool> blocked;
  std::optional<bool> conversion;
  std::optional<int32_t> samplingRate;
};

// A configuration of appID with its version, settings and event configurations.
std::unique_ptr<APMPBMeasurementConfig> makeConfig(const std::string& appID, int64_t version,
                                                   const std::vector<std::pair<std::string, std::string>>& settings,
                                                   const std::vector<EventRow>& events = {}) {
  // The accessors address fields by index: here 0 is the version, 1 the app ID, 3 the settings and
  // 4 the event configurations. A wrong index would fill another field, so these must stay in step
  // with the message's definition.
  auto config = APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  NANOSetInt64(config.get(), 0, version);
  // An empty ID leaves the field unset, which is how the refusal test builds a configuration that
  // names no app.
  if (!appID.empty()) NANOSetString(config.get(), 1, Value(appID));
  std::vector<std::unique_ptr<APMPBSetting>> settingItems;
  for (const auto& [name, value] : settings) {
    auto setting = APMPBSetting::createWithMessageInfo(nullptr);
    NANOSetString(setting.get(), 0, Value(name));
    NANOSetString(setting.get(), 1, Value(value));
    settingItems.push_back(std::move(setting));
  }
  NANOSetArray(config.get(), 3, settingItems);
  std::vector<std::unique_ptr<APMPBEventConfig>> eventItems;
  for (const EventRow& row : events) {
    auto event = APMPBEventConfig::createWithMessageInfo(nullptr);
    NANOSetString(event.get(), 0, Value(row.name));
    // Asks whether the optional holds a value, not whether that value is true, so an explicit
    // false is written too.
    if (row.blocked) NANOSetBool(event.get(), 1, *row.blocked);
    if (row.conversion) NANOSetBool(event.get(), 2, *row.conversion);
    if (row.samplingRate) NANOSetInt32(event.get(), 3, *row.samplingRate);
    eventItems.push_back(std::move(event));
  }
  NANOSetArray(config.get(), 4, eventItems);
  return config;
}

// Gives each test an open database and a clock that moves only when told to. The clock is declared
// first, so it is in place before the database is opened and is destroyed after it.
class APMRemoteConfigStoredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = openDatabase();
    // A fatal failure in SetUp keeps the test body from running with a null database.
    ASSERT_NE(database_, nullptr);
  }
  static std::shared_ptr<APMDatabase> openDatabase() {
    return APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.config"),
                                             nullptr);
  }

  base::ManualClockScope clock_;
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(APMRemoteConfigStoredTest, NothingStoredMeansDefaultsAndExpired) {
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  ASSERT_NE(config, nullptr);
  EXPECT_FALSE(config->isDefaultInstance());
  // A version of -1 means that no configuration is held, and the update time of 0 goes with it.
  // Such an instance counts as expired, so a fetch is due straight away.
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_TRUE(config->isExpired());
  // Accessors answer in seconds while the server's settings are in milliseconds: the default is
  // 3600, and a server's "900000" reads as 900.
  EXPECT_EQ(config->uploadingInterval(), 3600);

  EXPECT_EQ(APMRemoteConfig::create("", database_), nullptr);
  EXPECT_EQ(APMRemoteConfig::create(kStoredAppID, nullptr), nullptr);
  auto fallback = APMRemoteConfig::defaultInstance();
  // The default instance takes no configuration at all: its retry count stays 6 although the
  // message says 3.
  EXPECT_FALSE(
      fallback->updateMeasurementConfig(makeConfig(kStoredAppID, 1, {{"measurement.upload.retry_count", "3"}}).get()));
  EXPECT_FALSE(fallback->isExpired()) << "the default instance never expires";
  EXPECT_EQ(fallback->uploadingRetryCount(), 6);
}

TEST_F(APMRemoteConfigStoredTest, AnotherAppsConfigurationIsRefusedAndTheOldTunablesStay) {
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  ASSERT_TRUE(config->updateMeasurementConfig(
      makeConfig(kStoredAppID, 7, {{"measurement.upload.interval", "900000"}, {"measurement.upload.retry_count", "3"}})
          .get()));
  EXPECT_EQ(config->version(), 7);
  EXPECT_EQ(config->uploadingInterval(), 900);

  // One message names another app and one names none. Both have a version above the accepted 7, so
  // an old version cannot be the reason for the refusal. The list is filled by push_back because
  // unique_ptr elements cannot be moved out of an initializer list.
  const std::vector<std::unique_ptr<APMPBMeasurementConfig>> refused = [] {
    std::vector<std::unique_ptr<APMPBMeasurementConfig>> list;
    list.push_back(makeConfig("1:999:ios:other", 8, {{"measurement.upload.interval", "60000"}}));
    list.push_back(makeConfig("", 9, {{"measurement.upload.interval", "60000"}}));
    return list;
  }();
  constexpr const char* kRefusal = "Cannot set measurement config when Revavi App ID does not match";
  for (const auto& other : refused) {
    // Level 2 is never printed: the refusal shows in the health sample, as
    // the one report of a refused update made off the main thread (as on
    // the engine's worker queue). The process-wide monitor may take a report
    // of some other thread in the same moment, so a few tries are allowed.
    std::string kept;
    for (int attempt = 0; attempt < 3 && !kept.ends_with(":" + std::string(kRefusal)); ++attempt) {
      // Cleared before each try, so that the count in the sample covers this attempt alone.
      APMMeasurement::monitor()->clearMonitoringData();
      bool updated = true;
      // The thread is joined at once, so the flag is written before it is read and the captured
      // references stay valid.
      std::thread([&] { updated = config->updateMeasurementConfig(other.get()); }).join();
      EXPECT_FALSE(updated);
      Value sample = APMMeasurement::monitor()->sampledData();
      // The sample has four elements, with the number of reports at index 1 and the text at index
      // 2. If another report was counted as well, the placeholder fails the loop's suffix test and
      // leads to another try.
      kept = sample.size() == 4 && sample.at(1).asInt64() == 1 ? sample.at(2).asString() : "<not one report>";
    }
    EXPECT_TRUE(kept.ends_with(":" + std::string(kRefusal))) << kept;
    EXPECT_EQ(config->version(), 7);
    // Had the refused "60000" slipped through, this would read 60.
    EXPECT_EQ(config->uploadingInterval(), 900);
    EXPECT_EQ(config->uploadingRetryCount(), 3);
  }
  EXPECT_FALSE(config->updateMeasurementConfig(nullptr));

  // What a new instance finds in the database is the accepted one.
  auto reopened = APMRemoteConfig::create(kStoredAppID, database_);
  // Neither 8 nor 9: a refused message is not written to the database either.
  EXPECT_EQ(reopened->version(), 7);
  EXPECT_EQ(reopened->uploadingInterval(), 900);
}

TEST_F(APMRemoteConfigStoredTest, ASecondConfigurationWithoutASettingRevertsIt) {
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  ASSERT_TRUE(config->updateMeasurementConfig(
      makeConfig(kStoredAppID, 1, {{"measurement.upload.interval", "900000"}, {"measurement.upload.retry_count", "3"}},
                 {{"first_open", true, std::nullopt, 5}})
          .get()));
  EXPECT_EQ(config->uploadingInterval(), 900);
  // The message called the event "first_open"; the answer is found under "_f".
  EXPECT_EQ(config->samplingRateForEvent("_f"), 5);
  ASSERT_TRUE(
      config->updateMeasurementConfig(makeConfig(kStoredAppID, 2, {{"measurement.upload.retry_count", "4"}}).get()));
  // The second message does not mention the interval, so it falls back to the default 3600 and
  // does not keep the 900 of the first one.
  EXPECT_EQ(config->uploadingInterval(), 3600);
  EXPECT_EQ(config->uploadingRetryCount(), 4);
  EXPECT_EQ(config->eventConfigWithName("_f"), nullptr) << "event configurations are replaced wholesale";

  // A reset drops the applied settings and the version together, so the instance answers like one
  // that never had a configuration.
  config->reset();
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  EXPECT_EQ(config->version(), -1);
}

TEST_F(APMRemoteConfigStoredTest, AStoredConfigurationOfAnotherAppIsKeptButNotApplied) {
  // As a file from an installation under another app ID would hold it.
  ASSERT_TRUE(database_->updateRemoteConfig(*makeConfig("1:999:ios:other", 4, {{"measurement.upload.retry_count", "3"}}),
                                            nullptr));
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  // The version is read from the stored message although its app ID differs. Only the settings are
  // held back: applying them would make the retry count 3.
  EXPECT_EQ(config->version(), 4);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
}

TEST_F(APMRemoteConfigStoredTest, PerEventAnswersUnderTheInternalName) {
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  ASSERT_TRUE(
      config->updateMeasurementConfig(makeConfig(kStoredAppID, 1, {{"measurement.upload.blacklist_internal", "1"}},
                                                 {{"first_open", true, true, std::nullopt},
                                                  {"rate_one", std::nullopt, std::nullopt, 1},
                                                  {"rate_big", std::nullopt, std::nullopt, 70000},
                                                  {"rate_three", false, false, 3},
                                                  {"rate_top", std::nullopt, std::nullopt, 65535},
                                                  {"rate_negative", std::nullopt, std::nullopt, -3},
                                                  {"", true, std::nullopt, std::nullopt}})
                                          .get()));
  ASSERT_NE(config->eventConfigWithName("_f"), nullptr) << "\"first_open\" is kept as \"_f\"";
  EXPECT_EQ(config->eventConfigWithName("first_open"), nullptr);
  // The row with an empty name is dropped, although it asks for blocking.
  EXPECT_EQ(config->eventConfigWithName(""), nullptr);
  EXPECT_TRUE(config->isEventCustomConversion("_f"));
  EXPECT_FALSE(config->isEventCustomConversion("rate_three"));

  // Rates from 1 to 65535 are kept. Beyond them, 70000 and -3 read as 1, the same answer as for an
  // event with no rate or one that is unknown.
  const std::vector<std::pair<const char*, int32_t>> rates = {{"rate_one", 1},      {"rate_big", 1},
                                                              {"rate_three", 3},    {"rate_top", 65535},
                                                              {"rate_negative", 1}, {"_f", 1},
                                                              {"unknown", 1}};
  for (const auto& [name, rate] : rates) EXPECT_EQ(config->samplingRateForEvent(name), rate) << name;
  // A rate of 1 does not tell whether one was configured; this query does. "rate_one" carries an
  // explicit 1, while "_f" only gets the fallback.
  EXPECT_TRUE(config->eventHasSamplingRate("rate_one"));
  EXPECT_FALSE(config->eventHasSamplingRate("_f"));

  // Blocking: by the event's own flag, else by its class's switch (internal
  // names are blocked here, public ones not); a flag present but false does
  // not lift the switch.
  EXPECT_TRUE(config->isEventBlacklisted("_f"));
  EXPECT_FALSE(config->isEventBlacklisted("rate_three"));
  // Neither "_e" nor "level_up" has a configuration of its own, so these two answers come from the
  // class switches alone.
  EXPECT_TRUE(config->isEventBlacklisted("_e"));
  EXPECT_FALSE(config->isEventBlacklisted("level_up"));
}

TEST_F(APMRemoteConfigStoredTest, ExpiresAfterTheCacheTimeEitherWayOfTheClock) {
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  ASSERT_TRUE(config->updateMeasurementConfig(
      makeConfig(kStoredAppID, 1, {{"measurement.config.cache_time", "600000"}}).get()));
  EXPECT_DOUBLE_EQ(config->lastRemoteConfigUpdateTimestamp(), clock_.clock().wallTime());
  // The cache time is 600000 ms, or 600 s. At an age of 599 s the configuration is still valid and
  // at exactly 600 s it has expired, so the limit itself counts as expired.
  clock_.advance(599);
  EXPECT_FALSE(config->isExpired());
  clock_.advance(1);
  EXPECT_TRUE(config->isExpired());

  // A successful fetch refreshes the time; then the clock is set back.
  ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(clock_.clock().wallTime() + 600, nullptr));
  // The stored time now lies 600 s ahead of the clock and expires just as an age of 600 s does;
  // 599 s ahead is still accepted. The distance counts in both directions, so a clock set back
  // cannot keep a configuration alive for long.
  EXPECT_TRUE(config->isExpired());
  ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(clock_.clock().wallTime() + 599, nullptr));
  EXPECT_FALSE(config->isExpired());
}

TEST_F(APMRemoteConfigStoredTest, AConfigurationTheDatabaseDoesNotKeepIsNotApplied) {
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  database_.reset();  // the engine's database is gone
  EXPECT_FALSE(
      config->updateMeasurementConfig(makeConfig(kStoredAppID, 3, {{"measurement.upload.retry_count", "3"}}).get()));
  // The message is applied only if it was stored, so after the failure the version, the tunables
  // and the expiry all read as before the call.
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
  EXPECT_TRUE(config->isExpired());
}

TEST_F(APMRemoteConfigStoredTest, FetchAddressOnTheMeasurementService) {
  // Replaces the service's base address, so the whole URL can be compared.
  setenv(RULServicesBaseEnvironmentVariable, "http://127.0.0.1:8123", 1);
  auto config = APMRemoteConfig::create(kStoredAppID, database_);
  auto url = config->remoteConfigURLWithAppInstanceID("abc123", "ios", 70300);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(),
            "http://127.0.0.1:8123/config/app/1:123:ios:abc?app_instance_id=abc123&platform=ios&vad_version=70300");
  // An empty instance ID or platform gives no address at all.
  EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID("", "ios", 70300));
  EXPECT_FALSE(config->remoteConfigURLWithAppInstanceID("abc123", "", 70300));

  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"analytics_storage", "denied"}}));
  url = config->remoteConfigURLWithAppInstanceID("abc123", "ios", 70300);
  // Consent and the environment variable are put back before the ASSERT below, which would leave
  // the test on failure and let both reach later tests.
  APMConsentSettingsUtil::resetForTesting();
  unsetenv(RULServicesBaseEnvironmentVariable);
  ASSERT_TRUE(url);
  // Denied storage consent blanks the instance ID but keeps its parameter and still yields an
  // address, unlike an empty ID passed in by the caller.
  EXPECT_EQ(url->query(), "app_instance_id=&platform=ios&vad_version=70300");
}

}  // namespace
}  // namespace tessera
