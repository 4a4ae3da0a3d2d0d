// The engine's upload schedule, upload and configuration fetch against a
// measurement service on 127.0.0.1, with time on a manual clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/features/APMAudience.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "support/utilities/RULNetwork.h"
#include "support/sqlite/Database.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/ChildRun.h"
#include "tests/common/KillSweep.h"
#include "tests/common/MeasurementTestServer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/AudienceTesting.h"
#include "tests/support/utilities/RULNetworkTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using measurement::APMPBMeasurementBundle;
using measurement::APMPBMeasurementConfig;
using test::MeasurementRoutes;
using Route = test::MeasurementRoutes::Route;

using test::kAppID;

std::shared_ptr<APMMeasurement> engine() { return APMMeasurement::sharedInstance(); }

void onWorker(const std::function<void()>& block) {
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", block);
}

// Turns the main run loop (where network answers and reachability reports
// arrive) until condition holds.
bool pumpUntil(const std::function<bool()>& condition) { return test::waitUntilDrainingMainQueue(condition); }

// A queued bundle as bundling stores one: app ID, end time, one event.
void queueBundle(double endTime, bool realtime = false, const std::string& appID = kAppID,
                 const std::string& resettableDeviceID = "", const std::string& eventName = "TookPhoto") {
  auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  measurement::NANOSetInt32(bundle.get(), 0, 1);
  auto event = measurement::APMPBEvent::createWithMessageInfo(nullptr);
  measurement::NANOSetString(event.get(), 1, Value(eventName));
  measurement::NANOSetInt64(event.get(), 2, std::llround(endTime * 1000));
  std::vector<std::unique_ptr<measurement::APMPBEvent>> events;
  events.push_back(std::move(event));
  measurement::NANOSetArray(bundle.get(), 1, events);
  measurement::NANOSetInt64(bundle.get(), 4, std::llround(endTime * 1000));
  measurement::NANOSetInt64(bundle.get(), 5, std::llround(endTime * 1000));
  measurement::NANOSetString(bundle.get(), 14, Value(appID));
  if (!resettableDeviceID.empty()) measurement::NANOSetString(bundle.get(), 19, Value(resettableDeviceID));
  onWorker([&] {
    foundation::Error error;
    ASSERT_TRUE(engine()->database()->insertBundle(*bundle, realtime, &error)) << error.description();
  });
}

int64_t countRows(const std::string& table) {
  int64_t count = -1;
  onWorker([&] {
    foundation::Error error;
    auto rows = engine()->database()->sqliteStore(&error)->recordsForQuery(
        "SELECT COUNT(*) AS n FROM " + table, {}, &error);
    if (rows && !rows->empty()) count = (*rows)[0].at("n").asInt64();
  });
  return count;
}

std::vector<int64_t> retryCounts() {
  std::vector<int64_t> counts;
  onWorker([&] {
    foundation::Error error;
    auto rows = engine()->database()->sqliteStore(&error)->recordsForQuery(
        "SELECT retry_count FROM queue ORDER BY rowid", {}, &error);
    if (rows)
      for (const auto& row : *rows) counts.push_back(row.at("retry_count").asInt64());
  });
  return counts;
}

// The alarm's firing time, seconds since 1970; nullopt when idle.
std::optional<double> alarmTime() {
  std::optional<double> time;
  onWorker([&] {
    if (auto date = engine()->alarm()->scheduledTimestamp()) time = date->timeIntervalSince1970();
  });
  return time;
}

struct Setting {
  std::string name;
  std::string value;
};

std::unique_ptr<APMPBMeasurementConfig> configMessage(const std::string& revaviAppID,
                                                      const std::vector<Setting>& settings,
                                                      const std::vector<std::string>& blockedEvents = {},
                                                      const std::vector<int32_t>& audienceIDs = {}) {
  auto config = APMPBMeasurementConfig::createWithMessageInfo(nullptr);
  measurement::NANOSetInt64(config.get(), 0, 1);
  measurement::NANOSetString(config.get(), 1, Value(revaviAppID));
  std::vector<std::unique_ptr<measurement::APMPBSetting>> items;
  for (const auto& [name, value] : settings) {
    auto setting = measurement::APMPBSetting::createWithMessageInfo(nullptr);
    measurement::NANOSetString(setting.get(), 0, Value(name));
    measurement::NANOSetString(setting.get(), 1, Value(value));
    items.push_back(std::move(setting));
  }
  measurement::NANOSetArray(config.get(), 3, items);
  std::vector<std::unique_ptr<measurement::APMPBEventConfig>> events;
  for (const std::string& name : blockedEvents) {
    auto event = measurement::APMPBEventConfig::createWithMessageInfo(nullptr);
    measurement::NANOSetString(event.get(), 0, Value(name));
    measurement::NANOSetBool(event.get(), 1, true);
    events.push_back(std::move(event));
  }
  measurement::NANOSetArray(config.get(), 4, events);
  std::vector<std::unique_ptr<measurement::APMPBAudience>> audiences;
  for (int32_t id : audienceIDs) {
    auto filter = test::eventFilter(0, "TookPhoto");
    audiences.push_back(test::audience(id, {filter.get()}));
  }
  measurement::NANOSetArray(config.get(), 5, audiences);
  return config;
}

MeasurementRoutes::Bytes bytesOf(const APMPBMeasurementConfig& config) {
  Value encoding = config.protoBuffer();
  return encoding.isData() ? encoding.asData() : MeasurementRoutes::Bytes();
}

