// A launch killed at any durable step of storing events and uploading them
// loses none and sends none twice: the launches after it deliver each event
// the store held exactly once. The one exception is a batch the service had
// answered while the dead launch had kept nothing of the answer (every event
// of the batch still held, none recorded as delivered): that batch is sent
// again, so its events reach the service at most twice. A batch of which one
// event is recorded or gone was answered for the launch, and none of it may
// come again.
//
// Two cases: a mixed launch (events of three targets, one left in a batch by
// the launch before), and a backlog of 300 crash reports, more than one batch
// takes, whose first batch of 256 is delivered, recorded and removed file by
// file while the sweep kills it.
//
// The killed launch is a fork of this test program started once (a
// DISABLED_ helper below), killed by itself at its N-th step under the
// store's folders for N = 1, 2, ... (tests/common/KillSweep.h; in the
// backlog, a batch's files moved in and removed are each killed at the
// first, second and last of the 256); the launches after it run in this
// process, each with a store and an uploader of its own, until the store is
// empty. The first of them sends what it found in its first tick (a batch
// per target at most): a launch after a kill does not hold what the dead one
// left until a later tick or launch.
//
// The sweep must see a fault of the kind it is there for: the killed launch
// can be run with the batch folder of a delivered batch removed before its
// record is written (made through the file manager, where the store removes
// it), and a sweep of that must fail.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/Reachability.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/KillSweep.h"
#include "tests/common/TestHome.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {
namespace {

using test::makeEvent;
namespace fs = std::filesystem;

constexpr const char* kSweepHomeVariable = "TESSERA_TRANSPORT_SWEEP_HOME";
// Which case the killed launch plays: "mixed" or "backlog".
constexpr const char* kSweepCaseVariable = "TESSERA_TRANSPORT_SWEEP_CASE";
// Set (to anything): the killed launch removes a delivered batch's folder
// before its record (RemovesBatchBeforeItsRecord below).
constexpr const char* kSweepFaultVariable = "TESSERA_TRANSPORT_SWEEP_FAULT";

struct PlannedEvent {
  RDTCORTarget target;
  std::string payload;
};
// Mixed: stored by the launch before the killed one, one left in a batch
// that launch never finished, one in the store; stored by the killed launch,
// crash reports, the core record, telemetry.
const std::vector<PlannedEvent> kEarlierEvents = {{kRDTCORTargetCSH, "crash-0"}, {kRDTCORTargetFLL, "record-0"}};
const std::vector<PlannedEvent> kLaunchEvents = {
    {kRDTCORTargetCSH, "crash-1"}, {kRDTCORTargetFLL, "record-1"}, {kRDTCORTargetINT, "telemetry-1"}};
// Backlog: more crash reports than the record of delivered events names at
// once, gathered offline by the launches before; the killed launch only
// uploads.
constexpr int kBacklogEvents = 300;
std::vector<PlannedEvent> backlogEvents() {
  std::vector<PlannedEvent> events;
  for (int i = 0; i < kBacklogEvents; ++i) events.push_back({kRDTCORTargetCSH, "backlog-" + std::to_string(i)});
  return events;
}

std::string storageFolder() { return RDTCOREventStoreRootPath() + "/RDTCORFlatFileStorage"; }

// What the store holds on disk: each event by payload, with its ID and
// target, stored or in a batch.
struct HeldEvent {
  std::string eventID;
  RDTCORTarget target = 0;
};
std::map<std::string, HeldEvent> eventsOnDisk() {
  std::map<std::string, HeldEvent> held;
  for (const fs::path& path : test::filesBelow(storageFolder())) {
    const std::string parent = path.parent_path().parent_path().filename().string();
    if (parent != "rdt_event_data" && parent != "rdt_batch_data") continue;
    foundation::Error error;
    auto event = std::dynamic_pointer_cast<RDTCOREvent>(
        RDTCORUnarchiveObject(RDTCOREvent::kClassName, path.string(), std::nullopt, &error));
    EXPECT_TRUE(event && event->serializedDataObjectBytes()) << path << " does not decode: " << error.description();
    if (!event || !event->serializedDataObjectBytes()) continue;
    const auto& bytes = *event->serializedDataObjectBytes();
    held[std::string(bytes.begin(), bytes.end())] = {event->eventID(), event->target()};
  }
  return held;
}

// Of the events held, those the service is owed: not recorded as delivered.
std::map<std::string, HeldEvent> owedEvents(const std::map<std::string, HeldEvent>& held) {
  std::map<std::string, HeldEvent> owed;
  std::map<RDTCORTarget, std::vector<std::string>> delivered;
  for (const auto& [payload, event] : held) {
    if (!delivered.count(event.target)) {
      delivered[event.target] = RDTCORFlatFileStorage::removedEventIDsInOrder(event.target);
    }
    const auto& ids = delivered[event.target];
    if (std::find(ids.begin(), ids.end(), event.eventID) == ids.end()) owed.emplace(payload, event);
  }
  return owed;
}

// The target's batch folders.
std::vector<fs::path> batchesOf(RDTCORTarget target) {
  std::vector<fs::path> batches;
  std::error_code error;
  for (fs::directory_iterator entry(RDTCORFlatFileStorage::batchDataStoragePath(), error), end;
       !error && entry != end; entry.increment(error)) {
    auto components = RDTCORFlatFileStorage::batchComponentsFromFilename(entry->path().filename().string());
    if (components && components->target == target) batches.push_back(entry->path());
  }
  return batches;
}
bool holdsBatchOf(RDTCORTarget target) { return !batchesOf(target).empty(); }

// The IDs of the target's events the store holds, stored or batched, and its
// record does not name as delivered, read from the files' names alone (a
// backlog's hundreds of events are not decoded at every look).
std::set<std::string> owedIDsOf(RDTCORTarget target) {
  const std::vector<std::string> delivered = RDTCORFlatFileStorage::removedEventIDsInOrder(target);
  const std::set<std::string> recorded(delivered.begin(), delivered.end());
  std::vector<fs::path> folders = batchesOf(target);
  folders.push_back(test::eventFolder(target));
  std::set<std::string> owed;
  for (const fs::path& folder : folders) {
    for (const fs::path& path : test::filesBelow(folder)) {
      auto event = RDTCORFlatFileStorage::eventComponentsFromFilename(path.filename().string());
      if (event && !recorded.count(event->eventID)) owed.insert(event->eventID);
    }
  }
  return owed;
}

// One attempt per target, as the coordinator makes them: crash reports and
// telemetry when they may (which also records the day of the check), the
// core record forced, so the wait its answer asks for holds nothing up.
// Each attempt that has work on disk is waited for to its end, told by its
// outcome: the batch of what the target is owed answered, and no batch
// folder of the target left (delivered and removed, or dissolved back into
// the store). An attempt with neither owed events nor a batch to dissolve
// takes no step (the launches before made every target's folder).
void uploadEveryTarget(test::TransportRig& rig) {
  const std::pair<RDTCORTarget, int64_t> attempts[] = {
      {kRDTCORTargetCSH, RDTCORUploadConditionWifiData},
      {kRDTCORTargetFLL, RDTCORUploadConditionWifiData | RDTCORUploadConditionHighPriority},
      {kRDTCORTargetINT, RDTCORUploadConditionWifiData}};
  for (const auto& [target, conditions] : attempts) {
    const bool owes = !owedIDsOf(target).empty();
    const bool leftover = holdsBatchOf(target);
    const int before = rig.uploadsFinished.load();
    rig.uploader->uploadTarget(target, conditions);
    if (!owes && !leftover) continue;
    ASSERT_TRUE(test::waitUntil([&, target = target] {
      return (!owes || rig.uploadsFinished.load() > before) && !holdsBatchOf(target);
    })) << "target " << target << (owes ? ": its owed events were not sent and their batch removed"
                                        : ": its leftover batch was not dissolved");
    // The block of the store that removed the folder returns, and with it
    // the step's count.
    rig.storage->storageQueue()->sync([] {});
  }
}

// The fault the sweep must see: the batch folder of a delivered batch goes
// before the record of its events is written. It is made where the record is
// written, through the file manager the store uses: each batch folder of the
// target whose events the new record all names is removed first, as the
// store's removal would remove it. A kill inside that removal leaves part of
// a delivered batch held and unrecorded: the next launch sends it again.
class RemovesBatchBeforeItsRecord final : public test::FaultyFileManager {
 public:
  using foundation::FileManager::writeFileAtomically;
  bool writeFileAtomically(const std::string& path, const void* bytes, size_t length, foundation::Error* error,
                           mode_t permissions) override {
    const std::string prefix = RDTCORFlatFileStorage::libraryDataStoragePath() + "/" + kRDTCORRemovedEventIDsKeyPrefix;
    if (path.starts_with(prefix)) {
      const std::string text(static_cast<const char*>(bytes), length);
      std::set<std::string> recorded;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) recorded.insert(line);
      removeBatchesNamedBy(std::stol(path.substr(prefix.size())), recorded);
    }
    return FaultyFileManager::writeFileAtomically(path, bytes, length, error, permissions);
  }

