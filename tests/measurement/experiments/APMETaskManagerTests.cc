/*
 * Tests when experiments are fetched, what the request says and what each answer leaves behind.
 * Stored success, failure and backoff times, together with the process's start, decide when the
 * alarm fires; firing asks the manager for a vote, sends the request if a client wants it, stores
 * the outcome and schedules again. The schedule tests write those times by hand, while the
 * exchange fixture sends requests to a test server or to a port that refuses them. Both run on a
 * manual clock, so a test decides when the alarm goes off.
 */
#include "measurement/experiments/APMETaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "measurement/engine/APMIdentity.h"
#include "measurement/experiments/APMEExperimentRequestBuilder.h"
#include "measurement/store/APMDigest.h"
#include "platform/base/Clock.h"
#include "platform/system/Bundle.h"
#include "support/utilities/RULAppEnvironmentUtil.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/ExperimentTestServer.h"
#include "tests/common/RefusingPort.h"
#include "tests/measurement/experiments/ExperimentTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using test::ExperimentTestServer;
using Server = ExperimentTestServer;

constexpr const char* kSDK = "app_measurement";

// --- the schedule ------------------------------------------------------------------

// Stored times and the process's state before one schedule, as offsets from
// now, and when the alarm is then due (nullopt: the schedule gives up).
struct ScheduleRow {
  const char* what;
  // Seconds relative to now, negative for the past; nullopt leaves the key out of the storage.
  std::optional<double> success, failure, backoff;
  // Turned round into setHasMadeInitialFetch(). The first fetch of a process ignores a stored
  // failure, as the second row shows.
  bool firstOfProcess;
  double initialization;  // offset of the task manager's creation
  std::optional<double> expected;
};

TEST(APMETaskManagerTest, ScheduleOnTheClock) {
  // A failure one second ago, k seconds after a process start I with no
  // success ever: the retry is the first step after the failure.
  auto retry = [](double k, std::optional<double> step) {
    // The retry times after the start are 1800, 5400, 12600, 27000, 55800 and 113400, each twice
    // the one before plus 1800. The chosen one must lie strictly after the failure: a failure at
    // exactly 1800 gives 5400, and one at 113400 has none left.
    const double start = -1 - k;
    return ScheduleRow{"retry", std::nullopt, -1, std::nullopt, false, start,
                       step ? std::optional<double>(start + *step) : std::nullopt};
  };
  // A success holds the next fetch back 14400 s and a backoff 43200 s, and the latest of the times
  // that apply wins: a success 3600 s ago with a backoff 50 s ahead gives 43250, not 10800. Where
  // the time is already past, as after a reset, the alarm is set 0.001 s ahead.
  const std::vector<ScheduleRow> rows = {
      {"fresh installation: 10 s after start", std::nullopt, std::nullopt, std::nullopt, true, 0, 10},
      {"first of a process, last success long ago, a failure stored", -20000, -5, std::nullopt, true, 0, 10},
      {"first of a process, recent success", -3600, std::nullopt, std::nullopt, true, 0, 10800},
      {"success 1000 s in the future counts as 1000 s past", 1000, std::nullopt, std::nullopt, true, 0, 13400},
      {"a young backoff holds the first fetch back", std::nullopt, std::nullopt, -100, true, 0, 43100},
      {"an old backoff does not", std::nullopt, std::nullopt, -43200, true, 0, 10},
      {"a backoff in the future counts too", -3600, std::nullopt, 50, true, 0, 43250},
      {"after the first: four hours after success", -100, std::nullopt, std::nullopt, false, 0, 14300},
      {"after a reset: nothing stored, long past", std::nullopt, std::nullopt, std::nullopt, false, 0, 0.001},
      retry(1, 1800), retry(1800, 5400), retry(5400, 12600), retry(12600, 27000), retry(27000, 55800),
      retry(55800, 113400), retry(113400, std::nullopt),
      // Success at S, failure at S + 20000: S + 14400 + 12600.
      {"failure after a success", -20001, -1, std::nullopt, false, 0, -20001 + 27000},
      {"failure 127800 s after the success gives up", -127801, -1, std::nullopt, false, 0, std::nullopt},
      {"a 503 after the success: 12 hours of quiet", -20001, -1, -1, false, 0, 43199},
  };
  base::ManualClockScope clock;
  for (const ScheduleRow& row : rows) {
    SCOPED_TRACE(row.what);
    const double now = clock.clock().wallTime();
    test::ExperimentRig rig;
    // The storage outlasts a rig, so what the row before stored has to go first.
    rig.storage->clearAllData();
    if (row.success) rig.storage->setDouble(now + *row.success, kAPMEFetchSuccessTimestampKey);
    if (row.failure) rig.storage->setDouble(now + *row.failure, kAPMEFetchFailureTimestampKey);
    if (row.backoff) rig.storage->setDouble(now + *row.backoff, kAPMEFetchBackoffTimestampKey);
    rig.taskManager->setHasMadeInitialFetch(!row.firstOfProcess);
    rig.taskManager->setInitializationTimestamp(now + row.initialization);
    rig.taskManager->dispatchSyncOnWorkerQueue([&] { rig.taskManager->scheduleFetchingExperimentsOnWorkerQueue(); });
    if (!row.expected) {
      EXPECT_EQ(rig.firingTime(), std::nullopt);
      EXPECT_TRUE(rig.storage->objectForKey(kAPMEFetchSuccessTimestampKey).isNull()) << "the success time goes";
      continue;
    }
    ASSERT_TRUE(rig.firingTime());
    EXPECT_NEAR(*rig.firingTime() - now, *row.expected, 1e-6);
    // Scheduling a first fetch is enough to count it as made; no answer is needed.
    EXPECT_TRUE(rig.taskManager->hasMadeInitialFetch());
  }
}

