/*
 * Checks how stored consent settings turn into denial answers, a short signal string and a
 * withdrawal verdict, and how remote config switches override them. The consent state and the
 * remote config are shared by the whole process, so the fixture clears them around the tests. A
 * test stores settings or a switch through static calls, then reads the results back; the answers
 * depend on what was stored last.
 */
#include "measurement/engine/APMConsentSettingsUtil.h"

#include <gtest/gtest.h>

#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"

namespace tessera {
namespace {

using foundation::Value;

class APMConsentTest : public testing::Test {
 protected:
  void SetUp() override { APMConsentSettingsUtil::resetForTesting(); }
  void TearDown() override {
    APMConsentSettingsUtil::resetForTesting();
    // Switches cached as "0" live in the shared remote config; left there, they would turn consent
    // off for later tests in the same process.
    APMMeasurement::remoteConfig()->reset();
  }
};

TEST_F(APMConsentTest, DeniedInAnyCaseAndTheSignal) {
  EXPECT_EQ(APMConsentSettingsUtil::description(), "ad_storage is granted. analytics_storage is granted.");
  // After "G1" comes one character for ad_storage, then one for analytics_storage: 1 granted, 0
  // denied, - not set. Unset still counts as granted in the description, yet shows as a dash here.
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), "G1--");
  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"ad_storage", "DENIED"}}));
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_FALSE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), "G10-");
  // An update merges by key: ad_storage keeps its "DENIED", in the case it was given, and the
  // signal goes from G10- to G101.
  APMConsentSettingsUtil::updateSettings(Value::dictionary({{"analytics_storage", "granted"}}));
  EXPECT_EQ(APMConsentSettingsUtil::consentSettings(),
            Value::dictionary({{"ad_storage", "DENIED"}, {"analytics_storage", "granted"}}));
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), "G101");
  APMConsentSettingsUtil::updateSettings(Value::dictionary({{"analytics_storage", 0}}));
  EXPECT_FALSE(APMConsentSettingsUtil::isAnalyticsStorageDenied()) << "not a string: never denied";
  // The number 0 replaces "granted" but is read as unset, so the last character falls back to a
  // dash.
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), "G10-");
}

TEST_F(APMConsentTest, ServerSwitchesTurnItOff) {
  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"ad_storage", "denied"}, {"analytics_storage", "denied"}}));
  auto config = APMMeasurement::remoteConfig();
  // This switch removes only the signal; the stored denial stays in force.
  config->cacheValue("0", "measurement.api.consent_settings_3p");
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), std::nullopt);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
  // Clears the first switch, so the results below come from the second one alone.
  config->reset();
  config->cacheValue("0", "measurement.api.consent_settings");
  // With the main switch off, the stored denials are ignored and nothing counts as withdrawn.
  EXPECT_FALSE(APMConsentSettingsUtil::isAdStorageDenied());
  EXPECT_FALSE(APMConsentSettingsUtil::isAnalyticsStorageDenied());
  EXPECT_EQ(APMConsentSettingsUtil::consentSignals(), std::nullopt);
  EXPECT_FALSE(APMConsentSettingsUtil::didWithdrawPreviousConsent(Value()));
}

TEST_F(APMConsentTest, SourcesAndWithdrawal) {
  APMConsentSettingsUtil::setConsentSource(30);
  // Lower numbers rank higher, and a tie passes: against a stored 30, source 30 is accepted and 40
  // is not.
  for (int64_t source : {10, 20, 30}) EXPECT_TRUE(APMConsentSettingsUtil::isConsentSourceHigherPriority(source));
  EXPECT_FALSE(APMConsentSettingsUtil::isConsentSourceHigherPriority(40));
  APMConsentSettingsUtil::setConsentSettings(Value());
  // Storing null settings leaves the source at 100, a lower rank than the 30 set above.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 100);

  struct Row {
    Value previous;
    Value current;
    bool withdrawn;
  };
  // A withdrawal is a move from granted to denied. A null previous value counts as granted, so
  // null to denied is a withdrawal, but a previous value of the wrong type never is.
  const Row rows[] = {
      {Value::dictionary({{"ad_storage", "granted"}}), Value::dictionary({{"ad_storage", "denied"}}), true},
      {Value(), Value::dictionary({{"analytics_storage", "denied"}}), true},
      {Value::dictionary({{"ad_storage", "denied"}}), Value::dictionary({{"ad_storage", "denied"}}), false},
      {Value::dictionary({{"ad_storage", "denied"}}), Value::dictionary({{"ad_storage", "granted"}}), false},
      {Value("not a dictionary"), Value::dictionary({{"ad_storage", "denied"}}), false},
  };
  for (const Row& row : rows) {
    // The previous settings are compared with the stored ones, so the current ones must be stored
    // first.
    APMConsentSettingsUtil::setConsentSettings(row.current);
    EXPECT_EQ(APMConsentSettingsUtil::didWithdrawPreviousConsent(row.previous), row.withdrawn)
        << row.previous.description() << " -> " << row.current.description();
  }
  // Keys other than the consent types are dropped.
  EXPECT_EQ(APMConsentSettingsUtil::consentSettingsFromDictionary(
                Value::dictionary({{"ad_storage", "granted"}, {"other", 1}})),
            Value::dictionary({{"ad_storage", "granted"}}));
}

}  // namespace
}  // namespace tessera
