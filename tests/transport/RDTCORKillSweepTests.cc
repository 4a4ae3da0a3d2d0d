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
// store's folders for N = 1, 2, ... (tests/common/KillSweep.h); the launches
// after it run in this process, each with a store and an uploader of its
// own, until the store is empty.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/KillSweep.h"
#include "tests/common/TestHome.h"
#include "tests/transport/TransportTestSupport.h"

namespace tessera {
namespace {

using test::makeEvent;
namespace fs = std::filesystem;

constexpr const char* kSweepHomeVariable = "TESSERA_TRANSPORT_SWEEP_HOME";
// Which case the killed launch plays: "mixed" or "backlog".
constexpr const char* kSweepCaseVariable = "TESSERA_TRANSPORT_SWEEP_CASE";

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

// One attempt per target, as the coordinator makes them: crash reports and
// telemetry when they may (which also records the day of the check), the
// core record forced, so the wait its answer asks for holds nothing up.
// Each attempt is waited for to its end.
void uploadEveryTarget(test::TransportRig& rig) {
  const std::pair<RDTCORTarget, int64_t> attempts[] = {
      {kRDTCORTargetCSH, RDTCORUploadConditionWifiData},
      {kRDTCORTargetFLL, RDTCORUploadConditionWifiData | RDTCORUploadConditionHighPriority},
      {kRDTCORTargetINT, RDTCORUploadConditionWifiData}};
  for (const auto& [target, conditions] : attempts) {
    const int before = rig.uploadsFinished.load();
    rig.uploader->uploadTarget(target, conditions);
    rig.settle();
    if (rig.uploader->isCurrentlyUploading()) {
      ASSERT_TRUE(rig.waitForUploads(before + 1)) << "target " << target;
    }
  }
}

// The launch that is killed: stores its events (the mixed case), telling
// the parent of each one the store reported written, then uploads every
// target. One launch per fork of the server below.
void storeAndUploadLaunch() {
  const std::string folder = storageFolder();
  test::installKillPoints({.counts = [folder](std::string_view path) { return path.starts_with(folder); },
                           .sqlite = false});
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

bool storeIsEmpty() {
  for (const fs::path& path : test::filesBelow(storageFolder())) {
    const std::string parent = path.parent_path().parent_path().filename().string();
    if (parent == "rdt_event_data" || parent == "rdt_batch_data") return false;
  }
  return true;
}

// The sweep of one case ("mixed" or "backlog"), walking N = first,
// first + stride, ... and ending with the full run.
void sweepCase(const std::string& caseName, int stride, int first) {
  const bool mixed = caseName == "mixed";
  const std::vector<PlannedEvent> earlier = mixed ? kEarlierEvents : backlogEvents();
  test::CollectionServer server;
  server.pointServicesHere();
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
  fs::copy(storageFolder(), snapshot, fs::copy_options::recursive);

  std::vector<std::string> reported;
  size_t requestsBefore = 0;
  std::vector<int> resentAt;
  test::KillSweep sweep;
  sweep.name = "transport " + caseName;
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
    std::map<std::string, HeldEvent> held = eventsOnDisk();
    std::set<std::string> owed;
    std::map<RDTCORTarget, std::vector<std::string>> delivered;
    for (const auto& [payload, event] : held) {
      if (!delivered.count(event.target)) {
        delivered[event.target] = RDTCORFlatFileStorage::removedEventIDsInOrder(event.target);
      }
      const auto& ids = delivered[event.target];
      if (std::find(ids.begin(), ids.end(), event.eventID) == ids.end()) owed.insert(payload);
    }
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

    // The launches after it, until the store is empty (a backlog takes two
    // batches, and one may be left over to dissolve first).
    for (int launch = 0; launch < 4 && !storeIsEmpty(); ++launch) {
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
  const auto started = std::chrono::steady_clock::now();
  test::KillSweepFigures figures = test::runKillSweep(sweep);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string resent;
  for (int n : resentAt) resent += (resent.empty() ? "" : ", ") + std::to_string(n);
  std::printf("kill sweep %s: a second copy (sent, answered, not recorded) after N = %s; %.1f s\n",
              sweep.name.c_str(), resent.empty() ? "none" : resent.c_str(), seconds);
  const int walked = figures.steps >= sweep.first ? (figures.steps - sweep.first) / sweep.stride + 1 : 0;
  EXPECT_EQ(figures.runs, walked + 1) << "every step of the shard swept, then the full run";
  unsetenv(RULServicesBaseEnvironmentVariable);
}

TEST(TransportKillSweepTest, EveryStepOfAMixedLaunchDeliversEachEventOnce) { sweepCase("mixed", 1, 1); }

// The backlog walks some 520 steps, each with a relaunch that sends up to
// 300 events: six shards, each a test of its own that CTest runs beside the
// others; shard k walks N = k + 1, k + 7, ...
constexpr int kBacklogShards = 6;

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