TEST(APMETaskManagerTest, EarlierPendingFiringIsKeptALaterOneReplaced) {
  base::ManualClockScope clock;
  const double now = clock.clock().wallTime();
  test::ExperimentRig rig;
  rig.taskManager->setHasMadeInitialFetch(true);
  auto schedule = [&] {
    rig.taskManager->dispatchSyncOnWorkerQueue([&] { rig.taskManager->scheduleFetchingExperimentsOnWorkerQueue(); });
  };
  // A success 100 s ago gives 14300. A success now would give 14400, which is later, so the
  // pending alarm stays; one 14500 s ago gives a time 100 s past, which is earlier and replaces
  // it.
  rig.storage->setDouble(now - 100, kAPMEFetchSuccessTimestampKey);
  schedule();
  ASSERT_EQ(rig.firingTime(), now + 14300);
  rig.storage->setDouble(now, kAPMEFetchSuccessTimestampKey);
  schedule();
  EXPECT_EQ(rig.firingTime(), now + 14300) << "an earlier firing stays";
  rig.storage->setDouble(now - 14400 - 100, kAPMEFetchSuccessTimestampKey);
  schedule();
  EXPECT_NEAR(*rig.firingTime(), now + 0.001, 1e-6) << "a later one is replaced; a time past fires at once";
}

TEST(APMETaskManagerTest, NoVotePostponesByFourHoursAndClearsTheFailure) {
  base::ManualClockScope clock;
  test::ExperimentRig rig;  // no client registered: the vote is no
  rig.storage->setDouble(clock.clock().wallTime() - 1, kAPMEFetchFailureTimestampKey);
  rig.start();
  // The failure stored a second ago does not matter to the first fetch of a process, which stays
  // at 10 s.
  ASSERT_EQ(rig.firingTime(), clock.clock().wallTime() + 10);
  clock.advance(10);
  rig.drain();
  const double now = clock.clock().wallTime();
  // The refusal is recorded as if it were a success, so the usual 14400 s follow without a rule of
  // their own.
  EXPECT_EQ(rig.storage->doubleForKey(kAPMEFetchSuccessTimestampKey), now);
  EXPECT_TRUE(rig.storage->objectForKey(kAPMEFetchFailureTimestampKey).isNull());
  EXPECT_EQ(rig.firingTime(), now + 14400);

  // A reset forgets the times and fetches (or postpones) at once.
  rig.manager->reset();
  rig.drain();
  EXPECT_NEAR(*rig.firingTime(), now + 0.001, 1e-6);
}