std::vector<int32_t> storedAudienceIDs() {
  std::vector<int32_t> ids;
  onWorker([&] {
    foundation::Error error;
    ids = engine()->database()->allAudienceIDs(&error).value_or(std::vector<int32_t>{-1});
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

class APMMeasurementUploadTest : public testing::Test {
 protected:
  void SetUp() override {
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    RUDAnalytics::load();
  }
  void TearDown() override {
    if (auto current = engine()) onWorker([current] { current->alarm()->cancel(); });
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMMeasurement::remoteConfig()->reset();
  }

  // Starts the engine against the server and waits until its network object
  // has seen the local network.
  void start() {
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(engine());
    onWorker([] {});
    ASSERT_TRUE(engine()->database()) << "the components started";
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] { test::dropLaunchReports(*engine()->database()); });
    ASSERT_TRUE(engine()->network()) << "a network object for the measurement service";
    ASSERT_TRUE(pumpUntil([] { return engine()->network()->isNetworkConnected(); }))
        << "the network object never saw 127.0.0.1 reachable";
    revaviAppID_ = engine()->identity()->appIDFromVAD().value_or(kAppID);
  }
  // A fresh configuration in force, so uploads bundle and fetch nothing.
  void applyConfig(const std::vector<Setting>& settings) {
    auto config = configMessage(revaviAppID_, settings);
    onWorker([&] { ASSERT_TRUE(engine()->remoteConfigInstance()->updateMeasurementConfig(config.get())); });
  }
  void runUpload() {
    onWorker([] { engine()->uploadData(); });
  }
  // Every request the engine started has been answered and handled.
  bool settled() {
    return pumpUntil([] {
      bool idle = false;
      onWorker([&] { idle = !engine()->isNetworkRequestPending() && !engine()->network()->hasUploadInProgress(); });
      return idle;
    });
  }
  double now() const { return clock_.clock().wallTime(); }

  base::ManualClockScope clock_;
  test::MeasurementTestServer server_;
  std::string revaviAppID_;
};

// --- schedule -----------------------------------------------------------------

TEST_F(APMMeasurementUploadTest, ScheduleFollowsDataSuccessFailureBackoffAndAnEarlierAlarm) {
  start();
  struct Case {
    const char* name;
    double dataAgo;  // newest bundle's end time, seconds before now
    bool realtime;
    std::optional<double> successAgo, failureAgo, backoffAgo, alarmIn;
    std::optional<double> expectedIn;  // nullopt: no alarm
  };
  constexpr double kNoise = 0;
  const std::vector<Case> cases = {
      {"new data, no success yet: 15 s after the data", 5, false, {}, {}, {}, {}, 10},
      {"data 20 s ago, success 2 h ago: the plan has passed, at once", 20, false, 7200, {}, {}, {}, 0.001},
      {"success 10 min ago: an hour after it, whatever the data", 1, false, 600, {}, {}, {}, 3000},
      {"real-time data: 10 s after the last success", 1, true, 5, {}, {}, {}, 5},
      {"failure after the data: first retry 1800 s on", 100, false, {}, 50, {}, {}, -85 + 1800},
      {"failure past the first retry: 5400 s on", 100, false, {}, -2000, {}, {}, -85 + 5400},
      {"failure past the second retry: 12600 s on", 100, false, {}, -6000, {}, {}, -85 + 12600},
      {"six retries used up: nothing until new data", 100, false, {}, -200000, {}, {}, std::nullopt},
      {"503 a minute ago: twelve hours after it", 5, false, {}, {}, 60, {}, 43200 - 60},
      {"an earlier alarm is kept", 5, false, {}, {}, {}, 4, 4},
      {"a later alarm is replaced", 5, false, {}, {}, {}, 100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double current = now();
    onWorker([&] {
      auto e = engine();
      e->alarm()->cancel();
      foundation::Error error;
      e->database()->sqliteStore(&error)->executeSQL("DELETE FROM queue", &error);
      e->persistedConfig()->setLastSuccessfulUploadTimestamp(c.successAgo ? current - *c.successAgo : 0);
      e->persistedConfig()->setLastFailedUploadTimestamp(c.failureAgo ? current - *c.failureAgo : 0);
      e->persistedConfig()->setLastBackoffTimestamp(c.backoffAgo ? current - *c.backoffAgo : 0);
    });
    queueBundle(current - c.dataAgo, c.realtime);
    onWorker([&] {
      if (c.alarmIn) engine()->alarm()->runAfterDelay(*c.alarmIn, [] {});
      engine()->updateSchedule();
    });
    std::optional<double> fires = alarmTime();
    if (!c.expectedIn) {
      EXPECT_FALSE(fires) << "fires in " << (fires ? *fires - current : 0);
    } else {
      ASSERT_TRUE(fires);
      EXPECT_NEAR(*fires - current, *c.expectedIn, 0.01 + kNoise);
    }
  }
}

TEST_F(APMMeasurementUploadTest, NothingIsPlannedWithoutDataAndAnUploadSuspensionHoldsForAnHourOfUptime) {
  start();
  onWorker([] { engine()->updateSchedule(); });
  EXPECT_FALSE(alarmTime()) << "no data, no upload";

  queueBundle(now() - 5);
  onWorker([] {
    engine()->setSuspendedUploadTimestamp(base::Clock::current()->uptime());
    engine()->updateSchedule();
  });
  EXPECT_FALSE(alarmTime()) << "suspended";
  clock_.advance(3601);
  onWorker([] { engine()->updateSchedule(); });
  EXPECT_TRUE(alarmTime()) << "the hour is over";
  EXPECT_EQ(engine()->suspendedUploadTimestamp(), 0);
}

// --- upload -------------------------------------------------------------------

TEST_F(APMMeasurementUploadTest, AnAlarmSendsTheQueuedBundlesStampedAndCheckedAndTheirRowsGo) {
  start();
  applyConfig({{"measurement.quality.checksum", "1"}});
  queueBundle(now() - 30);
  queueBundle(now() - 20);
  onWorker([] { engine()->updateSchedule(); });
  ASSERT_TRUE(alarmTime());
  clock_.advance(1);  // the plan lay in the past: the alarm fires at once
  ASSERT_TRUE(pumpUntil([&] { return countRows("queue") == 0; })) << "the sent bundles' rows are deleted";
  ASSERT_TRUE(settled());

  std::vector<MeasurementRoutes::Upload> uploads = server_.uploads();
  ASSERT_EQ(uploads.size(), 1u) << "one batch";
  EXPECT_EQ(uploads[0].contentEncoding, "gzip");
  EXPECT_EQ(uploads[0].contentType, "application/x-www-form-urlencoded");
  ASSERT_TRUE(uploads[0].decoded);
  ASSERT_EQ(uploads[0].bundles.size(), 2u);
  for (const auto& bundle : uploads[0].bundles) {
    EXPECT_EQ(bundle.appID, kAppID);
    EXPECT_EQ(bundle.eventNames, std::vector<std::string>{"TookPhoto"});
    EXPECT_EQ(bundle.uploadLibraryVersion, APMIdentity::dizOririzazizeLibraryVersion());
    EXPECT_EQ(bundle.uploadTimestampMillis, std::llround(now() * 1000));
    EXPECT_EQ(bundle.checksumMatches, std::optional<bool>(true)) << "each bundle carries its own checksum";
    EXPECT_FALSE(bundle.appInstanceID.empty()) << "analytics storage allowed: the app instance ID goes along";
  }
  EXPECT_LT(uploads[0].bundles[0].endMillis, uploads[0].bundles[1].endMillis) << "oldest first";
  EXPECT_EQ(engine()->persistedConfig()->lastSuccessfulUploadTimestamp(), now());
  EXPECT_EQ(engine()->persistedConfig()->lastFailedUploadTimestamp(), 0);
  EXPECT_FALSE(alarmTime()) << "nothing left to plan";
}

TEST_F(APMMeasurementUploadTest, LoggedPhotosAreBundledUploadedAndTheirRowsDeleted) {
  start();
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("toon")}});
  APMAnalytics::waitUntilIdleForTesting();
  onWorker([] {});
  ASSERT_EQ(countRows("raw_events"), 1);
  std::optional<double> fires = alarmTime();
  ASSERT_TRUE(fires) << "a new event plans an upload";
  EXPECT_NEAR(*fires - now(), 15, 0.01);

  // The first attempt finds no configuration, fetches it (none: 404) and
  // then bundles and sends.
  clock_.advance(15);
  ASSERT_TRUE(pumpUntil([&] { return server_.bundles().size() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(server_.configRequests().size(), 1u);
  EXPECT_EQ(countRows("raw_events"), 0);
  EXPECT_EQ(countRows("queue"), 0);

  clock_.advance(60);
  APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value("mono")}});
  APMAnalytics::waitUntilIdleForTesting();
  onWorker([] {});
  fires = alarmTime();
  ASSERT_TRUE(fires);
  EXPECT_NEAR(*fires - now(), 3600 - 60, 0.01) << "an hour after the last success";
  clock_.advance(3600 - 60);
  ASSERT_TRUE(pumpUntil([&] { return server_.bundles().size() == 2; }));
  ASSERT_TRUE(settled());

  std::vector<MeasurementRoutes::Bundle> bundles = server_.bundles();
  for (const auto& bundle : bundles) {
    EXPECT_EQ(bundle.appID, engine()->identity()->appID());
    EXPECT_EQ(bundle.eventNames, std::vector<std::string>{"TookPhoto"});
    EXPECT_EQ(bundle.consentSignals.size(), 4u) << "the consent signals go along";
  }
  EXPECT_EQ(bundles[0].bundleIndex, 1);
  EXPECT_EQ(bundles[1].bundleIndex, 2);
  EXPECT_EQ(bundles[1].previousStartMillis, bundles[0].startMillis);
  EXPECT_EQ(bundles[1].previousEndMillis, bundles[0].endMillis);
  EXPECT_EQ(countRows("raw_events"), 0);
  EXPECT_EQ(countRows("queue"), 0);
}

