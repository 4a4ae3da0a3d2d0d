/*
 * Checks how apps are configured, looked up and deleted, and the smaller parts around them: the
 * user agent string, per-host objects, the debug switch and heartbeat codes. The tests call the
 * real code and look at what comes back, what is raised, and what is posted or stored. Apps,
 * stored defaults, environment variables and the notification center are shared by the whole
 * process, so a test has to undo what would reach the next one. Within several tests the order of
 * calls is itself what is tested, each step building on the state the last one left.
 */
#include "core/RUDApp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/RUDException.h"
#include "core/RUDLogger.h"
#include "core/RUDOptions.h"
#include "core/RUDVevivideUserAgent.h"
#include "platform/base/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/runtime/Runtime.h"
#include "tests/common/LogCapture.h"

namespace tessera {
namespace {

using foundation::Value;

// Runs the action and returns the reason of the RUDException it raises, so a test can compare the
// whole text. When nothing is raised the marker text comes back and the comparison fails with it
// in the message. An exception of another type is not caught here.
std::string reasonOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const RUDException& e) {
    EXPECT_EQ(e.name(), "zoz.vevivide.core");
    return e.reason();
  }
  return "(nothing raised)";
}

// Configured apps outlive the test that made them, so they are cleared after each one; otherwise
// the next configure() would raise that the default app already exists.
class RUDAppTest : public testing::Test {
 protected:
  void TearDown() override { RUDApp::resetApps(); }
};

TEST(RUDAppIDTest, RevaviAppIDsAreCheckedByVersionFormatAndFingerprint) {
  // A version 1 ID passes only with a numeric second part, the platform ios and a non-empty
  // hexadecimal fingerprint with nothing after it. The version 2 case passes although the rest is
  // free text, so an unfamiliar later version is not held to the format of version 1.
  const std::pair<const char*, bool> cases[] = {
      {"1:123:ios:abc123", true},  {"1:123:android:abc", false}, {"1:123:ios:xyz", false},
      {"2:anything at all", true}, {"", false},                  {"ios:1:2:3", false},
      {"1:123:ios:abc:def", false}, {"1:abc:ios:ab", false},     {"1:123:ios:", false},
  };
  for (const auto& [appID, valid] : cases) EXPECT_EQ(RUDApp::validateAppID(appID), valid) << appID;
}

TEST_F(RUDAppTest, ConfiguringTheDefaultAppPostsTheReadyNotificationFromTheClass) {
  std::vector<foundation::Notification> seen;
  auto center = foundation::NotificationCenter::defaultCenter();
  // The observer names no sender, so it would also hear the notification from a wrong one; the
  // sender is compared below instead.
  auto token = center->addObserver(kRUDAppReadyToConfigureSDKNotification, nullptr, nullptr,
                                   [&](const foundation::Notification& n) { seen.push_back(n); });
  EXPECT_FALSE(RUDApp::isDefaultAppConfigured());
  EXPECT_EQ(RUDApp::defaultApp(), nullptr);
  // With no apps the answer is an empty optional, not an empty map, so callers must test it before
  // they use it.
  EXPECT_EQ(RUDApp::allApps(), std::nullopt);
  RUDApp::configure();
  // The callback writes to a local vector by reference, so it must be gone before this test
  // returns.
  center->removeObserver(token);

  auto app = RUDApp::defaultApp();
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(app->name(), "__RUDAPP_DEFAULT");
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].object, RUDApp::classObject());
  EXPECT_EQ(seen[0].userInfo.size(), 3u);
  EXPECT_EQ(seen[0].userInfo[kRUDAppNameKey].asString(), "__RUDAPP_DEFAULT");
  EXPECT_TRUE(seen[0].userInfo[kRUDAppIsDefaultAppKey].asBool());
  EXPECT_EQ(seen[0].userInfo[kRUDRevaviAppIDKey].asString(), RUDOptions::defaultOptions()->revaviAppID());

  // The app's options are locked copies; the caller's stay editable.
  EXPECT_THROW(app->options()->setAPIKey(std::string("x")), RUDException);
  EXPECT_NO_THROW(RUDOptions::defaultOptions()->setProjectID(std::string("still-mine")));
  EXPECT_EQ(RUDApp::allApps()->size(), 1u);
}

// An unusable services base is said once, when the default app is first
// configured, in one line that names the variable. Once is once per process:
// the case has a suite of its own, so no earlier test has configured an app.
class RUDAppFirstConfigurationTest : public RUDAppTest {};

