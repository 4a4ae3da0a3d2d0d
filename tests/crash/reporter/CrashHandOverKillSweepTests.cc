// A crash report's hand-over killed at every durable step: the launch after
// a real crash runs the crash reporter and the real measurement engine, each
// step it takes in the report folders, the event transport's storage and the
// engine's database is counted, and the launch is killed right after step N,
// for N = 1, 2, ... until a launch finishes untouched. Two more launches then
// deliver what is left. Whatever N, the home after the kill holds the report
// somewhere the next launch finds it, and the collection service gets the
// report exactly once and the measurement service its crash event "_ae"
// exactly once; twice only when the service took it from the killed launch
// and the home still holds it as not sent (that launch kept nothing of the
// answer). What the launch after a kill finds in the transport's store goes
// in that launch, its upload timer ticking once, as it starts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "core/RUDApp.h"
#include "crash/capture/CRSContext.h"
#include "crash/report/CRSFileManager.h"
#include "crash/reporter/CRSReportManager.h"
#include "crash/reporter/RUDRarivuviduv.h"
#include "installations/RUDInstallations.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/engine/RUDAnalyticsConnector.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMSqliteStore.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Url.h"
#include "platform/net/Reachability.h"
#include "support/utilities/RULNetwork.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/CrashTestServer.h"
#include "tests/common/KillSweep.h"
#include "tests/common/MeasurementTestServer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/crash/upload/ReportDirectory.h"
#include "transport/RDTCCTUploader.h"
#include "transport/RDTCORFlatFileStorage.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORUploadCoordinator.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHandOverHomeVariable = "TESSERA_HAND_OVER_HOME";
constexpr const char* kHandOverModeVariable = "TESSERA_HAND_OVER_MODE";
constexpr const char* kHandOverCollectionVariable = "TESSERA_HAND_OVER_COLLECTION";
// The crashed launch's report: its identifier, and its folder in prepared/.
constexpr const char* kHandOverReportVariable = "TESSERA_HAND_OVER_REPORT";
constexpr const char* kHandOverPreparedVariable = "TESSERA_HAND_OVER_PREPARED";
// The snapshot of the crashed home, inside the home but never counted,
// restored or read by a launch.
constexpr const char* kSnapshotName = "crashed-home";

std::string handOverVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::shared_ptr<APMMeasurement> runningEngine() {
  return APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
}

void onEngineWorker(const std::function<void()>& block) {
  runningEngine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("hand-over test", block);
}

// Rows of the engine's raw events and upload queue: what it has still to send.
int64_t unsentAnalytics() {
  int64_t rows = -1;
  onEngineWorker([&] {
    foundation::Error error;
    APMSqliteStore* store = runningEngine()->database() ? runningEngine()->database()->sqliteStore(&error) : nullptr;
    if (!store) return;
    auto events = store->rowCountForTable(kAPMRawEventsTable, &error);
    auto queued = store->rowCountForTable(kAPMQueueTable, &error);
    if (events && queued) rows = *events + *queued;
  });
  return rows;
}

// The event transport's files, stored or batched; the temporary file of an
// atomic write cut short by a kill (".<name>.tmp-...") is no event.
std::vector<std::string> transportFiles() {
  std::vector<std::string> files;
  for (const std::string& root :
       {RDTCORFlatFileStorage::eventDataStoragePath(), RDTCORFlatFileStorage::batchDataStoragePath()}) {
    std::error_code error;
    for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
      if (entry->is_regular_file() && !entry->path().filename().string().starts_with("."))
        files.push_back(entry->path().string());
    }
  }
  return files;
}

