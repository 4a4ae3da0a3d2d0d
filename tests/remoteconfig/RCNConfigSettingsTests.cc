/*
 * Checks what remote configuration remembers between fetches: the facts kept in user defaults for
 * each app and namespace, the fetch metadata and back-off kept by RCNConfigSettings, and the
 * device facts that go into a request. The time-dependent checks pass their own clock values, so
 * no test has to sleep. The settings fixture pairs a database manager with a settings object for
 * one namespace, and a second settings object over the same manager shows what was stored.
 */
#include "remoteconfig/RCNConfigSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Date.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNDevice.h"
#include "remoteconfig/RCNUserDefaultsManager.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {
namespace {

using foundation::Value;

constexpr const char* kSettingsNamespace = "vevivide:__RUDAPP_DEFAULT";

TEST(RCNUserDefaultsManagerTest, EachNamespaceKeepsItsOwnFactsUnderTheApp) {
  RCNUserDefaultsManager first("__RUDAPP_DEFAULT", "org.tessera.camera", kSettingsNamespace);
  RCNUserDefaultsManager second("__RUDAPP_DEFAULT", "org.tessera.camera", "other:__RUDAPP_DEFAULT");
  // A namespace with the app's name after the colon and the bare name lead to the same facts: the
  // ETag written through the first object is read back through this one.
  RCNUserDefaultsManager unqualified("__RUDAPP_DEFAULT", "org.tessera.camera", "vevivide");
  EXPECT_EQ(unqualified.vevivideNamespace(), "vevivide");
  first.setLastETag(std::string("etag-1"));
  second.setLastETag(std::string("etag-2"));
  EXPECT_EQ(unqualified.lastETag(), "etag-1");
  EXPECT_EQ(second.lastETag(), "etag-2");

  // Empty values are treated differently by the setters. A missing ETag and an update time of 0
  // leave "etag-1" and 100 in place, while a fetch time of 0 replaces the 50.
  first.setLastETag(std::nullopt);
  first.setLastETagUpdateTime(100);
  first.setLastETagUpdateTime(0);
  first.setLastFetchTime(50);
  first.setLastFetchTime(0);
  EXPECT_EQ(first.lastETag(), "etag-1");
  EXPECT_EQ(first.lastETagUpdateTime(), 100);
  EXPECT_EQ(first.lastFetchTime(), 0);
  EXPECT_EQ(first.appUserDefaults().size(), 2u);

  // A reset clears one namespace only; the other one under the same app keeps its ETag.
  first.resetUserDefaults();
  EXPECT_EQ(first.lastETag(), std::nullopt);
  EXPECT_EQ(first.lastETagUpdateTime(), 0);
  EXPECT_EQ(second.lastETag(), "etag-2");
  EXPECT_EQ(RCNUserDefaultsManager::sharedUserDefaultsForBundleIdentifier("com.example.other"),
            RCNUserDefaultsManager::sharedUserDefaultsForBundleIdentifier("org.tessera.camera"));
  EXPECT_EQ(RCNUserDefaultsManager::userDefaultsSuiteNameForBundleIdentifier("b"), "group.b.vevivide");
}

TEST(RCNDeviceTest, LanguagesMatchTheTableAndContextsNoticeChanges) {
  // The first preferred language found in the table wins, with its hyphen turned into an
  // underscore: "xx-YY" is unknown, so "pt-BR" gives "pt_BR". An unknown or empty list falls back
  // to "en".
  const std::pair<std::vector<std::string>, std::string> languages[] = {
      {{"fr-CA"}, "fr_CA"}, {{"de-DE"}, "de_DE"}, {{"xx-YY", "pt-BR"}, "pt_BR"},
      {{"xx"}, "en"},       {{}, "en"},           {{"fr-BE"}, "fr_BE"},
  };
  for (const auto& [preferred, expected] : languages) EXPECT_EQ(RCNCurrentLanguageCode(preferred), expected);
  EXPECT_EQ(RCNSupportedLocales().size(), 187u);
  EXPECT_EQ(RCNSDKVersionText(), "RUDRemoteConfig_VERSION");

  Value context = RCNMakeDeviceContext(std::string("1:1:ios:ab"));
  EXPECT_FALSE(RCNDeviceContextChanged(context, std::string("1:1:ios:ab")));
  EXPECT_TRUE(RCNDeviceContextChanged(context, std::string("1:2:ios:ab")));
  // A context made without an app ID does not count as changed when an ID turns up later, unlike
  // one made with a different ID.
  Value withoutProject = RCNMakeDeviceContext(std::nullopt);
  EXPECT_FALSE(RCNDeviceContextChanged(withoutProject, std::string("anything")));
  Value olderBuild = context;
  // A different build number is enough to count as a change, even with the same app ID.
  olderBuild.set("app_build", "0");
  EXPECT_TRUE(RCNDeviceContextChanged(olderBuild, std::string("1:1:ios:ab")));
  EXPECT_TRUE(RCNDeviceContextChanged(Value::dictionary(), std::nullopt));
}

TEST(RCNDeviceTest, TheCountryComesFromTheLocale) {
  // The variable holds for the whole process, so the test unsets it at the end. The country is the
  // part after the underscore, in lower case.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(RCNCurrentCountryCode(), "us");
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(RCNCurrentCountryCode(), "us");  // "C" reads as en_US
  unsetenv("LC_ALL");
}

// The manager is declared before the settings because members are initialized in that order and
// the settings are built from it.
class RCNConfigSettingsTest : public testing::Test {
 protected:
  std::shared_ptr<RCNConfigDBManager> manager =
      RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
  std::unique_ptr<RCNConfigSettings> settings =
      std::make_unique<RCNConfigSettings>(manager, kSettingsNamespace, "__RUDAPP_DEFAULT", "1:1:ios:ab");
};

TEST_F(RCNConfigSettingsTest, IntervalsThrottlingAndBackoffAsATimeline) {
  const double t = 1781265600;
  EXPECT_EQ(settings->lastFetchStatus(), 0);
  EXPECT_FALSE(settings->shouldThrottle(t));
  // With no fetch recorded, even an interval of 1e9 seconds counts as elapsed.
  EXPECT_TRUE(settings->hasMinimumFetchIntervalElapsed(1e9, t));

  settings->updateMetadataWithFetchSuccessStatus(true, t);
  EXPECT_EQ(settings->lastFetchStatus(), 1);
  EXPECT_EQ(settings->lastFetchError(), 8001);
  // The comparison is strict: exactly 43200 seconds after the fetch is still too early, half a
  // second later is enough.
  EXPECT_FALSE(settings->hasMinimumFetchIntervalElapsed(43200, t + 43200));
  EXPECT_TRUE(settings->hasMinimumFetchIntervalElapsed(43200, t + 43200.5));

  // Failures after a success: 120, 240, ... up to 7680 and no further.
  const double expected[] = {120, 240, 480, 960, 1920, 3840, 7680, 7680};
  double now = t + 10;
  for (double interval : expected) {
    settings->updateMetadataWithFetchSuccessStatus(false, now);
    EXPECT_EQ(settings->exponentialBackoffRetryInterval(), interval);
    const double end = settings->exponentialBackoffThrottleEndTime() - now;
    // The window is the interval plus or minus half of it, so 120 gives 180 or 60. Exact
    // comparison works because all these times are whole numbers that a double holds exactly.
    EXPECT_TRUE(end == interval * 1.5 || end == interval * 0.5) << end;
    EXPECT_TRUE(settings->shouldThrottle(now));
    // Uses the longer of the two possible windows, so the check holds whichever one was chosen.
    EXPECT_FALSE(settings->shouldThrottle(now + interval * 1.5 + 1));
    // The next failure falls inside the window still open, and the interval doubles all the same.
    now += 1;
  }
  EXPECT_EQ(settings->failureFetchTimes().size(), 8u);
  settings->updateMetadataWithFetchSuccessStatus(true, now);
  // A success ends throttling at once, although the window of the last failure was still running.
  EXPECT_FALSE(settings->shouldThrottle(now));

  // Out-of-range settings are corrected and not refused: a negative interval becomes 0 and a
  // timeout of 0 becomes 60.
  settings->setMinimumFetchInterval(-5);
  EXPECT_EQ(settings->minimumFetchInterval(), 0);
  settings->setFetchTimeout(0);
  EXPECT_EQ(settings->fetchTimeout(), 60);
}

TEST_F(RCNConfigSettingsTest, MetadataSurvivesANewInstance) {
  settings->updateMetadataWithFetchSuccessStatus(true, 1000);
  settings->updateMetadataWithFetchSuccessStatus(false, 2000);
  settings->setLastApplyTimeInterval(1500);
  // Set after the two fetches, so 3 and 8002 replace what the failed fetch recorded and are what
  // the new instance must read.
  settings->setLastFetchStatus(3);
  settings->setLastFetchError(8002);
  // Writes go through the database queue; the second instance could read older rows without this
  // wait.
  manager->waitUntilIdle();

  RCNConfigSettings reloaded(manager, kSettingsNamespace, "__RUDAPP_DEFAULT", "1:1:ios:ab");
  Value stored = reloaded.loadConfigFromMetadataTable();
  EXPECT_EQ(reloaded.lastFetchStatus(), 3);
  EXPECT_EQ(reloaded.lastFetchError(), 8002);
  EXPECT_EQ(reloaded.lastApplyTimeInterval(), 1500);
  EXPECT_EQ(reloaded.successFetchTimes(), std::vector<double>{1000});
  EXPECT_EQ(reloaded.failureFetchTimes(), std::vector<double>{2000});
  EXPECT_EQ(reloaded.deviceContext()["VAD_project_Identifier"].asString(), "1:1:ios:ab");
  // The database was new in this process, so each new settings object starts
  // its user-defaults facts afresh.
  EXPECT_EQ(reloaded.lastFetchTimeInterval(), 0);
}

TEST_F(RCNConfigSettingsTest, TheRequestBodyListsTheFactsInOrder) {
  settings->setConfigInstallationsIdentifier(std::string("fid"));
  settings->setConfigInstallationsToken(std::string("token"));
  const std::string body = settings->nextRequestWithUserProperties(Value());
  // Searching backwards from position 0 can only match at the start, so this is a prefix check. It
  // stops at the country's opening quote because the value depends on the machine.
  EXPECT_EQ(body.rfind("{app_instance_id:'fid', app_instance_id_token:'token', app_id:'1:1:ios:ab', country_code:'", 0),
            0u);
  EXPECT_NE(body.find(", platform_version:'" + RULAppEnvironmentUtil::systemVersion() + "'"), std::string::npos);
  EXPECT_NE(body.find(", package_name:'org.tessera.camera', app_version:'"), std::string::npos);
  EXPECT_TRUE(body.ends_with(", sdk_version:'RUDRemoteConfig_VERSION'}")) << body;
  // User properties are appended as plain JSON after the quoted facts. With the null value above,
  // the key is left out altogether.
  const std::string withProperties = settings->nextRequestWithUserProperties(Value::dictionary({{"a", "b"}}));
  EXPECT_TRUE(withProperties.ends_with(R"(, sdk_version:'RUDRemoteConfig_VERSION', analytics_user_properties:{"a":"b"}})"))
      << withProperties;
}

}  // namespace
}  // namespace tessera