TEST_F(RUDAppFirstConfigurationTest, AnUnusableServicesBaseIsNamedOnceAtConfiguration) {
  // A host and port without a scheme is the unusable value. It must be set before the first
  // configure(), which is when it is looked at.
  setenv("TESSERA_SERVICES_BASE", "127.0.0.1:8080", 1);
  test::LogCapture log;
  RUDApp::configure();
  // Clearing the apps makes a second first-time configuration possible, and the count below shows
  // that the message is not repeated for it.
  RUDApp::resetApps();
  RUDApp::configure();
  unsetenv("TESSERA_SERVICES_BASE");
  int named = 0;
  for (const std::string& line : log.lines()) {
    // Comparing with 0 accepts only lines that begin with this text, so a mention further along a
    // line is not counted.
    if (line.find("TESSERA_SERVICES_BASE=\"127.0.0.1:8080\" has no scheme") == 0) ++named;
  }
  EXPECT_EQ(named, 1);
}

TEST_F(RUDAppTest, MisuseAtConfigurationRaisesWithItsReason) {
  // These options carry a well-formed ID, so the errors raised with them below come from the name
  // and not from the options.
  auto options = RUDOptions::createWithRevaviAppID(std::string("1:9:ios:f00d"), std::string("9"));
  EXPECT_EQ(reasonOf([] { RUDApp::configureWithOptions(nullptr); }), "Options is nil. Please pass a valid options.");
  EXPECT_EQ(reasonOf([&] { RUDApp::configureWithName(std::nullopt, options); }),
            "Neither name nor options can be nil.");
  EXPECT_EQ(reasonOf([&] { RUDApp::configureWithName(std::string(), options); }), "Name cannot be empty.");
  EXPECT_EQ(reasonOf([&] { RUDApp::configureWithName(std::string("bad.name"), options); }),
            "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");

  // The accepted counterpart of the bad names: mixed case, a digit, a hyphen and an underscore all
  // pass.
  RUDApp::configureWithName(std::string("good-Name_2"), options);
  EXPECT_EQ(reasonOf([&] { RUDApp::configureWithName(std::string("good-Name_2"), options); }),
            "App named good-Name_2 has already been configured.");
  // Using the default app's name here fills the same place configure() would, so the plain
  // configure() that follows raises.
  RUDApp::configureWithName(std::string("__RUDAPP_DEFAULT"), options);
  EXPECT_TRUE(RUDApp::isDefaultAppConfigured());
  EXPECT_EQ(reasonOf([] { RUDApp::configure(); }), "Default app has already been configured.");

  // The name is valid this time and the ID is not, because its platform is android. The lookup
  // after the failure shows that the rejected app was not left registered.
  auto badID = RUDOptions::createWithRevaviAppID(std::string("1:9:android:f00d"), std::string("9"));
  EXPECT_EQ(reasonOf([&] { RUDApp::configureWithName(std::string("bad-id"), badID); }),
            "Configuration fails. It may be caused by an invalid REVAVI_APP_ID in RevaviService-Info.plist or set in "
            "the customized options.");
  EXPECT_EQ(RUDApp::appNamed("bad-id"), nullptr);

  // A bundle ID that is not ours only logs.
  auto otherBundle = RUDOptions::createWithRevaviAppID(std::string("1:9:ios:f00d"), std::string("9"));
  otherBundle->setBundleID(std::string("com.example.else"));
  RUDApp::configureWithName(std::string("elsewhere"), otherBundle);
  EXPECT_NE(RUDApp::appNamed("elsewhere"), nullptr);
}

TEST_F(RUDAppTest, DeletingAnAppEmptiesItsContainerAndForgetsItsSwitch) {
  RUDApp::configure();
  auto app = RUDApp::defaultApp();
  // The switch is on unless something is stored, so turning it off leaves a stored value that the
  // deletion has to remove.
  app->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
  std::vector<std::string> deleted;
  auto center = foundation::NotificationCenter::defaultCenter();
  auto token = center->addObserver(kRUDAppDeleteNotification, RUDApp::classObject(), nullptr,
                                   [&](const foundation::Notification& n) {
                                     deleted.push_back(n.userInfo[kRUDAppNameKey].asString());
                                   });
  // Starts empty so that a callback that never ran differs from one that reported failure. The
  // value is read straight after deleteApp(), so the callback has to run before that call returns.
  std::optional<bool> outcome;
  app->deleteApp([&](bool ok) { outcome = ok; });
  EXPECT_EQ(outcome, true);
  EXPECT_EQ(deleted, std::vector<std::string>{"__RUDAPP_DEFAULT"});
  EXPECT_FALSE(RUDApp::isDefaultAppConfigured());
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());  // the stored NO went with it
  // The shared pointer keeps the object usable after its app is deleted. A second deletion finds
  // nothing to delete and reports false, which also replaces the earlier true and so proves the
  // callback ran again.
  app->deleteApp([&](bool ok) { outcome = ok; });
  EXPECT_EQ(outcome, false);
  center->removeObserver(token);
}