 private:
  void removeBatchesNamedBy(RDTCORTarget target, const std::set<std::string>& recorded) {
    const std::string root = RDTCORFlatFileStorage::batchDataStoragePath();
    for (const std::string& name : contentsOfDirectory(root).value_or(std::vector<std::string>{})) {
      auto batch = RDTCORFlatFileStorage::batchComponentsFromFilename(name);
      if (!batch || batch->target != target) continue;
      const std::string folder = root + "/" + name;
      bool named = true;
      for (const std::string& file : contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
        auto event = RDTCORFlatFileStorage::eventComponentsFromFilename(file);
        named = named && event && recorded.count(event->eventID);
      }
      if (!named) continue;
      // Entry by entry, each removal a step of its own.
      for (const std::string& file : contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
        removeEntry(folder + "/" + file);
      }
      removeEntry(folder);
    }
  }
};

// The launch that is killed: stores its events (the mixed case), telling
// the parent of each one the store reported written, then uploads every
// target. One launch per fork of the server below.
void storeAndUploadLaunch() {
  const std::string folder = storageFolder();
  test::installKillPoints({.counts = [folder](std::string_view path) { return path.starts_with(folder); },
                           .sqlite = false});
  // Around the counting manager, so the fault's removals are steps too.
  // The launch ends with its process, the fault with it.
  if (std::getenv(kSweepFaultVariable)) {
    foundation::FileManager::setDefaultManagerForTesting(std::make_shared<RemovesBatchBeforeItsRecord>());
  }
  test::TransportRig rig;
  if (std::string(std::getenv(kSweepCaseVariable)) == "mixed") {
    for (const PlannedEvent& planned : kLaunchEvents) {
      ASSERT_TRUE(
          test::storeAndWait(*rig.storage, makeEvent(planned.target, kRDTCOREventQosDefault, planned.payload)));
      test::tellParent("stored " + planned.payload);
    }
  }
  uploadEveryTarget(rig);
}

