/*
 * Checks how an app installation gets, keeps and loses its identifiers, and how the tracking
 * status and version numbers are worked out. A launch of the app is imitated by building a new
 * identity over the same persisted config suite, so what one launch stores the next one finds. The
 * advertising identifier comes from a process-wide installation that a test sets before launching,
 * and the consent settings are shared in the same way. Both are put back after a test.
 */
#include "measurement/engine/APMIdentity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/store/APMDigest.h"
#include "platform/adsupport/AdSupport.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Uuid.h"
#include "platform/system/Bundle.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Value;

// Two different, nonzero advertising identifiers, so that a switch from one to the other reads as
// a change.
constexpr const char* kIdfaA = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kIdfaB = "1E2A3B4C-0000-4111-8222-333344445555";

class APMIdentityTest : public testing::Test {
 protected:
  void TearDown() override {
    // With nothing installed there is no identifier manager, which is the state that tests calling
    // launch() without an installation rely on.
    adsupport::installForTesting(std::nullopt);
    APMConsentSettingsUtil::resetForTesting();
  }

  // A bundle of the test's own: its Info.plist (with the extra keys) and an
  // options file naming the app.
  std::shared_ptr<system::Bundle> makeBundle(Value::Dictionary extra = {}) {
    // The counter gives each bundle its own folder, so a later launch with other keys does not
    // overwrite the Info.plist of an earlier one.
    std::string folder = foundation::appendingPathComponent(test::homePath(), "bundle-" + std::to_string(++bundles_));
    auto files = foundation::FileManager::defaultManager();
    files->createDirectory(folder, true);
    Value info = Value::dictionary({{"CFBundleIdentifier", "org.tessera.camera"},
                                    {"CFBundleShortVersionString", "2.10"},
                                    {"CFBundleVersion", "2.10.0.7"}});
    // Extra keys go in after the defaults, so a test can also replace a default, such as the
    // version.
    for (auto& [key, value] : extra) info.set(key, value);
    Value options = Value::dictionary({{"REVAVI_APP_ID", "1:123:ios:abc"}});
    files->writeFileAtomically(foundation::appendingPathComponent(folder, "Info.plist"),
                               *foundation::PropertyList::write(info, foundation::PropertyListFormat::Xml));
    files->writeFileAtomically(foundation::appendingPathComponent(folder, "RevaviService-Info.plist"),
                               *foundation::PropertyList::write(options, foundation::PropertyListFormat::Xml));
    return std::make_shared<system::Bundle>(folder);
  }

  std::shared_ptr<APMIdentity> launch(std::shared_ptr<system::Bundle> bundle = nullptr) {
    // The wrapper is given the manager that is current at this moment, so installForTesting must
    // come before launch() for an identity to see it.
    auto wrapper = std::make_shared<APMASIdentifierWrapper>(adsupport::IdentifierManager::sharedManager());
    // Without a bundle argument a new folder is made, so anything kept between two launches comes
    // from stored state and not from the bundle.
    return APMIdentity::create(APMPersistedConfig::create(APMPersistedConfig::kSuiteName),
                               bundle ? bundle : makeBundle(), wrapper);
  }

  int bundles_ = 0;
};

// Accepts exactly 32 uppercase hex digits, which rules out a dashed UUID; a missing ID gives
// false.
bool isAppInstanceID(const std::optional<std::string>& id) {
  return id && std::regex_match(*id, std::regex("[0-9A-F]{32}"));
}

TEST_F(APMIdentityTest, AppInstanceIDIsKeptAcrossLaunches) {
  auto identity = launch();
  std::optional<std::string> id = identity->appInstanceID();
  EXPECT_TRUE(isAppInstanceID(id)) << id.value_or("(none)");
  EXPECT_EQ(launch()->appInstanceID(), id);
  EXPECT_EQ(identity->appID(), "org.tessera.camera");
  EXPECT_EQ(identity->appIDFromVAD(), "1:123:ios:abc");
  EXPECT_EQ(identity->appTrackingConsentStatus(), kAPMTrackingUndetermined) << "no identifier manager";
}

TEST_F(APMIdentityTest, AnalyticsDenialClearsTheIDAndMakesNoNewOne) {
  auto identity = launch();
  ASSERT_TRUE(identity->appInstanceID());
  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"analytics_storage", "denied"}}));
  // The identity that already handed out an ID must drop it too, not only those launched after the
  // denial.
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  EXPECT_EQ(launch()->appInstanceID(), std::nullopt);
  // Reads the persisted config directly, to show that the stored ID is gone and not merely held
  // back by the identity.
  EXPECT_EQ(APMPersistedConfig::create(APMPersistedConfig::kSuiteName)->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  APMConsentSettingsUtil::setConsentSettings(Value::dictionary({{"analytics_storage", "granted"}}));
  // Once consent is granted again, a launch makes an ID; the denial does not block it for good.
  EXPECT_TRUE(isAppInstanceID(launch()->appInstanceID()));
}