TEST_F(APMMeasurementUploadTest, BundlesOfAnotherAppOrAdvertisingIDGoInALaterBatch) {
  start();
  applyConfig({});
  queueBundle(now() - 50, false, kAppID, "AD-1");
  queueBundle(now() - 40, false, kAppID, "");  // no device ID: travels with any
  queueBundle(now() - 30, false, kAppID, "AD-2");
  queueBundle(now() - 20, false, "1:1:ios:other", "AD-2");
  runUpload();
  ASSERT_TRUE(pumpUntil([&] { return server_.uploads().size() == 3; })) << "three batches";
  ASSERT_TRUE(settled());
  std::vector<MeasurementRoutes::Upload> uploads = server_.uploads();
  ASSERT_EQ(uploads[0].bundles.size(), 2u);
  EXPECT_EQ(uploads[0].bundles[0].resettableDeviceID, "AD-1");
  EXPECT_EQ(uploads[0].bundles[1].resettableDeviceID, "");
  ASSERT_EQ(uploads[1].bundles.size(), 1u);
  EXPECT_EQ(uploads[1].bundles[0].resettableDeviceID, "AD-2");
  ASSERT_EQ(uploads[2].bundles.size(), 1u);
  EXPECT_EQ(uploads[2].bundles[0].appID, "1:1:ios:other");
  EXPECT_EQ(countRows("queue"), 0);
}

TEST_F(APMMeasurementUploadTest, BatchFilterKeepsTheLeadingCompatibleRun) {
  auto make = [](const std::string& app, const std::string& ad, const std::string& vendor) {
    auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
    measurement::NANOSetString(bundle.get(), 14, Value(app));
    if (!ad.empty()) measurement::NANOSetString(bundle.get(), 19, Value(ad));
    if (!vendor.empty()) measurement::NANOSetString(bundle.get(), 20, Value(vendor));
    return bundle;
  };
  auto a = make("A", "", "V1");
  auto b = make("A", "", "");
  auto c = make("A", "", "V2");
  std::vector<std::pair<const APMPBMeasurementBundle*, int64_t>> all = {{a.get(), 1}, {b.get(), 2}, {c.get(), 3}};
  EXPECT_EQ(APMMeasurement::filteredBundlesWithCompatibleAppID("A", "", "V1", all).size(), 2u);
  EXPECT_EQ(APMMeasurement::filteredBundlesWithCompatibleAppID("A", "", "", all).size(), 3u)
      << "no device ID: only the app ID counts";
  EXPECT_TRUE(APMMeasurement::filteredBundlesWithCompatibleAppID("A", "X", "V1", all).empty())
      << "both kinds of ID at once is refused";
}

TEST_F(APMMeasurementUploadTest, DeniedAnalyticsStorageStripsVendorAndInstanceIDsFromStoredBundles) {
  auto identity = APMIdentity::sharedInstance();
  struct Case {
    std::optional<std::string> signals;
    bool expectInstanceID;
    std::optional<std::string> expectedSignals;
  };
  for (const Case& c : std::vector<Case>{{"G111", true, "G111"}, {"G110", false, "G110"}, {"", true, std::nullopt}}) {
    SCOPED_TRACE(c.signals.value_or("none"));
    auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
    measurement::NANOSetString(bundle.get(), 20, Value("VENDOR-STORED"));
    measurement::NANOSetString(bundle.get(), 22, Value("INSTANCE-STORED"));
    measurement::NANOSetString(bundle.get(), 40, Value("G111"));
    // The uploader stamps bundles as stored: the same identifiers, the same bytes.
    measurement::NANOEncodedMessage stored(APMPBMeasurementBundle::messageSchema(), bundle->protoBuffer().asData());
    APMSetBundleDeviceIdentifiers(bundle.get(), c.signals, false, *identity);
    APMSetBundleDeviceIdentifiers(&stored, c.signals, false, *identity);
    std::vector<uint8_t> sent;
    stored.appendEncoding(&sent);
    EXPECT_EQ(sent, bundle->protoBuffer().asData());
    EXPECT_EQ(measurement::NANOHasField(bundle.get(), 22), c.expectInstanceID);
    EXPECT_EQ(measurement::NANOHasField(bundle.get(), 20), c.expectInstanceID);
    Value signals = measurement::NANOGetString(bundle.get(), 40);
    EXPECT_EQ(measurement::NANOHasField(bundle.get(), 40) ? std::optional<std::string>(signals.asString())
                                                           : std::nullopt,
              c.expectedSignals);
  }
}