TEST_F(RUDAppTest, TheDataCollectionSwitchIgnoresStoredValuesThatAreNotNumbers) {
  RUDApp::configure();
  auto app = RUDApp::defaultApp();
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
  // The key is a fixed prefix followed by the app's name. The stored value is text, and if it were
  // read as a boolean it could turn the switch off; the check after it expects the switch to stay
  // on.
  foundation::UserDefaults::standard()->setObject(Value("NO"),
                                                  "/revavi/vevivide/global_data_collection_enabled:__RUDAPP_DEFAULT");
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());

  std::vector<Value> posted;
  auto center = foundation::NotificationCenter::defaultCenter();
  auto token = center->addObserver(kRUDAnalyticsConfigurationSetEnabledNotification, nullptr, nullptr,
                                   [&](const foundation::Notification& n) {
                                     // The notification's name serves as the key of its value in
                                     // userInfo as well.
                                     posted.push_back(n.userInfo[kRUDAnalyticsConfigurationSetEnabledNotification]);
                                   });
  RUDAnalyticsConfiguration::sharedInstance().setAnalyticsCollectionEnabled(false);
  center->removeObserver(token);
  // Off is stored as the integer 2, not as a zero or a false, while the posted value is a plain
  // boolean.
  EXPECT_EQ(foundation::UserDefaults::standard()->integerForKey(kRUDMeasurementEnabledStateKey), 2);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(posted[0].asBool());
}

TEST_F(RUDAppTest, LibrariesJoinTheUserAgentOnlyWithCleanNamesAndVersions) {
  RUDApp::registerLibrary("fixture-lib", "1.2.3-beta");
  EXPECT_NE(RUDApp::vevivideUserAgent().find("fixture-lib/1.2.3-beta"), std::string::npos);
  // The space in the version is what disqualifies this entry. It is dropped without raising, so
  // only the user agent shows the refusal.
  RUDApp::registerLibrary("spaced-lib", "1 2");
  EXPECT_EQ(RUDApp::vevivideUserAgent().find("spaced-lib"), std::string::npos);

  // A library without its two pointers is refused with std::invalid_argument, not with the
  // RUDException that misuse at configuration raises.
  RUDLibrary noComponents{"NotALibrary", nullptr, nullptr};
  EXPECT_THROW(RUDApp::registerInternalLibrary(noComponents, "x"), std::invalid_argument);
  // Resetting the apps clears the registered libraries too, so the entry accepted above disappears
  // from the user agent.
  RUDApp::resetApps();
  EXPECT_EQ(RUDApp::vevivideUserAgent().find("fixture-lib"), std::string::npos);
}

TEST(RUDAppAssociationRegistrationTest, OneObjectPerHostAndKeyAndNoReentry) {
  runtime::RuntimeObject host(runtime::rootClass());
  int made = 0;
  // Counts its calls, so a count of 1 after two requests shows that the second was answered from
  // the host without making anything.
  auto make = [&] {
    ++made;
    return std::make_shared<int>(made);
  };
  auto first = RUDAppAssociationRegistration::registeredObjectWithHost<int>(host, "a", make);
  EXPECT_EQ(RUDAppAssociationRegistration::registeredObjectWithHost<int>(host, "a", make), first);
  EXPECT_EQ(made, 1);

  std::shared_ptr<int> inner;
  // A factory may ask the same host for another object as long as the key differs, here "other"
  // while "outer" is still being made.
  RUDAppAssociationRegistration::registeredObjectWithHost<int>(host, "outer", [&] {
    inner = RUDAppAssociationRegistration::registeredObjectWithHost<int>(host, "other", make);
    return std::make_shared<int>(0);
  });
  EXPECT_NE(inner, nullptr);
  // The factory asks for the key it is itself making. That raises instead of recursing without
  // end, and the exception passes out through the outer call.
  EXPECT_THROW(RUDAppAssociationRegistration::registeredObjectWithHost<int>(
                   host, "loop",
                   [&] { return RUDAppAssociationRegistration::registeredObjectWithHost<int>(host, "loop", make); }),
               RUDException);
}