TEST(APMETaskManagerTest, TheProcessManagerStartsItsTaskManagerOnTheMeasurementAddress) {
  // Stays set until the shared manager has been asked for, since the endpoint is derived from it;
  // afterwards it is removed so that later tests in this process do not see it.
  setenv(RULServicesBaseEnvironmentVariable, "http://127.0.0.1:9", 1);
  EXPECT_EQ(APMETaskManager::experimentEndpointAddress(), "http://127.0.0.1:9/sdk-exp");
  std::shared_ptr<APMEManager> manager = APMEManager::sharedInstance();
  unsetenv(RULServicesBaseEnvironmentVariable);
  ASSERT_EQ(manager, APMEManager::sharedInstance());
  EXPECT_EQ(manager->taskManager()->databasePath(), APMApplicationSupportPath("revavi_experimentation_database.sql"));
  manager->taskManager()->dispatchSyncOnWorkerQueue([&] {
    EXPECT_NE(manager->taskManager()->database(), nullptr) << "started: the database is open";
  });
  EXPECT_TRUE(manager->taskManager()->alarm()->hasActiveTimer()) << "the first fetch is scheduled";
  // The shared instance outlives this test, and the scheduled fetch would otherwise stay pending
  // in the same process.
  manager->taskManager()->alarm()->cancel();
}

TEST(APMETaskManagerTest, ClientPropertyOfAnSDKWithItsOwnKeyAppIDAndCustomProperties) {
  auto property = APMESDKProperty::initWithName("sdk");
  property->setVersion(3);
  property->setDiversionKey("key");
  property->setAppID("app");
  property->setCustomProperties(std::map<std::string, std::string>{{"tier", "gold"}});
  std::unique_ptr<measurement::APMPBClientProperty> proto = property->proto();
  ASSERT_NE(proto, nullptr);
  // With its own key the hash is MD5 over the key, a hyphen and the name; without one, as the
  // exchange test below shows, the app instance ID takes the key's place.
  EXPECT_EQ(measurement::NANOGetString(proto.get(), 1), Value(*apm_MD5String("key-sdk")));
  EXPECT_EQ(measurement::NANOGetInt64(proto.get(), 2), 3);
  EXPECT_EQ(measurement::NANOGetString(proto.get(), 3), Value("app"));
  auto custom = measurement::NANOGetArray<measurement::APMPBCustomProperty>(proto.get(), 4);
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(measurement::NANOGetString(custom[0].get(), 1), Value("gold"));
}

// --- reading a response --------------------------------------------------------------

