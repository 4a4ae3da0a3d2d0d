// The camera's server-side settings and the application launch, against a
// remote-configuration service on 127.0.0.1 (and with none answering).
#include "app/VQRemoteConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/common/LogCapture.h"
#include "tests/common/RemoteConfigTestServer.h"
#include "abtesting/RUDExperimentController.h"
#include "app/AppDelegate.h"
#include "core/RUDApp.h"
#include "installations/RUDInstallations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "remoteconfig/RUDRemoteConfig.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using foundation::Value;

// The client's stored configuration is shared by the whole process, so a
// test run in one process sees what earlier tests activated: each test here
// runs in a process of its own (the suite is registered with its tests apart).
class VQRemoteConfigurationTest : public testing::Test {
 protected:
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    foundation::UserDefaults::resetForTesting();
    RUDInstallations::load();
    RUDRemoteConfigComponent::load();
    RUDExperimentController::load();
    VQRemoteConfiguration::resetForTesting();
  }
  void TearDown() override {
    VQRemoteConfiguration::resetForTesting();
    RUDApp::resetApps();
  }

  // Refreshes and waits until `done` holds.
  bool refreshUntil(const std::function<bool()>& done) {
    VQRemoteConfiguration::refreshConfiguration();
    return dispatch::RunLoop::runUntil(done, test::kWaitDeadlineSeconds);
  }

  test::RemoteConfigTestServer server;
};

TEST_F(VQRemoteConfigurationTest, CompiledInDefaultsWithoutAnyFetch) {
  RUDApp::configure();
  EXPECT_EQ(VQRemoteConfiguration::instance(), nullptr);
  EXPECT_FALSE(VQRemoteConfiguration::enableHelpBrowser());
  // The first look-up made the instance, with its fetch interval.
  ASSERT_NE(VQRemoteConfiguration::instance(), nullptr);
  EXPECT_EQ(VQRemoteConfiguration::instance()->configSettings().minimumFetchInterval(), 30.0);
  EXPECT_EQ(VQRemoteConfiguration::helpBrowserUrl(), kDefaultHelpBrowserUrl);
  EXPECT_EQ(VQRemoteConfiguration::findIntWithName("anything", 7), 7);
  EXPECT_EQ(VQRemoteConfiguration::findFloatWithName("anything", 1.5f), 1.5f);
  EXPECT_EQ(server.fetchCount(), 0);

  // Values only the application's defaults hold do not count.
  VQRemoteConfiguration::instance()->setDefaults(
      Value::dictionary({{"Settings_enableHelpBrowser", true}, {"Settings_helpBrowserUrl", "https://elsewhere/"}}));
  EXPECT_FALSE(VQRemoteConfiguration::enableHelpBrowser());
  EXPECT_EQ(VQRemoteConfiguration::helpBrowserUrl(), kDefaultHelpBrowserUrl);
}

TEST_F(VQRemoteConfigurationTest, LaunchConfiguresRefreshesAndStoresTheVersion) {
  auto defaults = foundation::UserDefaults::standard();
  defaults->setObject(Value("stale"), "versionString");
  server.setTemplate(Value::dictionary({{"Settings_enableHelpBrowser", "true"}}));
  AppDelegate delegate;
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(*ui::Application::sharedApplication(), Value()));
  EXPECT_NE(RUDApp::defaultAppIfConfigured(), nullptr);
  ASSERT_NE(VQRemoteConfiguration::instance(), nullptr);
  EXPECT_EQ(defaults->objectForKey("versionString"), Value("1"));
  // On disk already: a fresh read of the store sees it.
  foundation::UserDefaults::resetForTesting();
  EXPECT_EQ(foundation::UserDefaults::standard()->objectForKey("versionString"), Value("1"));
  // The fetch started by the launch is the only one, and its values count.
  EXPECT_TRUE(dispatch::RunLoop::runUntil([] { return VQRemoteConfiguration::enableHelpBrowser(); }, test::kWaitDeadlineSeconds));
  EXPECT_EQ(server.fetchCount(), 1);
}

// The platform calls the will-finish method before the window system and
// the camera screen start: the core (and with it the crash reporter's
// handlers) is configured there, and launching then finishes without a
// second configuration (which would throw).
TEST_F(VQRemoteConfigurationTest, TheWillFinishCallConfiguresTheCoreOnce) {
  AppDelegate delegate;
  auto application = ui::Application::sharedApplication();
  EXPECT_TRUE(delegate.applicationWillFinishLaunchingWithOptions(*application, Value()));
  EXPECT_NE(RUDApp::defaultAppIfConfigured(), nullptr);
  EXPECT_EQ(VQRemoteConfiguration::instance(), nullptr) << "the refresh waits for the launch to finish";
  EXPECT_NO_THROW(delegate.applicationDidFinishLaunchingWithOptions(*application, Value()));
  EXPECT_NE(VQRemoteConfiguration::instance(), nullptr);
}