// The steps swept, those that hold the hand-over: the crash report's own
// folder as it moves and goes, the transport's files of the crash reports'
// target (1002: the report's event, its batch, the record of what was
// delivered) and the engine's database while the report waits in prepared/,
// when the crash event is stored. The launch's start-up, its own report,
// the other stores and the engine's later uploads (swept on their own) run
// uncounted.
bool countsForHandOver(std::string_view path) {
  static const std::string report = handOverVariable(kHandOverReportVariable);
  static const std::string prepared = handOverVariable(kHandOverPreparedVariable);
  if (report.empty()) return false;
  if (path.find(report) != std::string_view::npos) return true;
  if (path.find("/rdt_") != std::string_view::npos) return path.find("1002") != std::string_view::npos;
  if (path.find(kAPMDatabaseName) == std::string_view::npos) return false;
  std::error_code error;
  return fs::exists(prepared, error);
}

// One launch; by mode:
//   set-up   configures the services, puts a measurement configuration in
//            force and sends what the first launch logs;
//   crash    configures and faults;
//   deliver  configures (counting, and killed at TESSERA_KILL_AT);
// then, but for crash, pushes the engine's uploads until the report folders,
// the transport and the engine hold nothing more to send.
void runHandOverLaunch(const std::string& mode) {
  if (mode == "deliver") test::installKillPoints({.counts = countsForHandOver, .sqlite = true});
  ASSERT_FALSE(test::enterParentHome(kHandOverHomeVariable).empty());
  RDTCCTUploader::setTestServerURL(foundation::Url::fromString(handOverVariable(kHandOverCollectionVariable)));
  RDTCORReachability::sharedInstance()->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);
  if (mode == "deliver") {
    // One tick of the upload timer in the launch, its first, at the
    // transport's start: what the launch after a kill finds in the
    // transport's store goes with it (or with the report's own forced
    // upload), within the launch, not with a tick half a minute on.
    RDTCORUploadCoordinator::sharedInstance()->setTimerInterval(86400ULL * 1000000000ULL);
  }
  dispatch::RunLoop::markMainThread();

  RUDInstallations::load();
  RUDAnalytics::load();
  RUDAnalyticsConnector::load();
  RUDRarivuviduv::load();
  RUDApp::configure();
  RUDAnalytics::setAnalyticsCollectionEnabled(true);
  std::shared_ptr<RUDRarivuviduv> reporter = RUDRarivuviduv::rarivuviduv();
  ASSERT_NE(reporter, nullptr);
  APMAnalytics::waitUntilIdleForTesting();
  ASSERT_TRUE(runningEngine() && runningEngine()->database() && runningEngine()->network()) << "the engine did not start";

  if (mode == "crash") {
    ASSERT_TRUE(test::waitUntil([] { return CRSContextIsInitialized(); }));
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->startPromise()->isPending(); }, 60));
    char* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    *reinterpret_cast<volatile char*>(page) = 1;
    FAIL() << "the store did not fault";
  }
  if (mode == "set-up") {
    // In force for a day: the launches swept upload without fetching one.
    // The engine's own plan waits a day after the newest data, so no upload
    // of its own falls inside a launch swept: the launch pushes them once
    // the report is handed over, and each full run takes the same steps.
    auto config = measurement::APMPBMeasurementConfig::createWithMessageInfo(nullptr);
    measurement::NANOSetInt64(config.get(), 0, 1);
    measurement::NANOSetString(config.get(), 1,
                               foundation::Value(runningEngine()->identity()->appIDFromVAD().value_or("")));
    auto delay = measurement::APMPBSetting::createWithMessageInfo(nullptr);
    measurement::NANOSetString(delay.get(), 0, foundation::Value("measurement.upload.initial_upload_delay_time"));
    measurement::NANOSetString(delay.get(), 1, foundation::Value("86400000"));
    std::vector<std::unique_ptr<measurement::APMPBSetting>> settings;
    settings.push_back(std::move(delay));
    measurement::NANOSetArray(config.get(), 3, settings);
    onEngineWorker([&] { ASSERT_TRUE(runningEngine()->remoteConfigInstance()->updateMeasurementConfig(config.get())); });
  }

  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !reporter->startPromise()->isPending(); }, 60));
  CRSFileManager tree;
  std::string waitingFor;
  auto sent = [&] {
    const size_t reports = tree.processingPathContents().size() + tree.preparedPathContents().size() +
                           tree.activePathContents().size() - 1;
    const std::vector<std::string> stored = transportFiles();
    const int64_t unsent = unsentAnalytics();
    waitingFor = std::to_string(reports) + " earlier reports in the folders, " + std::to_string(stored.size()) +
                 " transport files (" + (stored.empty() ? "" : stored[0]) + "), " + std::to_string(unsent) +
                 " analytics rows unsent";
    if (reports != 0 || !stored.empty()) return false;
    if (unsent == 0) return true;
    if (runningEngine()->network()->isNetworkConnected()) onEngineWorker([] { runningEngine()->uploadData(); });
    return false;
  };
  // Looked at every 50 ms, the main queue running in between: a condition
  // checked after every block of every queue would keep both cores busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(test::kWaitDeadlineSeconds);
  bool delivered = false;
  while (!(delivered = sent()) && std::chrono::steady_clock::now() < deadline)
    dispatch::RunLoop::runUntil([] { return false; }, 0.05);
  ASSERT_TRUE(delivered) << "the launch never delivered everything: " << waitingFor;
  if (mode == "set-up") {
    // The last success is forgotten: an upload within the hour after a
    // success is planned from it, not from the data, and would fall inside
    // the first launches swept.
    onEngineWorker([] {
      runningEngine()->persistedConfig()->setLastSuccessfulUploadTimestamp(0);
      runningEngine()->persistedConfig()->synchronizeToDisk();
    });
  }
}