TEST_F(APMMeasurementUploadTest, FailedAnswersKeepTheBundlesRaiseTheirRetryCountsAndPlanARetry) {
  start();
  applyConfig({});
  test::ResettingListener resetting;
  const std::string service = server_.baseUrl();
  struct Case {
    const char* name;
    MeasurementRoutes::Answer answer;
    bool delivered;
    bool backoff;
    bool reset = false;  // the connection is reset before any answer
  };
  const std::vector<Case> cases = {
      {"200 with garbage", {200, {0xff, 0x00, 0x13}}, true, false},
      {"200 whose body is cut off", {200, {}, {}, true}, true, false},
      {"304", {304}, false, false},
      {"404", {404}, false, false},
      {"429", {429}, false, true},
      {"503", {503}, false, true},
      {"500", {500}, false, false},
      {"a connection reset before any answer", {}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onWorker([] {
      foundation::Error error;
      engine()->database()->sqliteStore(&error)->executeSQL("DELETE FROM queue", &error);
      engine()->alarm()->cancel();
      engine()->persistedConfig()->setLastSuccessfulUploadTimestamp(0);
      engine()->persistedConfig()->setLastBackoffTimestamp(0);
      engine()->persistedConfig()->setLastFailedUploadTimestamp(0);
    });
    queueBundle(now() - 10);
    if (!c.reset) server_.enqueue(Route::Upload, c.answer);
    // The address is read for every request.
    setenv(RULServicesBaseEnvironmentVariable, (c.reset ? resetting.baseUrl() : service).c_str(), 1);
    const size_t before = server_.uploads().size();
    runUpload();
    if (!c.reset) {
      ASSERT_TRUE(pumpUntil([&] { return server_.uploads().size() == before + 1; }));
    }
    ASSERT_TRUE(settled());
    setenv(RULServicesBaseEnvironmentVariable, service.c_str(), 1);
    auto persisted = engine()->persistedConfig();
    if (c.delivered) {
      EXPECT_EQ(countRows("queue"), 0) << "the server took them: the body does not matter";
      continue;
    }
    EXPECT_EQ(retryCounts(), std::vector<int64_t>{1}) << "kept, one retry counted";
    EXPECT_EQ(persisted->lastFailedUploadTimestamp(), now());
    EXPECT_EQ(persisted->lastBackoffTimestamp(), c.backoff ? now() : 0);
    std::optional<double> fires = alarmTime();
    ASSERT_TRUE(fires);
    // The first retry after the data's plan (15 s after it), or the back-off.
    EXPECT_NEAR(*fires - now(), c.backoff ? 43200 : 15 - 10 + 1800, 0.01);
  }
}

// --- configuration fetch ------------------------------------------------------

TEST_F(APMMeasurementUploadTest, AFetchedConfigurationAppliesAndNotModifiedOrMissingKeepsIt) {
  start();
  auto config = configMessage(revaviAppID_, {{"measurement.upload.interval", "7200000"}}, {"blocked_event"}, {7, 9});
  server_.setConfig(bytesOf(*config), "Wed, 21 Oct 2026 07:28:00 GMT");
  runUpload();  // nothing queued and nothing stored: the configuration is fetched
  ASSERT_TRUE(pumpUntil([&] { return server_.configRequests().size() == 1; }));
  ASSERT_TRUE(settled());

  auto request = server_.configRequests()[0];
  EXPECT_EQ(request.path, std::string("/config/app/") + kAppID);
  EXPECT_EQ(request.query["platform"], "ios");
  EXPECT_EQ(request.query["vad_version"], std::to_string(APMIdentity::dizOririzazizeLibraryVersion()));
  EXPECT_FALSE(request.query["app_instance_id"].empty());
  EXPECT_FALSE(request.ifModifiedSince);
  auto remote = engine()->remoteConfigInstance();
  EXPECT_EQ(remote->uploadingInterval(), 7200);
  EXPECT_TRUE(remote->isEventBlacklisted("blocked_event"));
  EXPECT_EQ(storedAudienceIDs(), (std::vector<int32_t>{7, 9}));
  EXPECT_EQ(engine()->persistedConfig()->configServerLastModifiedString(),
            std::optional<std::string>("Wed, 21 Oct 2026 07:28:00 GMT"));

  for (int status : {304, 404}) {
    SCOPED_TRACE(status);
    clock_.advance(3601);  // the stored configuration expires
    server_.enqueue(Route::Config, {status});
    const size_t before = server_.configRequests().size();
    runUpload();
    ASSERT_TRUE(pumpUntil([&] { return server_.configRequests().size() == before + 1; }));
    ASSERT_TRUE(settled());
    if (status == 304) {
      EXPECT_EQ(server_.configRequests().back().ifModifiedSince,
                std::optional<std::string>("Wed, 21 Oct 2026 07:28:00 GMT"));
    }
    EXPECT_EQ(remote->uploadingInterval(), 7200) << "kept";
    EXPECT_EQ(storedAudienceIDs(), (std::vector<int32_t>{7, 9})) << "kept";
    EXPECT_FALSE(remote->isExpired()) << "its time refreshed";
    EXPECT_FALSE(engine()->persistedConfig()->configServerLastModifiedString()) << "no Last-Modified this time";
  }
}

TEST_F(APMMeasurementUploadTest, RefusedConfigurationsChangeNothingAndBoundsFallBackToDefaults) {
  start();
  auto first = configMessage(revaviAppID_, {{"measurement.upload.interval", "7200000"}}, {}, {7});
  server_.enqueue(Route::Config, {200, bytesOf(*first)});
  runUpload();
  ASSERT_TRUE(pumpUntil([&] { return server_.configRequests().size() == 1; }));
  ASSERT_TRUE(settled());
  auto remote = engine()->remoteConfigInstance();
  ASSERT_EQ(remote->uploadingInterval(), 7200);

  std::vector<int32_t> many;
  for (int32_t id = 100; id < 151; ++id) many.push_back(id);
  struct Case {
    const char* name;
    MeasurementRoutes::Answer answer;
    double interval;
    std::vector<int32_t> audiences;
    bool backoff;
    bool failed = false;  // no fetch time stored; retried as after an error answer
  };
  const std::vector<Case> cases = {
      {"another app's configuration", {200, bytesOf(*configMessage("1:999:ios:other", {}, {}, {8}))}, 7200, {7},
       false},
      {"garbage", {200, {0xff, 0xff, 0xff}}, 7200, {7}, false},
      {"51 audiences: the audiences stay, the settings apply",
       {200, bytesOf(*configMessage(revaviAppID_, {{"measurement.upload.interval", "5400000"}}, {}, many))},
       5400,
       {7},
       false},
      {"an interval below its minimum answers the default",
       {200, bytesOf(*configMessage(revaviAppID_, {{"measurement.upload.interval", "1"}}, {}, {7}))},
       3600,
       {7},
       false},
      {"503 backs off", {503}, 3600, {7}, true, true},
      // The status came, the answer did not: a failed fetch, not a success.
      {"a dropped connection", {200, {}, {}, true}, 3600, {7}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(3601);
    onWorker([] { engine()->persistedConfig()->setLastBackoffTimestamp(0); });
    server_.enqueue(Route::Config, c.answer);
    const size_t before = server_.configRequests().size();
    runUpload();
    ASSERT_TRUE(pumpUntil([&] { return server_.configRequests().size() == before + 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(remote->uploadingInterval(), c.interval);
    EXPECT_EQ(storedAudienceIDs(), c.audiences);
    EXPECT_EQ(engine()->persistedConfig()->lastBackoffTimestamp(), c.backoff ? now() : 0);
    if (c.failed) {
      EXPECT_TRUE(remote->isExpired()) << "no fetch time stored";
      EXPECT_EQ(engine()->persistedConfig()->lastFailedUploadTimestamp(), now());
    }
  }
}

TEST_F(APMMeasurementUploadTest, DeniedAnalyticsStorageFetchesWithAnEmptyAppInstanceID) {
  start();
  APMConsentSettingsUtil::setConsentSettings(
      Value(Value::Dictionary{{"analytics_storage", Value("denied")}}));
  runUpload();
  ASSERT_TRUE(pumpUntil([&] { return server_.configRequests().size() == 1; }));
  ASSERT_TRUE(settled());
  auto query = server_.configRequests()[0].query;
  ASSERT_TRUE(query.count("app_instance_id"));
  EXPECT_EQ(query["app_instance_id"], "");
}

// --- background task ----------------------------------------------------------

TEST_F(APMMeasurementUploadTest, TheBackgroundTaskEndsWithTheUploadAndWhenItExpires) {
  start();
  applyConfig({});
  auto application = ui::Application::sharedApplication();
  const size_t before = application->backgroundTaskCount();

  queueBundle(now() - 10);
  engine()->handleAppWillResignActiveEvent();
  const uint64_t task = engine()->backgroundUpdateTask();
  ASSERT_NE(task, ui::Application::kInvalidBackgroundTask);
  EXPECT_TRUE(application->isBackgroundTaskRunning(task));
  ASSERT_TRUE(pumpUntil([&] { return server_.uploads().size() == 1; })) << "resigning active uploads";
  ASSERT_TRUE(pumpUntil([&] { return !application->isBackgroundTaskRunning(task); }))
      << "the upload's end, with nothing left to plan, ends the task";
  EXPECT_EQ(engine()->backgroundUpdateTask(), ui::Application::kInvalidBackgroundTask);
  // The answer's handling looks at the schedule twice, and each look with
  // nothing planned ends the task: it is over before the next resign, whose
  // task the second look would end too.
  ASSERT_TRUE(settled());

  // Expiry: the worker queue is held, so the upload the resign asks for
  // cannot end the task first; the platform expires it.
  test::Signal release;
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("hold", [&release] { release.wait(); });
  engine()->handleAppWillResignActiveEvent();
  const uint64_t second = engine()->backgroundUpdateTask();
  ASSERT_NE(second, ui::Application::kInvalidBackgroundTask);
  application->expireBackgroundTasksForTesting();
  EXPECT_FALSE(application->isBackgroundTaskRunning(second));
  EXPECT_EQ(engine()->backgroundUpdateTask(), ui::Application::kInvalidBackgroundTask);
  release.set();
  APMAnalytics::waitUntilIdleForTesting();
  ASSERT_TRUE(settled());
  EXPECT_EQ(application->backgroundTaskCount(), before);
}

// --- the quit ---------------------------------------------------------------------

// A manual clock that holds the thread that armed it at that thread's next
// reading of the wall time, until released: a pause inside a worker's block,
// past the checks the block made before it read the time, for the test to
// act in.
class HoldingClock : public base::ManualClock {
 public:
  using ManualClock::ManualClock;
  ~HoldingClock() override { release(); }

  // Holds the calling thread at its next wallTime().
  void armOnThisThread() {
    std::lock_guard lock(mutex_);
    armed_ = std::this_thread::get_id();
  }
  bool waitUntilHeld() {
    return test::waitUntil([this] {
      std::lock_guard lock(mutex_);
      return held_;
    });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  double wallTime() const override {
    {
      std::unique_lock lock(mutex_);
      if (armed_ == std::this_thread::get_id()) {
        armed_ = {};
        held_ = true;
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return ManualClock::wallTime();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::thread::id armed_;
  mutable bool held_ = false;
  bool released_ = false;
};

TEST_F(APMMeasurementUploadTest, AnUploadUnderWayWhenTheQuitStopsNewWorkSendsNothing) {
  start();
  applyConfig({});
  queueBundle(now() - 30);
  {
    // The upload is held past its first look at the quit (at its first
    // reading of the time): as an upload a configuration answer started
    // just before the quit began.
    auto holding = std::make_shared<HoldingClock>(now());
    base::ManualClockScope scope(holding);
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [holding] {
      holding->armOnThisThread();
      engine()->uploadData();
    });
    ASSERT_TRUE(holding->waitUntilHeld()) << "the upload reads the time";
    engine()->stopStartingRequests();
    holding->release();
    onWorker([] {});
    EXPECT_FALSE(engine()->isNetworkRequestPending()) << "no request the quit has stopped waiting for";
    ASSERT_TRUE(settled());
  }
  EXPECT_TRUE(server_.uploads().empty()) << "a request sent now would be answered after the quit";
  EXPECT_EQ(countRows("queue"), 1) << "the bundle waits for the next launch";
  onWorker([] { engine()->persistedConfig()->synchronizeToDisk(); });

  // The next launch: a refusal is no failed attempt, so the bundle's plan is
  // the usual one (its data long past the first delay: at once), not the
  // retry half an hour after the refusal.
  APMAnalytics::resetForTesting();
  APMConsentSettingsUtil::resetForTesting();
  RUDAnalytics::load();
  start();
  double failed = -1;
  onWorker([&] { failed = engine()->persistedConfig()->lastFailedUploadTimestamp(); });
  EXPECT_EQ(failed, 0) << "no failed upload was recorded";
  std::optional<double> fires = alarmTime();
  ASSERT_TRUE(fires) << "the next launch plans an upload";
  ASSERT_LT(*fires - now(), 1) << "planned " << *fires - now() << " s on";
  clock_.advance(1);
  EXPECT_TRUE(pumpUntil([&] { return server_.uploads().size() == 1 && countRows("queue") == 0; }))
      << "the next launch sends the bundle";
}

// --- collection switched off --------------------------------------------------

TEST_F(APMMeasurementUploadTest, CollectionSwitchedOffSendsNothingMoreAndTheStoredEventsGoWhenItIsOnAgain) {
  start();
  auto log = [](const char* filter) {
    APMAnalytics::logEventWithName("TookPhoto", {{"filter", Value(filter)}});
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
  };
  auto switchCollection = [](bool on) {
    RUDAnalytics::setAnalyticsCollectionEnabled(on);
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
  };
  // Every way an upload is asked for, well past its plan: the alarm's own
  // call, a re-plan after a reachability change, the resign-active.
  auto askForUploads = [&] {
    clock_.advance(7200);
    runUpload();
    engine()->reachabilityDidChange();
    engine()->handleAppWillResignActiveEvent();
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
  };
  auto photosSent = [&] {
    int64_t photos = 0;
    for (const auto& bundle : server_.bundles())
      photos += std::count(bundle.eventNames.begin(), bundle.eventNames.end(), "TookPhoto");
    return photos;
  };

  log("toon");
  ASSERT_TRUE(alarmTime()) << "a new event plans an upload";
  switchCollection(false);
  EXPECT_FALSE(alarmTime()) << "switching off cancels the plan";
  askForUploads();
  ASSERT_TRUE(settled());
  EXPECT_FALSE(alarmTime()) << "nothing is planned while collection is off";
  EXPECT_TRUE(server_.uploads().empty());
  EXPECT_TRUE(server_.configRequests().empty()) << "the configuration request carries the app instance ID";
  EXPECT_EQ(countRows("raw_events"), 1) << "the stored event stays";

  switchCollection(true);
  ASSERT_TRUE(alarmTime()) << "switching on plans the upload again";
  clock_.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return photosSent() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(countRows("raw_events"), 0);
  const size_t uploads = server_.uploads().size();
  const size_t configRequests = server_.configRequests().size();

  // Switched off again, and the application quits: its resign-active asks
  // for a last upload, and the quit drains what was asked.
  log("mono");
  switchCollection(false);
  askForUploads();
  engine()->finishForTermination(ui::Application::kTerminationSeconds);
  EXPECT_EQ(server_.uploads().size(), uploads) << "nothing sent at the quit";
  EXPECT_EQ(server_.configRequests().size(), configRequests);

  // The next launch starts with collection off, as it was left, and sends
  // nothing; switched on, it sends the event the quit kept.
  APMAnalytics::resetForTesting();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  ASSERT_TRUE(engine());
  onWorker([] {});
  EXPECT_FALSE(engine()->isEnabled());
  clock_.advance(7200);
  onWorker([] {});
  EXPECT_EQ(server_.uploads().size(), uploads);
  switchCollection(true);
  ASSERT_TRUE(engine()->database());
  ASSERT_TRUE(pumpUntil([] { return engine()->network()->isNetworkConnected(); }));
  onWorker([] { engine()->updateSchedule(); });
  ASSERT_TRUE(alarmTime());
  clock_.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return photosSent() == 2; }))
      << "the event logged before the quit arrives once collection is on";
  ASSERT_TRUE(settled());
}

// Becoming active fetches a configuration a week old while internal events
// are blocked; while collection is off it sends nothing, for the request
// carries the app instance ID.
TEST_F(APMMeasurementUploadTest, BecomingActiveFetchesAnOldConfigurationOnlyWhileCollectionIsOn) {
  start();
  applyConfig({{"measurement.upload.blacklist_internal", "1"}});
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "collection on" : "collection off");
    RUDAnalytics::setAnalyticsCollectionEnabled(on);
    APMAnalytics::waitUntilIdleForTesting();
    ASSERT_TRUE(settled());
    ASSERT_EQ(engine()->isEnabled(), on);
    onWorker([&] {
      foundation::Error error;
      ASSERT_TRUE(engine()->database()->updateRemoteConfigSuccessfulTimestamp(now() - 604801, &error))
          << error.description();
    });
    const size_t before = server_.configRequests().size();
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
    onWorker([] {});  // the check it planned has run
    if (on) {
      ASSERT_TRUE(pumpUntil([&] { return server_.configRequests().size() == before + 1; }));
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(server_.configRequests().size(), before + (on ? 1 : 0));
  }
}

// --- a process killed right after the server took its upload ------------------

constexpr const char* kUploadChildHomeVariable = "TESSERA_MEASUREMENT_CHILD_HOME";
constexpr const char* kChildQueueVariable = "TESSERA_MEASUREMENT_CHILD_QUEUE";
constexpr int kBundlesPerRound = 6;

// Starts the engine in the parent's home (time as it runs), queues bundles
// named after the variable's prefix when given, and uploads one bundle per
// batch until the queue is empty ("done") or the process is killed.
TEST(MeasurementKillChild, DISABLED_UploadUntilKilled) {
  ASSERT_FALSE(test::enterParentHome(kUploadChildHomeVariable).empty());
  RUDAnalytics::load();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  ASSERT_TRUE(engine() && engine()->database() && engine()->network());
  const std::string revavi = engine()->identity()->appIDFromVAD().value_or(kAppID);
  auto config = configMessage(revavi, {{"measurement.upload.max_bundles", "1"}});
  onWorker([&] { ASSERT_TRUE(engine()->remoteConfigInstance()->updateMeasurementConfig(config.get())); });
  if (const char* prefix = std::getenv(kChildQueueVariable)) {
    const double now = base::Clock::current()->wallTime();
    for (int i = 0; i < kBundlesPerRound; ++i)
      queueBundle(now - 60 + i, false, kAppID, "", std::string(prefix) + std::to_string(i));
  }
  ASSERT_TRUE(pumpUntil([] { return engine()->network()->isNetworkConnected(); }));
  std::printf("ready\n");
  std::fflush(stdout);
  onWorker([] { engine()->uploadData(); });
  ASSERT_TRUE(pumpUntil([] { return countRows("queue") == 0; }));
  std::printf("done\n");
  std::fflush(stdout);
}

TEST(MeasurementKillRecoveryTest, AChildKilledRightAfterItsUploadWasTakenLosesNoBundle) {
  test::MeasurementTestServer server;
  std::mt19937 random(20261213);
  std::set<std::string> expected;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string prefix = "r" + std::to_string(round) + "e";
    for (int i = 0; i < kBundlesPerRound; ++i) expected.insert(prefix + std::to_string(i));
    const size_t before = server.uploads().size();
    const size_t uploadsBeforeKill = 1 + random() % 3;
    // Each process also sends what the one killed before it left behind.
    test::ChildRun child = test::ChildRun::test("MeasurementKillChild.DISABLED_UploadUntilKilled",
                                                {std::string(kUploadChildHomeVariable) + "=" + test::homePath(),
                                                 std::string(kChildQueueVariable) + "=" + prefix},
                                                {.captureOutput = true, .leakCheck = false});
    ASSERT_TRUE(child.waitForLine("ready"));
    ASSERT_TRUE(test::waitUntil([&] { return server.uploads().size() >= before + uploadsBeforeKill; }));
    // The server has taken the upload and is answering 200: the kill lands
    // while the answer is on its way, before or after the rows are deleted
    // (the earlier uploads' rows are gone by then).
    child.kill();
  }
  test::ChildRun restart = test::ChildRun::test("MeasurementKillChild.DISABLED_UploadUntilKilled",
                                                {std::string(kUploadChildHomeVariable) + "=" + test::homePath()},
                                                {.captureOutput = true, .leakCheck = false});
  ASSERT_TRUE(restart.waitForLine("done")) << "the restarted process sends what was left";
  EXPECT_EQ(restart.wait(), 0);
  std::multiset<std::string> arrived;
  for (const auto& bundle : server.bundles())
    for (const std::string& name : bundle.eventNames) arrived.insert(name);
  for (const std::string& name : expected) EXPECT_GE(arrived.count(name), 1u) << name << " never arrived";
}


// --- a kill at every durable step of an upload ---------------------------------

// The sweep's child is one launch of the engine in the parent's prepared home
// (each forked from one started program, a launch server), time on a manual
// clock (so that nothing but the launch's own script starts an upload),
// against the parent's server:
// - "prepare": logs the events of several bundles (a first open, a session
//   start, photos, a crash event), applies the configuration that bundles them
//   in threes, tells the parent each stored event as "event <name> <timestamp
//   ms>" and ends in order without sending;
// - "launch" (the launch the sweep kills): quits in order at once, as an
//   application closed soon after its start: the quit's resign-active asks
//   for the upload of every bundle, whose answer arrives while the quit waits;
// - "relaunch": uploads what is left and quits in order.
// Every step it takes under the home and the device keychain is counted; the
// sweep kills it at one of them.
constexpr const char* kSweepHomeVariable = "TESSERA_UPLOAD_SWEEP_HOME";
constexpr const char* kSweepModeVariable = "TESSERA_UPLOAD_SWEEP_MODE";
constexpr const char* kSweepKeychainVariable = "TESSERA_UPLOAD_SWEEP_KEYCHAIN";

bool uploadIdle() {
  bool idle = false;
  onWorker([&] { idle = !engine()->isNetworkRequestPending() && !engine()->network()->hasUploadInProgress(); });
  return idle;
}

// Ends the child at once, its status telling whether its checks held.
[[noreturn]] void endChild(const std::string& line) {
  test::tellParent(line);
  std::fflush(stdout);
  ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

// The application's orderly end, as the window system's quit makes it: the
// resign-active (whose upload the engine starts), then the termination
// steps; the process then exits without its exit handlers, as a quit whose
// steps are done may.
[[noreturn]] void quitInOrder() {
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
  auto application = ui::Application::sharedApplication();
  application->setTerminationEndsProcess();
  application->finishTermination();
  endChild("quit");
}

// One launch, in a fork of the launch server below.
void uploadSweepLaunch() {
  const char* home = std::getenv(kSweepHomeVariable);
  ASSERT_TRUE(home);
  const std::string root = std::string(home) + "/";
  const char* keychain = std::getenv(kSweepKeychainVariable);
  ASSERT_TRUE(keychain);
  const std::string keychainRoot = std::string(keychain) + "/";
  test::installKillPoints({.counts = [root, keychainRoot](std::string_view path) {
    return path.starts_with(root) || path.starts_with(keychainRoot);
  }});
  ASSERT_FALSE(test::enterParentHome(kSweepHomeVariable).empty());
  setenv("TESSERA_DEVICE_KEYCHAIN", keychain, 1);
  const char* modeText = std::getenv(kSweepModeVariable);
  const std::string mode = modeText ? modeText : "";
  // Time stands still within a launch, at the moment it starts: the
  // launches follow one another as real ones do, and no timer fires.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::system()->wallTime()));
  RUDAnalytics::load();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  ASSERT_TRUE(engine() && engine()->database() && engine()->network());
  ASSERT_TRUE(pumpUntil([] { return engine()->network()->isNetworkConnected(); }));

  if (mode == "prepare") {
    const std::string revavi = engine()->identity()->appIDFromVAD().value_or(kAppID);
    auto config = configMessage(revavi, {{"measurement.upload.max_events_per_bundle", "3"}});
    onWorker([&] { ASSERT_TRUE(engine()->remoteConfigInstance()->updateMeasurementConfig(config.get())); });
    // Each event has a name of its own: time stands still (a moving clock
    // would fire the planned upload).
    APMAnalytics::logInternalEventWithOrigin("auto", "_s", {});
    for (int i = 0; i < 8; ++i) APMAnalytics::logEventWithName("TookPhoto" + std::to_string(i), {});
    APMAnalytics::logInternalEventWithOrigin("clx", "_ae", {{"fatal", Value(int64_t{1})}});
    APMAnalytics::waitUntilIdleForTesting();
    onWorker([] {});
    onWorker([] {
      for (const APMRawEventData& data : test::storedRawEvents(*engine()->database())) {
        test::tellParent("event " + data.rawEvent().name() + " " +
                         std::to_string(static_cast<int64_t>(data.rawEvent().timestamp() * 1000)));
      }
    });
    engine()->finishForTermination(ui::Application::kTerminationSeconds);
    endChild("prepared");
  }
  if (mode == "relaunch") {
    onWorker([] { engine()->uploadData(); });
    EXPECT_TRUE(pumpUntil([] { return uploadIdle() && countRows("queue") == 0 && countRows("raw_events") == 0; }))
        << "what the home holds is sent";
  }
  quitInOrder();
}

TEST(APMUploadSweepChild, DISABLED_Launches) { test::serveKilledLaunches(uploadSweepLaunch); }

// The sweep in two shards, each its own test, so that CTest runs them side by
// side: each runs the full launch first, then every other kill point of it
// (a run of a database's pages written between two syncs killed at its
// first, second and last).
constexpr int kUploadSweepShards = 2;

class APMUploadKillSweepTest : public testing::TestWithParam<int> {
 protected:
  // An event as the server reads it back: its name and timestamp.
  using EventKey = std::pair<std::string, int64_t>;

  void SetUp() override {
    home_ = test::homePath();
    keychain_ = test::deviceKeychainPath();
    snapshot_ = home_ + ".prepared";
  }
  void TearDown() override { std::filesystem::remove_all(snapshot_); }

  // One launch, forked from the launch server: answers whether SIGKILL
  // ended it; one that exits with a status other than 0 fails the test.
  bool launch(const std::string& mode, std::vector<std::string> environment = {},
              std::vector<std::string>* told = nullptr) {
    environment.push_back(std::string(kSweepModeVariable) + "=" + mode);
    return launches_->launch(environment, told);
  }

  // The home as the first launch leaves it: its events stored, nothing sent.
  void prepareHome() {
    std::vector<std::string> told;
    ASSERT_FALSE(launch("prepare", {}, &told)) << "the prepared launch was killed";
    ASSERT_FALSE(HasFailure()) << "the prepared launch failed";
    for (const std::string& line : told) {
      std::istringstream words(line);
      std::string word, name;
      int64_t millis = 0;
      if (words >> word >> name >> millis && word == "event") prepared_.insert({name, millis});
    }
    ASSERT_TRUE(server_.uploads().empty()) << "the prepared home has sent nothing";
    ASSERT_GE(prepared_.size(), 10u);
    for (const char* name : {"_f", "_s", "_ae", "TookPhoto7"}) {
      EXPECT_TRUE(std::ranges::any_of(prepared_, [&](const EventKey& key) { return key.first == name; }))
          << name << " is among the prepared events";
    }
    std::filesystem::remove_all(snapshot_);
    std::filesystem::create_directories(snapshot_);
    std::filesystem::copy(home_, snapshot_ + "/home", std::filesystem::copy_options::recursive);
    std::filesystem::copy(keychain_, snapshot_ + "/keychain", std::filesystem::copy_options::recursive);
  }
  void restoreHome() {
    for (const auto& [folder, saved] : {std::pair(home_, snapshot_ + "/home"), std::pair(keychain_, snapshot_ + "/keychain")}) {
      std::filesystem::remove_all(folder);
      std::filesystem::copy(saved, folder, std::filesystem::copy_options::recursive);
    }
  }

  // The launch the sweep kills at step n (or lets finish); then what the
  // home holds queued after it.
  bool killedLaunch(const std::string& mode, const std::vector<std::string>& environment) {
    firstUpload_ = server_.uploads().size();
    killed_ = launch(mode, environment);
    killedStep_.clear();
    for (const std::string& entry : environment) {
      if (entry.starts_with("TESSERA_KILL_STEPS="))
        killedStep_ = test::readKillSteps(entry.substr(std::strlen("TESSERA_KILL_STEPS="))).last;
    }
    afterKilled_ = server_.uploads().size();
    heldAfterKill_.clear();
    for (const auto& bundle : test::queuedBundlesInDatabase(databasePath(), snapshot_ + "/read"))
      for (size_t e = 0; e < bundle.eventNames.size(); ++e)
        heldAfterKill_.insert({bundle.eventNames[e], bundle.eventTimestampsMillis[e]});
    return killed_;
  }

  // The events the service took (a whole batch it answered with success)
  // in uploads [from, to), by how often.
  std::map<EventKey, int> acceptedEvents(size_t from, size_t to) {
    const std::vector<MeasurementRoutes::Upload> uploads = server_.uploads();
    std::map<EventKey, int> accepted;
    for (size_t i = from; i < std::min(to, uploads.size()); ++i) {
      // Cut off mid-body by the kill, the server never had it.
      if (!uploads[i].accepted()) continue;
      for (const auto& bundle : uploads[i].bundles)
        for (size_t e = 0; e < bundle.eventNames.size(); ++e)
          ++accepted[{bundle.eventNames[e], bundle.eventTimestampsMillis[e]}];
    }
    return accepted;
  }

  // After the killed launch: launches that send what it left, then every
  // event must have reached the server once; twice only when the service
  // took it from the killed launch and the home still holds it queued after
  // the kill: the launch kept nothing of the answer.
  void check(int n) {
    SCOPED_TRACE("killed at step " + std::to_string(n) + " (" + killedStep_ + ")");
    const std::map<EventKey, int> sentByTheDead = acceptedEvents(firstUpload_, afterKilled_);
    bool drained = false;
    for (int launches = 0; launches < 3 && !drained; ++launches) {
      ASSERT_FALSE(launch("relaunch")) << "a relaunch was killed";
      drained = queuedRows() == 0;
    }
    EXPECT_TRUE(drained) << "the relaunches sent everything";

    std::map<EventKey, int> arrived = acceptedEvents(firstUpload_, SIZE_MAX);
    // The prepared events, and those the launches logged themselves.
    std::string wrong;
    bool mayRepeat = false;
    for (const EventKey& key : prepared_) {
      if (!arrived.contains(key)) wrong += " " + key.first + " lost;";
    }
    for (const auto& [key, count] : arrived) {
      const bool unanswered = sentByTheDead.contains(key) && heldAfterKill_.contains(key);
      mayRepeat = mayRepeat || unanswered;
      if (count > (unanswered ? 2 : 1))
        wrong += " " + key.first + " at " + std::to_string(key.second) + " " + std::to_string(count) + " times;";
    }
    EXPECT_EQ(wrong, "") << (mayRepeat ? "(a batch the killed launch sent and still holds may arrive twice)" : "");
    if (mayRepeat) resentAt_ += " " + std::to_string(n);
  }

  // The home's measurement database ("" before the first launch made it).
  std::string databasePath() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
      if (entry.path().filename() == "revavi-app-measurement.sql") return entry.path();
    return "";
  }

  // Bundles and raw events left in the home's database, read as the next
  // launch would find them.
  int64_t queuedRows() {
    const std::string path = databasePath();
    if (path.empty()) return -1;
    auto database = sqlite::Database::open(path, {.create = false, .readOnly = true}, nullptr);
    if (!database) return -1;
    sqlite::Statement count =
        database->prepare("SELECT (SELECT COUNT(*) FROM queue) + (SELECT COUNT(*) FROM raw_events)");
    if (!count || count.step() != sqlite::Result::kRow) return -1;
    return count.columnInt64(0);
  }

  test::KillSweepFigures sweep(const std::string& name) {
    // Every launch forked from one started program: a sanitized start of
    // its own would cost each of them more than the launch itself.
    launches_ = std::make_unique<test::KilledLaunchServer>(
        "APMUploadSweepChild.DISABLED_Launches",
        std::vector<std::string>{std::string(kSweepHomeVariable) + "=" + home_,
                                 std::string(kSweepKeychainVariable) + "=" + keychain_});
    prepareHome();
    if (HasFatalFailure()) return {};
    test::KillSweep sweep;
    sweep.name = name;
    sweep.prepare = [&] { restoreHome(); };
    sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
      return killedLaunch("launch", environment);
    };
    sweep.check = [&](int n) { check(n); };
    sweep.minSteps = 20;
    sweep.stride = kUploadSweepShards;
    sweep.first = GetParam() + 1;
    sweep.alike = {test::kDatabasePagesAlike};
    test::KillSweepFigures figures = test::runKillSweep(sweep);
    std::printf("kill sweep %s: a second copy allowed (sent, answered, still queued) after N =%s\n", name.c_str(),
                resentAt_.empty() ? " none" : resentAt_.c_str());
    return figures;
  }

  test::MeasurementTestServer server_;
  std::unique_ptr<test::KilledLaunchServer> launches_;
  std::string home_, keychain_, snapshot_;
  std::set<EventKey> prepared_;
  size_t firstUpload_ = 0, afterKilled_ = 0;
  bool killed_ = false;
  std::string killedStep_;
  // What the home held queued right after the killed launch.
  std::set<EventKey> heldAfterKill_;
  std::string resentAt_;
};

constexpr const char* kUploadSweepName = "measurement upload at the quit";

TEST_P(APMUploadKillSweepTest, AKillAtAnyStepOfTheUploadAtTheQuitSendsEveryEventOnce) {
  test::KillSweepFigures figures = sweep(kUploadSweepName);
  EXPECT_GT(figures.steps, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, APMUploadKillSweepTest, testing::Range(0, kUploadSweepShards));

// The time stands still in every launch, and the launch uploads only at its
// quit: each full run takes the same steps, and the shards together walk
// each of them.
TEST(APMUploadKillSweepTest, TheShardsWalkedEveryStepOfTheLongestRun) {
  test::expectShardsWalkedEveryStep(kUploadSweepName, kUploadSweepShards);
}

}  // namespace
}  // namespace tessera
