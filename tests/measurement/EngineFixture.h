// A started measurement engine for tests that go through it end to end: the
// engine started on a fresh home, blocks run on its worker queue, and what it
// stored read back (raw events oldest first, the engine's own launch reports
// left out; user properties, conditional property rows).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/store/APMConditionalUserProperty.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMRawEventData.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera::test {

struct StoredEvent {
  std::string origin;
  std::string name;
  double timestamp;
  foundation::Value::Dictionary parameters;
};

class EngineFixture : public testing::Test {
 protected:
  static constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";

  void SetUp() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
  }
  void TearDown() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMMeasurement::remoteConfig()->reset();
  }

  static void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(APMMeasurement::sharedInstance());
    onWorker([] {});
    ASSERT_TRUE(APMMeasurement::sharedInstance()->database()) << "the components started";
  }
  static void onWorker(const std::function<void()>& block) {
    APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
  }
  static std::shared_ptr<APMDatabase> database() { return APMMeasurement::sharedInstance()->database(); }

  // Everything logged so far has passed intake: the analytics queue has
  // handed its events on and the worker queue has run them.
  static void settle() {
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
  }

  static std::vector<StoredEvent> storedEvents() {
    settle();
    std::vector<StoredEvent> events;
    onWorker([&] {
      foundation::Error error;
      auto rows = database()->sqliteStore(&error)->recordsForQuery("SELECT rowid, * FROM raw_events ORDER BY rowid",
                                                                   {}, &error);
      ASSERT_TRUE(rows) << error.description();
      for (const auto& row : *rows) {
        auto data = APMDatabase::rawEventDataFromDictionary(row, &error);
        ASSERT_TRUE(data) << error.description();
        if (isLaunchReport(data->rawEvent().origin(), data->rawEvent().name())) continue;
        foundation::Value::Dictionary parameters;
        for (const auto& [name, value] : data->rawEvent().parameters()) parameters.emplace(name, value.object());
        events.push_back({data->rawEvent().origin(), data->rawEvent().name(), data->rawEvent().timestamp(),
                          std::move(parameters)});
      }
    });
    return events;
  }
  static std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& event : storedEvents()) names.push_back(event.name);
    return names;
  }

  // The stored user properties by name: value and last-set time.
  static std::map<std::string, std::pair<foundation::Value, double>> userProperties() {
    settle();
    std::map<std::string, std::pair<foundation::Value, double>> properties;
    onWorker([&] {
      foundation::Error error;
      auto attributes = database()->userAttributesIncludingInternal(true, &error);
      ASSERT_TRUE(attributes) << error.description();
      for (const auto& attribute : *attributes)
        properties[attribute.name()] = {attribute.value().object(), attribute.lastSetTimestamp()};
    });
    return properties;
  }

  // The stored conditional property of a name, if any.
  static std::optional<APMConditionalUserProperty> storedProperty(const std::string& name) {
    settle();
    std::optional<APMConditionalUserProperty> property;
    onWorker([&] {
      foundation::Error error;
      property = database()->conditionalUserPropertyWithName(name, &error);
      EXPECT_FALSE(error.isSet()) << error.description();
    });
    return property;
  }
};

}  // namespace tessera::test