TEST_F(APMIdentityTest, NewAdvertisingIdentifierMakesANewInstallation) {
  adsupport::installForTesting(adsupport::Installation{kIdfaA, true, 3, 14});
  auto first = launch();
  std::optional<std::string> id = first->appInstanceID();
  ASSERT_TRUE(isAppInstanceID(id));
  EXPECT_EQ(first->resettableDeviceID(), kIdfaA);
  EXPECT_EQ(first->hashedResettableDeviceID(), apm_MD5String(kIdfaA));
  EXPECT_EQ(launch()->appInstanceID(), id) << "the same identifier keeps the installation";
  // The first identifier seen is not a reset; the flag turns true only below, when kIdfaB takes
  // the place of kIdfaA.
  EXPECT_FALSE(first->shouldSetLastAdvertisingIDResetUserProperty());

  // A changed identifier stands for a new installation: the app instance ID is replaced and the
  // stored hash follows the new identifier.
  adsupport::installForTesting(adsupport::Installation{kIdfaB, true, 3, 14});
  auto second = launch();
  std::optional<std::string> renewed = second->appInstanceID();
  EXPECT_TRUE(isAppInstanceID(renewed));
  EXPECT_NE(renewed, id);
  EXPECT_EQ(second->hashedResettableDeviceID(), apm_MD5String(kIdfaB));
  EXPECT_TRUE(second->shouldSetLastAdvertisingIDResetUserProperty());

  // The all-zero identifier counts as none. Losing the identifier is not a change to another one,
  // so the ID made for kIdfaB is kept.
  adsupport::installForTesting(adsupport::Installation{kAPMZeroAdvertisingIdentifier, false, 2, 14});
  auto zero = launch();
  EXPECT_EQ(zero->resettableDeviceID(), std::nullopt);
  EXPECT_TRUE(zero->limitedAdTracking());
  EXPECT_EQ(zero->appInstanceID(), renewed);
}

TEST_F(APMIdentityTest, TrackingStatusCoding) {
  struct Row {
    std::optional<adsupport::Installation> installation;
    bool declaresUsage;
    uint64_t expected;
  };
  // The third field is the system's tracking status and the fourth decides whether it is
  // consulted: at 13 even status 3 gives undetermined, as does having no manager. At 14, statuses
  // 0 to 3 map to their own results, while a missing status, an unknown one such as 7, or a bundle
  // without the usage description gives unavailable.
  const std::vector<Row> rows = {
      {std::nullopt, true, kAPMTrackingUndetermined},
      {adsupport::Installation{kIdfaA, true, 3, 13}, true, kAPMTrackingUndetermined},
      {adsupport::Installation{kIdfaA, true, std::nullopt, 14}, true, kAPMTrackingUnavailable},
      {adsupport::Installation{kIdfaA, true, 3, 14}, false, kAPMTrackingUnavailable},
      {adsupport::Installation{kIdfaA, true, 0, 14}, true, kAPMTrackingNotDetermined},
      {adsupport::Installation{kIdfaA, true, 1, 14}, true, kAPMTrackingRestricted},
      {adsupport::Installation{kIdfaA, true, 2, 14}, true, kAPMTrackingDenied},
      {adsupport::Installation{kIdfaA, true, 3, 14}, true, kAPMTrackingAuthorized},
      {adsupport::Installation{kIdfaA, true, 7, 14}, true, kAPMTrackingUnavailable},
  };
  for (const Row& row : rows) {
    adsupport::installForTesting(row.installation);
    Value::Dictionary extra;
    if (row.declaresUsage) extra["NSUserTrackingUsageDescription"] = "Ads";
    EXPECT_EQ(launch(makeBundle(extra))->retrieveAdTrackingConsentStatus(), row.expected);
  }
}

TEST_F(APMIdentityTest, VersionsAndAppIDs) {
  auto identity = launch();
  EXPECT_EQ(identity->appVersion(), "2.10");
  EXPECT_EQ(identity->appVersionMajor(), 2);
  // The minor field is read as a whole number, so "2.10" gives 10 and ranks above 2.9.
  EXPECT_EQ(identity->appVersionMinor(), 10);
  EXPECT_EQ(identity->appVersionRelease(), 0);
  // Fields are split at the dots and non-digits are dropped inside a field, joining what is left:
  // "2b3" becomes 23. Empty fields are skipped, not counted as 0, so "1..3." gives 1 and 3.
  EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric("1.2b3"), (std::vector<int64_t>{1, 23}));
  EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric("4"), (std::vector<int64_t>{4}));
  EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric("1..3."), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(APMIdentity::dizOririzazizeLibraryVersion(), 70300);

  // An empty ID is ignored and does not use up the single assignment; the first nonempty one then
  // stays.
  identity->setAppIDFromRoVuz("");
  identity->setAppIDFromRoVuz("first");
  identity->setAppIDFromRoVuz("second");
  EXPECT_EQ(identity->appIDFromRoVuz(), "first");

  APMIdentifiers identifiers;
  // Only the step between two calls is checked, as the starting value is not fixed here.
  int64_t a = std::stoll(identifiers.adEventID());
  EXPECT_EQ(std::stoll(identifiers.adEventID()), a + 1);
  EXPECT_EQ(identifiers.libraryVersion(), "70300");
  identifiers.setOrigin("fa");
  // An empty origin leaves the earlier one in place.
  identifiers.setOrigin("");
  EXPECT_EQ(identifiers.origin(), "fa");
}

TEST_F(APMIdentityTest, VendorIdentifierOnlyWithoutAnAdvertisingOne) {
  auto identity = launch();
  std::optional<std::string> vendor = identity->identifierForVendor();
  ASSERT_TRUE(vendor);
  EXPECT_TRUE(foundation::Uuid::fromString(*vendor));
  EXPECT_EQ(launch()->identifierForVendor(), vendor) << "kept in the home";
  // A false value under this Info.plist key turns the vendor identifier off, even though one is
  // already stored.
  EXPECT_EQ(launch(makeBundle({{"REVAVI_ANALYTICS_IDFV_COLLECTION_ENABLED", false}}))->identifierForVendor(),
            std::nullopt);
  // Once an advertising identifier is available, the vendor one is withheld.
  adsupport::installForTesting(adsupport::Installation{kIdfaA, true, 3, 14});
  EXPECT_EQ(launch()->identifierForVendor(), std::nullopt);
}

}  // namespace
}  // namespace tessera