TEST(APMETaskManagerTest, SnapshotsAndErrorsOfAResponse) {
  Server::Snapshot unnamed{"", {{1, {{"a", Value(1)}}}}};
  // Four SDK responses: one with status 0 and a snapshot, statuses 2 and 7 without one, and one
  // with no name. Status 2 becomes error -3 and 7 falls to the general -1; the nameless one yields
  // nothing, as errors are keyed by SDK name.
  Server::Bytes bytes = Server::responseBytes(
      {}, {{kSDK, 0, unnamed}, {"two", 2, std::nullopt}, {"seven", 7, std::nullopt}, {"", 3, std::nullopt}});
  auto message = measurement::APMPBExperimentResponse::createWithBuffer(Value(bytes));
  ASSERT_NE(message, nullptr);
  auto snapshots = APMETaskManager::experimentSnapshotsFromExperimentResponse(message.get());
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0]->SDKName(), kSDK) << "a snapshot without a name takes its response's";
  auto errors = APMETaskManager::errorsFromExperimentResponse(message.get());
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->size(), 2u) << "no error for status 0 or a nameless response";
  EXPECT_EQ(errors->at("two"), foundation::Error(kAPMEExperimentErrorDomain, -3));
  EXPECT_EQ(errors->at("seven").code(), -1);

  // The top-level snapshots win over those of the SDK responses.
  Server::Bytes both = Server::responseBytes({{"top", {}}}, {{kSDK, 0, unnamed}});
  snapshots = APMETaskManager::experimentSnapshotsFromData(both);
  ASSERT_TRUE(snapshots && snapshots->size() == 1);
  EXPECT_EQ((*snapshots)[0]->SDKName(), "top");
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData({}));
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromExperimentResponse(nullptr));
}

// --- the exchange --------------------------------------------------------------------

class APMETaskManagerExchangeTest : public testing::Test {
 protected:
  void SetUp() override { setenv("LANGUAGE", "pt-BR", 1); }
  void TearDown() override {
    // The rig goes first, while the environment it was built in still stands.
    rig_.reset();
    unsetenv("LANGUAGE");
  }

  // A rig whose network client talks to the services base, started with
  // "app_measurement" registered.
  void startRig() {
    // The address is taken at this moment, so a test has its server or refusing port in place
    // before calling.
    rig_ = std::make_unique<test::ExperimentRig>(
        RULNetwork::createWithReachabilityHost(APMETaskManager::experimentEndpointAddress()));
    // Without a registered client the vote would be no and the alarm would fire without a request.
    client_ = rig_->registerClient(kSDK, {{"f", Value(0)}, {"g", Value(0)}});
    rig_->start();
  }
  // Lets the alarm fire and waits until the answer was handled.
  void fetch() {
    ASSERT_TRUE(rig_->firingTime());
    clock_.advance(*rig_->firingTime() - clock_.clock().wallTime());
    // The manual clock stands still while the answer travels, so the outcome is stamped with this
    // very value and can be compared exactly. Either stamp ends the wait.
    const double fetchedAt = clock_.clock().wallTime();
    ASSERT_TRUE(test::pumpUntil([&] {
      return rig_->storage->doubleForKey(kAPMEFetchSuccessTimestampKey) == fetchedAt ||
             rig_->storage->doubleForKey(kAPMEFetchFailureTimestampKey) == fetchedAt;
    })) << "the fetch was never answered";
    rig_->drain();
  }

  base::ManualClockScope clock_;
  std::unique_ptr<test::ExperimentRig> rig_;
  std::shared_ptr<APMEClient> client_;
};

