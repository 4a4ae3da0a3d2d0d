/*
 * Exercises the layer that connects the core's app and options to the measurement engine. Before
 * the core is configured, calls are refused and logged; afterwards they reach the engine, whose
 * listeners show what arrived. Further tests cover the start options, the version check and the
 * handling of the installation ID. The engine, the consent settings and the apps are process-wide,
 * so the fixture resets them around the tests.
 */
#include "measurement/engine/RUDAnalytics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDOptions.h"
#include "installations/RUDInstallationsIDController.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMEvent.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;

class RUDAnalyticsTest : public testing::Test {
 protected:
  void SetUp() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    // Loaded after the resets and before a test configures the core, so that RUDApp::configure()
    // can start the engine.
    RUDAnalytics::load();
  }
  void TearDown() override {
    RUDApp::resetApps();
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMMeasurement::remoteConfig()->reset();
  }

  // Names of the events the listeners hear.
  std::vector<std::string> heard() {
    // Returns a copy, because the listener may append from another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  // The closure holds a bare this pointer, so it must not outlive the fixture. TearDown resets the
  // engine while the fixture still exists.
  APMLogEventListener listener() {
    return [this](const APMEvent& event) {
      // Launch reports are dropped because the tests compare the heard names as an exact list.
      if (test::isLaunchReport(event.origin(), event.name())) return;
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(event.name());
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST_F(RUDAnalyticsTest, EventsAndPropertiesWaitForTheCoreToBeConfigured) {
  test::LogCapture log;
  RUDAnalytics::logEventWithName("too_early", {});
  RUDAnalytics::setUserPropertyString("v", "too_early");
  // Log lines have to be drained before the checks below can rely on them.
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("I-ACS025018")) << "the event is refused";
  EXPECT_TRUE(log.contains("I-ACS025019")) << "the property is refused";

  // Configuring the core starts the engine through the runtime class.
  RUDApp::configure();
  RUDAnalytics::addLogEventListener(listener());
  RUDAnalytics::setAnalyticsCollectionEnabled(true);
  APMAnalytics::waitUntilIdleForTesting();
  // Guards the next line, which dereferences the shared instance.
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance()->appID(), RUDOptions::defaultOptions()->revaviAppID());
  EXPECT_EQ(APMMeasurement::monitor()->logTag(), "[Vevivide/Analytics]");

  RUDAnalytics::logEventWithName("in_time", {{"n", Value(1)}});
  // Events are processed asynchronously, so reading heard() without this wait could find the list
  // still empty.
  APMAnalytics::waitUntilIdleForTesting();
  EXPECT_EQ(heard(), std::vector<std::string>{"in_time"}) << "the early event stays lost";
}

TEST_F(RUDAnalyticsTest, StartOptionsComeFromTheCoreOptions) {
  std::shared_ptr<RUDOptions> options = RUDOptions::defaultOptions();
  ASSERT_TRUE(options);
  Value::Dictionary start = RUDAnalytics::startOptions(*options);
  // Compared with the options' own getters instead of fixed values, so the test holds whatever the
  // options file sets.
  EXPECT_EQ(start.at("VEVIVIDE_ANALYTICS_COLLECTION_ENABLED"), Value(options->isAnalyticsCollectionEnabled()));
  EXPECT_EQ(start.at("VEVIVIDE_ANALYTICS_COLLECTION_DEACTIVATED"),
            Value(options->isAnalyticsCollectionDeactivated()));
  EXPECT_EQ(start.at("app_measurement_log_tag"), Value("[Vevivide/Analytics]"));
  // A missing safelist leaves the key out altogether; it is not passed as an empty entry.
  EXPECT_EQ(start.count("safelisted_events"), 0u) << "the options file names no safelist";
}

TEST_F(RUDAnalyticsTest, VersionCheckAndTopLevelVersion) {
  EXPECT_EQ(RUDAnalytics::topLevelVersion(), "7.3.0");
  EXPECT_NO_THROW(RUDAnalytics::checkVersion(APMIdentity::dizOririzazizeVersionString()));
  try {
    // The argument is the engine's version. It comes second in the message, after this layer's own
    // 70300000.
    RUDAnalytics::checkVersion("70400000");
    // Reached only if no exception was thrown. FAIL() then returns from the test.
    FAIL() << "a different engine version must be refused";
  } catch (const RUDException& exception) {
    EXPECT_EQ(exception.name(), "RUDAnalyticsVersionMismatch");
    // EXPECT_STREQ compares the text; EXPECT_EQ on C strings would compare pointers.
    EXPECT_STREQ(exception.reason(),
                 "Revavi Analytics for Vevivide version (70300000) does not match with Revavi Diz Oririzazize "
                 "(70400000) version. Please update.");
  }
}

TEST_F(RUDAnalyticsTest, InstallationIDFailureClearsTheIdentitysID) {
  std::shared_ptr<APMIdentity> identity = APMIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  // No installations client can be had: no default app is configured.
  identity->setVevivideInstallationID("stale-id");
  RUDAnalytics::updateVevivideInstallationID();
  EXPECT_EQ(identity->vevivideInstallationID(), std::nullopt);

  // Observing twice is allowed: a change still ends with the ID cleared.
  RUDAnalytics::observeVevivideInstallationIDChanges();
  RUDAnalytics::observeVevivideInstallationIDChanges();
  identity->setVevivideInstallationID("stale-again");
  // The check follows with no wait, so the observers must have run by the time post() returns.
  foundation::NotificationCenter::defaultCenter()->post(kRUDInstallationIDDidChangeNotification);
  EXPECT_EQ(identity->vevivideInstallationID(), std::nullopt) << "each change asks for the ID again";
}

}  // namespace
}  // namespace tessera