TEST(RUDLoggerTest, DebugModePersistsUntilALaunchTurnsItOff) {
  auto defaults = foundation::UserDefaults::standard();
  struct Launch {
    std::vector<std::string> arguments;
    bool debug;
  };
  // The rows are successive launches sharing one store, so their order matters. The third has no
  // switch and is still in debug mode because the second stored it; in the fourth both switches
  // are given and the disabling one wins; the fifth shows that the mode stays off. The first row
  // needs a store without the key.
  const Launch launches[] = {
      {{"tessera"}, false},
      {{"tessera", "-RUDDebugEnabled"}, true},
      {{"tessera"}, true},
      {{"tessera", "-RUDDebugEnabled", "-RUDDebugDisabled"}, false},
      {{"tessera"}, false},
  };
  for (const Launch& launch : launches) {
    EXPECT_EQ(RUDLoggerApplyDebugSwitches(launch.arguments, *defaults), launch.debug);
    // Off is kept as the absence of the key, so the key must be there exactly when debug mode is
    // on.
    EXPECT_EQ(defaults->objectForKey(kRUDPersistedDebugModeKey).isNull(), !launch.debug);
  }
}

TEST(RUDHeartbeatInfoTest, CodesFollowTheLibraryAndGlobalDays) {
  // Time moves only by the advances below. At 0 both the library's day and the global day are due,
  // giving the combined code; at 60 neither is. At 120 the second tag has its own first heartbeat,
  // but the global one is already spent, giving the SDK code.
  base::ManualClockScope clock;
  EXPECT_EQ(RUDHeartbeatInfo::heartbeatCodeForTag("rud-rc"), RUDHeartbeatInfoCodeCombined);
  clock.advance(60);
  EXPECT_EQ(RUDHeartbeatInfo::heartbeatCodeForTag("rud-rc"), RUDHeartbeatInfoCodeNone);
  clock.advance(60);
  EXPECT_EQ(RUDHeartbeatInfo::heartbeatCodeForTag("rud-abt"), RUDHeartbeatInfoCodeSDK);
  // Brings the clock to 86399 seconds, counted from the first heartbeat.
  clock.advance(86400 - 120 - 1);
  EXPECT_EQ(RUDHeartbeatInfo::heartbeatCodeForTag("rud-rc"), RUDHeartbeatInfoCodeNone) << "a second short of a day";
  clock.advance(1);
  // Exactly 86400 seconds is enough. It also shows that the requests answered with none at 60 and
  // 86399 did not restart the day, nor did the other tag's heartbeat at 120 restart the global
  // one.
  EXPECT_EQ(RUDHeartbeatInfo::heartbeatCodeForTag("rud-rc"), RUDHeartbeatInfoCodeCombined);
  clock.advance(60);
  // At 86460 this tag's last heartbeat, at 120, is 86340 seconds old, and the global one went out
  // a minute ago, so neither is due.
  EXPECT_EQ(RUDHeartbeatInfo::heartbeatCodeForTag("rud-abt"), RUDHeartbeatInfoCodeNone);
}

TEST(RUDVevivideUserAgentTest, EntriesAreSortedWithoutCaseAndTheEnvironmentWins) {
  RUDVevivideUserAgent agent;
  // The agent supplies its own value for this key, so the 9.9 set here must not show up.
  agent.setValue(std::string("9.9"), "swift");
  agent.setValue(std::string("1.0"), "Zeta");
  agent.setValue(std::string("1.0"), "alpha");
  const std::string first = agent.vevivideUserAgent();
  EXPECT_EQ(first.find("swift/9.9"), std::string::npos);
  EXPECT_NE(first.find("swift/false"), std::string::npos);
  EXPECT_EQ(first.find("xcode/"), std::string::npos);  // no Xcode build in our Info.plist
  EXPECT_LT(first.find("alpha/1.0"), first.find("appstore/"));
  // This pair tells the two orders apart: by byte value a capital Z sorts before a small o, and
  // only without regard to case does Zeta come last.
  EXPECT_LT(first.find("os-version/"), first.find("Zeta/1.0"));
  // Set after the string has been built once, so a result remembered from the first call would
  // lack it.
  agent.setValue(std::string("2"), "beta");
  EXPECT_NE(agent.vevivideUserAgent().find("beta/2"), std::string::npos);
}

TEST(RUDConfigurationClassTest, KnownByNameBeforeMain) {
  // The measurement engine's monitor asks for it by name.
  EXPECT_NE(runtime::lookUpClass("RUDConfiguration"), nullptr);
}

}  // namespace
}  // namespace tessera