TEST_F(APMETaskManagerExchangeTest, FetchPendingActivationAndRestart) {
  Server server;
  // Experiment 0 sets f to 5 and g to 6, 21 sets only f, to 7, and 4 has no flags. Once activated,
  // f is 7, g falls back to the launched 6, and 4 drops out of the IDs.
  server.setResponse({{kSDK, {{0, {{"f", Value(5)}, {"g", Value(6)}}}, {21, {{"f", Value(7)}}}, {4, {}}}}});
  startRig();
  fetch();

  ASSERT_EQ(server.fetchCount(), 1);
  Server::Request request = server.lastRequest();
  ASSERT_TRUE(request.decoded);
  EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.contentEncoding, "gzip");
  EXPECT_EQ(request.platform, "ios");
  EXPECT_EQ(request.osVersion, RULAppEnvironmentUtil::systemVersion());
  EXPECT_EQ(request.deviceModel, RULAppEnvironmentUtil::deviceModel());
  EXPECT_EQ(request.language, "pt-br");
  EXPECT_EQ(request.bundleID, system::Bundle::main()->bundleIdentifier());
  EXPECT_EQ(request.clientVersion, 10000);
  // The request builder is the process's: other tests run in this process
  // may have registered SDKs of their own.
  auto measurementClient = std::find_if(request.clients.begin(), request.clients.end(),
                                        [](const Server::Client& client) { return client.sdkName == kSDK; });
  ASSERT_NE(measurementClient, request.clients.end());
  EXPECT_EQ(measurementClient->sdkVersion, 70300);
  EXPECT_FALSE(measurementClient->appID);
  std::optional<std::string> instance = APMIdentity::sharedInstance()->appInstanceID();
  ASSERT_TRUE(instance);
  EXPECT_EQ(measurementClient->diversionHash, apm_MD5String(*instance + "-app_measurement"));

  // Pending, in memory and on disk; nothing decided yet.
  const double fetchedAt = clock_.clock().wallTime();
  EXPECT_NE(rig_->manager->pendingSnapshotOfSDKName(kSDK), nullptr);
  EXPECT_EQ(client_->valueForFlag("f"), Value(int64_t{0}));
  EXPECT_EQ(rig_->firingTime(), fetchedAt + 14400);

  foundation::Error error;
  ASSERT_TRUE(client_->activateLatestSnapshot(&error));
  EXPECT_EQ(client_->valueForFlag("f"), Value(int64_t{7}));
  EXPECT_EQ(client_->valueForFlag("g"), Value(int64_t{6}));
  EXPECT_EQ(test::idsOf(rig_->manager->launchedSnapshotOfSDKName(kSDK)), (std::vector<int64_t>{0}));
  EXPECT_EQ(rig_->manager->experimentIDs(), (std::vector<int64_t>{21})) << "experiment 4 carries no flag";

  // The next process: the snapshot and the fetch time are still there.
  rig_->drain();
  rig_.reset();
  // 60 s is well under the four hours, so the stored fetch time has to outrank the 10 s of a new
  // process: the alarm keeps its old time and the server sees no second request.
  clock_.advance(60);
  startRig();
  EXPECT_EQ(client_->valueForFlag("f"), Value(int64_t{7}));
  EXPECT_EQ(rig_->firingTime(), fetchedAt + 14400);
  EXPECT_EQ(server.fetchCount(), 1);
}

// What one answer of the service leaves behind.
struct AnswerRow {
  const char* what;
  int status;
  Server::Bytes body;
  bool success;
  bool backoff;
  bool snapshot;
};