TEST(TransportSweepChild, DISABLED_Launches) {
  ASSERT_FALSE(test::enterParentHome(kSweepHomeVariable).empty());
  test::serveKilledLaunches(storeAndUploadLaunch);
}

// The payloads of each request the service took in [from, to), leaving out
// those sent to refusedPath (answered with a server error).
std::vector<std::vector<std::string>> acceptedRequests(const test::CollectionServer& server, size_t from,
                                                       size_t to, const std::string& refusedPath = "") {
  std::vector<std::vector<std::string>> accepted;
  std::vector<test::ReceivedRequest> requests = server.requests();
  for (size_t i = from; i < std::min(to, requests.size()); ++i) {
    if (requests[i].path == refusedPath) continue;
    std::vector<std::string>& payloads = accepted.emplace_back();
    for (const auto& source : requests[i].sources) {
      payloads.insert(payloads.end(), source.payloads.begin(), source.payloads.end());
    }
  }
  return accepted;
}

// The first launch after a kill, as the application makes it: its
// coordinator's first tick asks every target at once, and no second tick
// comes within the launch. By then crash reports and telemetry, which go
// straight away, have sent the oldest batch of what the store owed them
// (all of it, but in a backlog) and their batches are gone. (The core
// records wait as the service asks after any answer to their group, as one
// to a crash report that went first in the tick.)
void firstLaunchSendsWhatItFound(const test::CollectionServer& server, size_t requestsBefore,
                                 const std::map<std::string, HeldEvent>& owed) {
  // Per target: the IDs owed, and how many of them the first batch takes.
  std::map<RDTCORTarget, std::set<std::string>> owedIDs;
  for (const auto& [payload, event] : owed) {
    if (event.target == kRDTCORTargetCSH || event.target == kRDTCORTargetINT) {
      owedIDs[event.target].insert(event.eventID);
    }
  }
  test::TransportRig rig(/*withCoordinator=*/true);
  const std::shared_ptr<RDTCORUploadCoordinator>& coordinator = rig.storage->uploadCoordinator();
  coordinator->setTimerInterval(86400ULL * 1000000000ULL);
  coordinator->startTimer();
  // Looked for on disk: what was delivered is recorded and its batch gone.
  std::string missing;
  const bool delivered = test::waitUntil(
      [&] {
        missing.clear();
        for (const auto& [target, ids] : owedIDs) {
          const std::set<std::string> held = owedIDsOf(target);
          const size_t gone = std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return !held.count(id); });
          if (gone < std::min(ids.size(), kRDTCORBatchEventsMax) || holdsBatchOf(target)) {
            missing += " target " + std::to_string(target) + ": " + std::to_string(gone) + " of " +
                       std::to_string(ids.size()) + " delivered" +
                       (holdsBatchOf(target) ? ", a batch still held;" : ";");
          }
        }
        return missing.empty();
      },
      test::kWaitDeadline, test::pauseBetweenCostlyChecks);
  EXPECT_TRUE(delivered) << "the launch after the kill did not send at its first tick what it found:" << missing;
  coordinator->appWillTerminate(*RDTCORApplication::sharedApplication());
  // And the service has them.
  std::map<RDTCORTarget, size_t> got;
  for (const auto& request : acceptedRequests(server, requestsBefore, SIZE_MAX)) {
    for (const std::string& payload : request) {
      if (auto found = owed.find(payload); found != owed.end()) ++got[found->second.target];
    }
  }
  for (const auto& [target, ids] : owedIDs) {
    EXPECT_GE(got[target], std::min(ids.size(), kRDTCORBatchEventsMax))
        << "target " << target << ": the service's copies of what the launch after the kill found";
  }
}