// The set-up and the crash, each a program of its own.
TEST(CrashHandOverChild, DISABLED_Launch) {
  runHandOverLaunch(handOverVariable(kHandOverModeVariable));
  // Ended at once: the services' shutdown is not the subject.
  std::fflush(stdout);
  ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

// The launches after the crash, forked one by one from one started program.
TEST(CrashHandOverChild, DISABLED_Launches) {
  test::serveKilledLaunches([] { runHandOverLaunch("deliver"); });
}

class CrashHandOverKillSweepTest : public testing::TestWithParam<int> {
 protected:
  std::vector<std::string> childEnvironment(const std::string& mode) {
    return {std::string(kHandOverHomeVariable) + "=" + test::homePath(), std::string(kHandOverModeVariable) + "=" + mode,
            std::string(kHandOverCollectionVariable) + "=" + collection.baseUrl(),
            std::string(kHandOverReportVariable) + "=" + identifier,
            std::string(kHandOverPreparedVariable) + "=" + CRSFileManager().preparedPath() + "/" + identifier};
  }
  // The set-up's or the crash's launch, a program of its own.
  test::ChildOutcome launch(const std::string& mode) {
    test::ChildRun child = test::ChildRun::test("CrashHandOverChild.DISABLED_Launch", childEnvironment(mode),
                                                {.captureOutput = false,
                                                 .leakCheck = false,
                                                 .sanitizerSignals = mode != "crash"});
    return child.outcome();
  }

  // The home's entries but the snapshot.
  std::vector<fs::path> homeEntries() {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(test::homePath()))
      if (entry.path().filename() != kSnapshotName) entries.push_back(entry.path());
    return entries;
  }
  void takeSnapshot() {
    const fs::path snapshot = fs::path(test::homePath()) / kSnapshotName;
    fs::create_directories(snapshot);
    for (const fs::path& entry : homeEntries())
      fs::copy(entry, snapshot / entry.filename(), fs::copy_options::recursive);
  }
  void restoreSnapshot() {
    for (const fs::path& entry : homeEntries()) fs::remove_all(entry);
    const fs::path snapshot = fs::path(test::homePath()) / kSnapshotName;
    for (const auto& entry : fs::directory_iterator(snapshot))
      fs::copy(entry.path(), fs::path(test::homePath()) / entry.path().filename(), fs::copy_options::recursive);
  }

  // The collection service's copies of the report, from request `from` on.
  size_t reportsDelivered(const std::string& identifier, size_t from) {
    size_t count = 0;
    const std::vector<test::ReceivedRequest> requests = collection.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      for (const test::ReceivedSource& source : requests[i].sources) {
        if (source.logSource != 1206) continue;
        for (const std::string& payload : source.payloads) {
          test::DecodedReport decoded(payload);
          if (!decoded.ok) continue;
          for (const auto& [name, contents] : decoded.files())
            if (name == "metadata.crsrecord" && contents.find(identifier) != std::string::npos) ++count;
        }
      }
    }
    return count;
  }
  // The crash events "_ae" the measurement service took (in a whole batch
  // it answered with success) in uploads [from, to).
  size_t crashEventsDelivered(size_t from, size_t to = SIZE_MAX) {
    size_t count = 0;
    const std::vector<test::MeasurementRoutes::Upload> uploads = measurement.uploads();
    for (size_t i = from; i < std::min(to, uploads.size()); ++i) {
      if (!uploads[i].accepted()) continue;
      for (const auto& bundle : uploads[i].bundles)
        count += std::count(bundle.eventNames.begin(), bundle.eventNames.end(), "_ae");
    }
    return count;
  }
  // Whether the engine's database still holds the crash event in a queued
  // bundle, read as the next launch finds it.
  bool engineHoldsTheCrashEventQueued() {
    std::string database;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(test::homePath(), error), end; !error && entry != end;
         entry.increment(error)) {
      if (entry->path().filename() == kAPMDatabaseName && entry->path().string().find(kSnapshotName) == std::string::npos)
        database = entry->path().string();
    }
    const std::string scratch = (fs::temp_directory_path() / ("hand-over-read-" + identifier)).string();
    bool held = false;
    for (const auto& bundle : test::queuedBundlesInDatabase(database, scratch))
      held = held || std::ranges::count(bundle.eventNames, "_ae") > 0;
    fs::remove_all(scratch, error);
    return held;
  }

  // Whether the transport recorded the report as delivered.
  bool transportRecordedTheReport() {
    std::ifstream delivered(RDTCORFlatFileStorage::libraryDataStoragePath() + "/" +
                            kRDTCORRemovedEventIDsKeyPrefix + "1002");
    for (std::string line; std::getline(delivered, line);)
      if (line == identifier) return true;
    return false;
  }
  // Whether the transport holds the report, stored or batched.
  bool transportHoldsTheReport() {
    for (const std::string& root :
         {RDTCORFlatFileStorage::eventDataStoragePath(), RDTCORFlatFileStorage::batchDataStoragePath()}) {
      std::error_code error;
      for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename().string().starts_with(identifier)) return true;
    }
    return false;
  }
  // Whether the reporter's folders hold the report.
  bool reporterHoldsTheReport() {
    CRSFileManager tree;
    for (const auto& folder : {tree.activePathContents(), tree.processingPathContents(), tree.preparedPathContents()})
      for (const std::string& path : folder)
        if (fs::path(path).filename() == identifier) return true;
    return false;
  }

  std::string identifier;
  test::MeasurementRoutes measurement;
  test::CrashTestServer services{[this](httplib::Server& server) { measurement.attachTo(server); }};
  test::CollectionServer collection;
};