TEST_F(APMETaskManagerExchangeTest, EveryKindOfAnswer) {
  const Server::Bytes encoded = Server::responseBytes({{kSDK, {{3, {{"f", Value(1)}}}}}});
  Server::Bytes cut = Server::gzip(encoded);
  // Half a gzip stream starts like a good one and breaks off, which makes it a different case from
  // plain garbage.
  cut.resize(cut.size() / 2);
  // Success here is about the transfer: a 200 with an unreadable body still counts and sets the
  // four-hour wait, but leaves no pending snapshot. In this table only 429 and 503 start a
  // backoff; 500 is a plain failure.
  const std::vector<AnswerRow> rows = {
      {"gzip", 200, Server::gzip(encoded), true, false, true},
      {"zlib", 200, Server::zlib(encoded), true, false, true},
      {"not compressed", 200, encoded, true, false, false},
      {"garbage", 200, {'n', 'o', 'p', 'e'}, true, false, false},
      {"cut short", 200, cut, true, false, false},
      {"200 without a body", 200, {}, true, false, false},
      // A transfer that breaks off (here at the client's size limit) is a
      // failure whatever status came before it.
      {"200 cut at the size limit", 200, Server::Bytes((17 << 20), 'x'), false, false, false},
      {"204", 204, {}, true, false, false},
      {"429", 429, {}, false, true, false},
      {"503", 503, {}, false, true, false},
      {"500", 500, {}, false, false, false},
  };
  Server server;
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts as a fresh installation: without database and times the first fetch is due
    // 10 s after the start, which the expected retry time below counts on.
    APMDeleteFile(APMApplicationSupportPath(kAPMEDatabaseFileName),
                  foundation::OwnNames("the experiments").named(kAPMEDatabaseFileName), nullptr);
    APMUserDefaults(kAPMEExperimentSuiteName).clearAllData();
    server.enqueue({row.status, row.body});
    startRig();
    fetch();
    const bool succeeded = !rig_->storage->objectForKey(kAPMEFetchSuccessTimestampKey).isNull();
    EXPECT_EQ(succeeded, row.success);
    EXPECT_EQ(rig_->storage->objectForKey(kAPMEFetchFailureTimestampKey).isNull(), row.success);
    EXPECT_EQ(!rig_->storage->objectForKey(kAPMEFetchBackoffTimestampKey).isNull(), row.backoff);
    EXPECT_EQ(rig_->manager->pendingSnapshotOfSDKName(kSDK) != nullptr, row.snapshot);
    // fetch() moved the clock 10 s past the start, so a plain failure takes the first retry step,
    // 1800 s from the start, which is 1790 s from now.
    const double now = clock_.clock().wallTime();
    // The schedule goes on: four hours after a success, 12 hours after a
    // 503 or 429, the retry step (from the process start) otherwise.
    const double expected = row.success ? now + 14400 : row.backoff ? now + 43200 : now - 10 + 1800;
    ASSERT_TRUE(rig_->firingTime());
    EXPECT_NEAR(*rig_->firingTime(), expected, 1e-6);
    // Gone before the next row deletes the database file it uses.
    rig_.reset();
  }
}

// The engine registers its client after the experiment client has planned
// its first fetch: the fetch still goes out 10 s after that plan.
TEST_F(APMETaskManagerExchangeTest, AFreshInstallFetchesTenSecondsAfterTheFirstPlan) {
  Server server;
  server.setResponse({});
  rig_ = std::make_unique<test::ExperimentRig>(
      RULNetwork::createWithReachabilityHost(APMETaskManager::experimentEndpointAddress()));
  rig_->start();
  const double plannedAt = clock_.clock().wallTime();
  ASSERT_EQ(rig_->firingTime(), plannedAt + 10);
  // Registering does not move the alarm: it stays at plannedAt + 10, and by then the client is
  // there to vote for the fetch.
  client_ = rig_->registerClient(kSDK, {{"f", Value(0)}});
  EXPECT_TRUE(rig_->storage->objectForKey(kAPMEFetchSuccessTimestampKey).isNull()) << "nothing answered yet";
  fetch();
  EXPECT_EQ(server.fetchCount(), 1);
  EXPECT_EQ(rig_->storage->doubleForKey(kAPMEFetchSuccessTimestampKey), plannedAt + 10);
  EXPECT_EQ(rig_->firingTime(), plannedAt + 10 + 14400);
}

TEST_F(APMETaskManagerExchangeTest, NoResponseIsAFailureWithoutBackoff) {
  test::RefusingPort port;
  // Has to be set before startRig(), which reads the address; it is unset after the fetch so that
  // the next test does not inherit it.
  setenv(RULServicesBaseEnvironmentVariable, port.baseUrl().c_str(), 1);
  startRig();
  fetch();
  unsetenv(RULServicesBaseEnvironmentVariable);
  EXPECT_TRUE(rig_->storage->objectForKey(kAPMEFetchSuccessTimestampKey).isNull());
  EXPECT_FALSE(rig_->storage->objectForKey(kAPMEFetchFailureTimestampKey).isNull());
  EXPECT_TRUE(rig_->storage->objectForKey(kAPMEFetchBackoffTimestampKey).isNull());
}

}  // namespace
}  // namespace tessera