bool storeIsEmpty() {
  for (const fs::path& path : test::filesBelow(storageFolder())) {
    const std::string parent = path.parent_path().parent_path().filename().string();
    if (parent == "rdt_event_data" || parent == "rdt_batch_data") return false;
  }
  return true;
}

// The sweep of one case ("mixed" or "backlog"), walking N = first,
// first + stride, ... and ending with the full run.
void sweepCase(const std::string& caseName, int stride, int first, bool fault = false) {
  const bool mixed = caseName == "mixed";
  const std::vector<PlannedEvent> earlier = mixed ? kEarlierEvents : backlogEvents();
  test::CollectionServer server;
  server.pointServicesHere();
  // The first launch after a kill uploads as its coordinator's tick finds
  // the network.
  RDTCORReachability::sharedInstance()->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);
  // The killed launch meets a server error for telemetry, so the uploader's
  // record of a run of errors is written (and removed by the delivery after).
  const std::string telemetryPath = RDTCCTUploader::serverURLForTarget(kRDTCORTargetINT)->path();
  ASSERT_NE(telemetryPath, RDTCCTUploader::serverURLForTarget(kRDTCORTargetCSH)->path());

  // The launches before. Mixed: one crash report left in a batch never sent,
  // one record stored; backlog: every crash report stored. Kept as a copy
  // that is laid anew before every launch.
  const fs::path snapshot = fs::path(test::homePath()) / "storage-before";
  {
    auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    for (const PlannedEvent& planned : earlier) {
      ASSERT_TRUE(test::storeAndWait(*storage, makeEvent(planned.target, kRDTCOREventQosDefault, planned.payload)));
      if (mixed && planned.target == kRDTCORTargetCSH) {
        ASSERT_TRUE(test::batchAndWait(*storage, kRDTCORTargetCSH));
      }
    }
    storage->storageQueue()->sync([] {});
  }
  // The launches before asked every target, which made its folder.
  for (RDTCORTarget target : {kRDTCORTargetFLL, kRDTCORTargetCSH, kRDTCORTargetINT}) {
    fs::create_directories(test::eventFolder(target));
  }
  fs::copy(storageFolder(), snapshot, fs::copy_options::recursive);

  std::vector<std::string> reported;
  size_t requestsBefore = 0;
  std::vector<int> resentAt;
  test::KillSweep sweep;
  sweep.name = "transport " + caseName + (fault ? ", batch folder removed before its record" : "");
  sweep.prepare = [&] {
    fs::remove_all(storageFolder());
    fs::copy(snapshot, storageFolder(), fs::copy_options::recursive);
    requestsBefore = server.requestCount();
    reported.clear();
    server.setAnswerForPath(telemetryPath, {500, ""});
  };
  test::KilledLaunchServer launches("TransportSweepChild.DISABLED_Launches",
                                    {std::string(kSweepHomeVariable) + "=" + test::homePath()});
  sweep.killedLaunch = [&](int, std::vector<std::string> environment) {
    environment.push_back(std::string(kSweepCaseVariable) + "=" + caseName);
    if (fault) environment.push_back(std::string(kSweepFaultVariable) + "=1");
    std::vector<std::string> told;
    const bool killed = launches.launch(environment, &told);
    for (const std::string& line : told) {
      if (line.rfind("stored ", 0) == 0) reported.push_back(line.substr(7));
    }
    return killed;
  };
  sweep.check = [&](int n) {
    // What the dead launch left: the events still held and not recorded as
    // delivered are owed to the service.
    const std::map<std::string, HeldEvent> held = eventsOnDisk();
    const std::map<std::string, HeldEvent> owed = owedEvents(held);
    // A request the service answered whose events the dead launch left all
    // held and none recorded: the launch may never have had the answer, and
    // that request alone may arrive a second time. One of whose events is
    // recorded or gone was answered for the launch: none of it may return.
    const size_t requestsOfTheDead = server.requestCount();
    std::map<std::string, int> sentByTheDead;
    std::set<std::string> unanswered;
    for (const auto& request : acceptedRequests(server, requestsBefore, requestsOfTheDead, telemetryPath)) {
      const bool keptNothing =
          std::all_of(request.begin(), request.end(), [&](const std::string& payload) { return owed.count(payload); });
      for (const std::string& payload : request) {
        ++sentByTheDead[payload];
        if (keptNothing) unanswered.insert(payload);
      }
    }
    server.setAnswerForPath(telemetryPath, {200, ""});

    firstLaunchSendsWhatItFound(server, requestsOfTheDead, owed);
    // The launches after it, until the store is empty (the rest of a
    // backlog).
    for (int launch = 0; launch < 3 && !storeIsEmpty(); ++launch) {
      test::TransportRig rig;
      uploadEveryTarget(rig);
    }
    EXPECT_TRUE(storeIsEmpty()) << "four launches left events in the store";

    std::map<std::string, int> received = sentByTheDead;
    for (const auto& request : acceptedRequests(server, requestsOfTheDead, SIZE_MAX)) {
      for (const std::string& payload : request) ++received[payload];
    }
    std::set<std::string> mustArrive(reported.begin(), reported.end());
    for (const PlannedEvent& planned : earlier) mustArrive.insert(planned.payload);
    for (const auto& [payload, event] : held) mustArrive.insert(payload);
    for (const std::string& payload : mustArrive) {
      EXPECT_TRUE(received.count(payload)) << payload << " was lost";
    }
    // The printout names only the second copies allowed; any other fails
    // above.
    bool resent = false;
    for (const auto& [payload, count] : received) {
      EXPECT_LE(count, unanswered.count(payload) ? 2 : 1) << payload << " reached the service " << count << " times";
      resent = resent || (count == 2 && unanswered.count(payload));
    }
    if (resent) resentAt.push_back(n);
  };
  // Mixed: some 40 steps. Backlog: a full batch's files moved in and
  // removed, besides the bookkeeping.
  sweep.minSteps = mixed ? 30 : 2 * static_cast<int>(kRDTCORBatchEventsMax);
  sweep.stride = stride;
  sweep.first = first;
  // A backlog's batch is its event files moved in one by one and, once
  // delivered, removed one by one: files of one batch, which the store
  // sends or keeps alike, so the kills at the first, second, last and one
  // drawn between of each such run stand for the rest.
  if (!mixed) {
    const auto inABatch = [](std::string_view place) { return place.find("/rdt_batch_data/") != std::string_view::npos; };
    sweep.alike = {{"move", inABatch, "a batch's event files moved in"},
                   {"remove", inABatch, "a delivered batch's event files"},
                   test::kDatabasePagesAlike};
  }
  const auto started = std::chrono::steady_clock::now();
  test::KillSweepFigures figures = test::runKillSweep(sweep);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string resent;
  for (int n : resentAt) resent += (resent.empty() ? "" : ", ") + std::to_string(n);
  std::printf("kill sweep %s: a second copy (sent, answered, not recorded) after N = %s; %.1f s\n",
              sweep.name.c_str(), resent.empty() ? "none" : resent.c_str(), seconds);
  if (mixed) {
    const int walked = figures.steps >= sweep.first ? (figures.steps - sweep.first) / sweep.stride + 1 : 0;
    EXPECT_EQ(figures.runs, walked + 1) << "every step of the shard swept, then the full run";
  }
  unsetenv(RULServicesBaseEnvironmentVariable);
}