// The sweep in two shards, each its own test, so that CTest runs them side by
// side: each runs the full hand-over first, then every other kill point of
// it (a run of repeated entries, the report folder's files removed or a
// database's pages written, killed at its first, second and last).
constexpr int kHandOverShards = 2;
constexpr const char* kHandOverSweepName = "crash report hand-over";

TEST_P(CrashHandOverKillSweepTest, AKillAtAnyStepOfTheHandOverGivesOneReportAndOneCrashEvent) {
  ASSERT_EQ(launch("set-up").exitStatus, 0);
  ASSERT_EQ(launch("crash").signal, SIGSEGV);
  CRSFileManager tree;
  ASSERT_EQ(tree.activePathContents().size(), 1u);
  identifier = fs::path(tree.activePathContents()[0]).filename().string();
  takeSnapshot();

  size_t requestsBefore = 0;
  size_t uploadsBefore = 0;
  // A copy the service took from the killed launch, whose answer that
  // launch kept nothing of (the home still holds it as not sent), goes once
  // more: for the app it was not delivered. Judged after the kill, before
  // the launches after it.
  bool reportUnanswered = false;
  bool reportNowhere = false;
  bool crashEventUnanswered = false;
  std::string secondCopies;
  test::KillSweep sweep;
  sweep.name = kHandOverSweepName;
  sweep.prepare = [&] {
    restoreSnapshot();
    requestsBefore = collection.requests().size();
    uploadsBefore = measurement.uploads().size();
  };
  test::KilledLaunchServer launches("CrashHandOverChild.DISABLED_Launches", childEnvironment("deliver"));
  sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
    const bool killed = launches.launch(environment);
    // Wherever the kill fell, the next launch finds the report: still to
    // send (in the reporter's folders or the transport) or recorded as
    // delivered. Nowhere, it is lost to the app, delivered or not.
    const bool recorded = transportRecordedTheReport();
    reportNowhere = !recorded && !reporterHoldsTheReport() && !transportHoldsTheReport();
    reportUnanswered = reportsDelivered(identifier, requestsBefore) > 0 && !recorded && transportHoldsTheReport();
    crashEventUnanswered = crashEventsDelivered(uploadsBefore) > 0 && engineHoldsTheCrashEventQueued();
    return killed;
  };
  sweep.check = [&](int n) {
    EXPECT_FALSE(reportNowhere)
        << "the home holds the report nowhere: in no report folder, not in the transport, not recorded as delivered";
    // The owner's two launches after the kill; a launch that fails its
    // checks (it never delivered) fails the test.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(launches.launch({})) << "launch " << i + 1 << " after the kill";
    EXPECT_EQ(reportsDelivered(identifier, requestsBefore), reportUnanswered ? 2u : 1u)
        << "the report's copies at the collection service" << (reportUnanswered ? " (one sent unanswered)" : "");
    EXPECT_EQ(crashEventsDelivered(uploadsBefore), crashEventUnanswered ? 2u : 1u)
        << "the crash events at the measurement service" << (crashEventUnanswered ? " (one sent unanswered)" : "");
    if (reportUnanswered || crashEventUnanswered) {
      secondCopies += " " + std::to_string(n) + (reportUnanswered ? " (report)" : " (_ae)");
    }
  };
  // A clean run takes 59 steps: the report's moves, its symbolicated
  // copies and removal, the transport's files of it and the engine's
  // storing of its crash event.
  sweep.minSteps = 45;
  // Under ThreadSanitizer too: a shard takes about what it takes under
  // AddressSanitizer there.
  sweep.stride = kHandOverShards;
  sweep.first = GetParam() + 1;
  // Only the engine's database pages merge: the report's records in its
  // folder are each named and read apart (a report without its metadata is
  // not one without its log), so each of their removals is a kill point.
  sweep.alike = {test::kDatabasePagesAlike};
  const test::KillSweepFigures figures = test::runKillSweep(sweep);
  std::printf("kill sweep %s: a second copy allowed (sent, answered, still held) after N =%s\n", kHandOverSweepName,
              secondCopies.empty() ? " none" : secondCopies.c_str());
  EXPECT_GT(figures.runs, 1);
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashHandOverKillSweepTest, testing::Range(0, kHandOverShards));

// The engine uploads nothing of its own while a report is handed over (its
// plan waits a day after the data), so each full run takes the same steps,
// and the shards together walk each of them.
TEST(CrashHandOverKillSweepTest, TheShardsWalkedEveryStepOfTheLongestRun) {
  test::expectShardsWalkedEveryStep(kHandOverSweepName, kHandOverShards);
}

}  // namespace
}  // namespace tessera