TEST_F(VQRemoteConfigurationTest, VersionKeyWinsOverTheGeneralKey) {
  RUDApp::configure();
  // The test bundle's short version is 1.0.0.
  ASSERT_EQ(system::Bundle::main()->shortVersionString(), "1.0.0");
  server.setTemplate(Value::dictionary({
      {"Settings_enableHelpBrowser", "true"},
      {"Settings_enableHelpBrowser_1_0_0", "false"},
      {"Settings_enableHelpBrowser_2_0", "true"},
      {"Settings_helpBrowserUrl", "https://help.example.org/page?lang=de"},
      {"Settings_cellCount", "12.75"},
      {"Settings_cellCount_1_0_0", "not a number"},
      {"Settings_rows", "41.9"},
  }));
  ASSERT_TRUE(refreshUntil([] { return VQRemoteConfiguration::findWithName("rows").has_value(); }));
  EXPECT_EQ(server.fetchCount(), 1);
  EXPECT_FALSE(VQRemoteConfiguration::enableHelpBrowser());
  EXPECT_EQ(VQRemoteConfiguration::helpBrowserUrl(), "https://help.example.org/page?lang=de");
  EXPECT_EQ(VQRemoteConfiguration::findWithName("enableHelpBrowser")->source(), RUDRemoteConfigSourceRemote);
  // The version's own value wins even when it is no number.
  EXPECT_EQ(VQRemoteConfiguration::findFloatWithName("cellCount", 3.0f), 0.0f);
  EXPECT_EQ(VQRemoteConfiguration::findIntWithName("rows", 0), 41);
  EXPECT_NEAR(VQRemoteConfiguration::findFloatWithName("rows", 0.0f), 41.9f, 1e-5);
  EXPECT_EQ(VQRemoteConfiguration::findStringWithName("missing", "fallback"), "fallback");
}

TEST_F(VQRemoteConfigurationTest, GeneralKeyServesEveryOtherVersion) {
  RUDApp::configure();
  server.setTemplate(Value::dictionary({
      {"Settings_enableHelpBrowser", "true"},
      {"Settings_enableHelpBrowser_1_0", "false"},
  }));
  test::LogCapture log;
  ASSERT_TRUE(refreshUntil([] { return VQRemoteConfiguration::enableHelpBrowser(); }));
  EXPECT_EQ(VQRemoteConfiguration::findIntWithName("enableHelpBrowser", 5), 0);
  EXPECT_TRUE(log.contains("Config fetched!"));
}

TEST_F(VQRemoteConfigurationTest, FailedFetchKeepsWhatIsActive) {
  RUDApp::configure();
  const bool browserBefore = VQRemoteConfiguration::enableHelpBrowser();
  const std::string urlBefore = VQRemoteConfiguration::helpBrowserUrl();
  server.setTemplate(Value::dictionary({{"Settings_enableHelpBrowser", browserBefore ? "false" : "true"},
                                        {"Settings_helpBrowserUrl", "https://never.example/"}}));
  server.enqueue({500, "{}", ""});
  test::LogCapture log;
  VQRemoteConfiguration::refreshConfiguration();
  // The completion's two lines, errors both, say the fetch is over.
  auto reported = [&] {
    const auto lines = log.entries();
    auto notFetched = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.text == "Config not fetched"; });
    return notFetched != lines.end() && notFetched->level == base::LogLevel::Error &&
           std::any_of(std::next(notFetched), lines.end(), [](const auto& l) {
             return l.text.starts_with("Error ") && l.level == base::LogLevel::Error;
           });
  };
  ASSERT_TRUE(dispatch::RunLoop::runUntil(reported, 60.0)) << testing::PrintToString(log.lines());
  EXPECT_EQ(server.fetchCount(), 1);
  EXPECT_FALSE(log.contains("Config fetched!"));
  EXPECT_EQ(VQRemoteConfiguration::enableHelpBrowser(), browserBefore);
  EXPECT_EQ(VQRemoteConfiguration::helpBrowserUrl(), urlBefore);
}

}  // namespace
}  // namespace tessera