TEST(TransportKillSweepTest, EveryStepOfAMixedLaunchDeliversEachEventOnce) { sweepCase("mixed", 1, 1); }

// The sweep is not blind to the fault it is there for: with the folder of a
// delivered batch removed before its record, a kill inside the removal
// leaves part of the batch held and unrecorded, the next launch sends that
// part a second time, and the sweep fails. Its failures are caught here, so
// this test fails when the sweep finds none (or fails for another reason).
TEST(TransportKillSweepFaultTest, ABatchFolderRemovedBeforeItsRecordFailsTheSweep) {
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter catching(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                       &failures);
    sweepCase("mixed", 1, 1, /*fault=*/true);
  }
  // Each failure carries the sweep's trace, "... N=<n>, last step ...".
  std::string caughtAt;
  std::string others;
  for (int i = 0; i < failures.size(); ++i) {
    const std::string message = failures.GetTestPartResult(i).message();
    if (message.find("reached the service 2 times") != std::string::npos ||
        message.find(" was lost") != std::string::npos) {
      const size_t at = message.find("N=");
      caughtAt += " " + (at == std::string::npos ? "?" : message.substr(at + 2, message.find(',', at) - at - 2));
    } else {
      others += "\n" + message;
    }
  }
  std::printf("kill sweep transport mixed, batch folder removed before its record: caught after N =%s\n",
              caughtAt.empty() ? " none" : caughtAt.c_str());
  EXPECT_FALSE(caughtAt.empty()) << "the sweep did not see part of a delivered batch sent again";
  EXPECT_TRUE(others.empty()) << "the sweep failed for another reason:" << others;
}

// The backlog takes some 520 steps, all but a dozen of them the moves of a
// batch's 256 files and their removals, merged into kills at the first,
// second and last of each; each kill's relaunch sends up to 300 events. Two
// shards, each a test of its own that CTest runs beside the other.
constexpr int kBacklogShards = 2;

class TransportBacklogKillSweepTest : public testing::TestWithParam<int> {};

TEST_P(TransportBacklogKillSweepTest, EveryStepOfABacklogUploadDeliversEachEventOnce) {
  sweepCase("backlog", kBacklogShards, GetParam() + 1);
}

INSTANTIATE_TEST_SUITE_P(Shards, TransportBacklogKillSweepTest, testing::Range(0, kBacklogShards));

// One process, one uploader, no timer: each full run takes the same steps,
// and the shards together walk each of them.
TEST(TransportBacklogKillSweepTest, TheShardsWalkedEveryStepOfTheLongestRun) {
  test::expectShardsWalkedEveryStep("transport backlog", kBacklogShards);
}

}  // namespace
}  // namespace tessera
