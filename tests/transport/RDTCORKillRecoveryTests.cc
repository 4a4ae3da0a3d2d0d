// A process killed with SIGKILL while storing, or while a batch is on the
// network, loses no event it had reported stored: the next process finds
// them all and uploads them.
//
// The killed process is this test program itself, started again to run one
// of the DISABLED_ helpers below in the parent's home folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "tests/common/ChildRun.h"
#include "tests/common/KillPoints.h"
#include "tests/common/TestHome.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/CollectionServer.h"
#include "tests/transport/TransportTestSupport.h"

namespace tessera {
namespace {

using test::makeEvent;
namespace fs = std::filesystem;

constexpr const char* kChildHomeVariable = "TESSERA_TRANSPORT_CHILD_HOME";

// Moves the helper into the parent's home: its own fresh one is dropped.
void enterParentHome() {
  const std::string home = test::enterParentHome(kChildHomeVariable);
  ASSERT_FALSE(home.empty());
}

// Stores events as fast as it can and writes the payload of every event the
// store reported written to standard output, until it is killed.
TEST(TransportKillChild, DISABLED_StoreUntilKilled) {
  enterParentHome();
  auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  for (int burst = 0; burst < 2000; ++burst) {
    dispatch::Semaphore done(0);
    for (int i = 0; i < 16; ++i) {
      std::string payload = "e" + std::to_string(burst * 16 + i);
      storage->storeEvent(makeEvent(kRDTCORTargetFLL, 3, payload), [payload, &done](bool stored, auto) {
        if (stored) {
          std::string line = payload + "\n";
          (void)!::write(STDOUT_FILENO, line.data(), line.size());
        }
        done.signal();
      });
    }
    for (int i = 0; i < 16; ++i) done.wait();
  }
  ::pause();
}

// Starts an upload of target 1002 to the service of the environment and
// waits to be killed while it is in flight.
TEST(TransportKillChild, DISABLED_UploadUntilKilled) {
  enterParentHome();
  test::TransportRig rig;
  rig.uploader->uploadTarget(kRDTCORTargetCSH, RDTCORUploadConditionWifiData);
  ::pause();
}

class KillRecoveryTest : public testing::Test {
 protected:
  void TearDown() override {
    child_.reset();
    unsetenv(RULServicesBaseEnvironmentVariable);
  }

  // Runs the helper in a new process of this program; its standard output
  // is readable through readLines().
  void spawnHelper(const std::string& name) {
    child_.emplace(test::ChildRun::test("TransportKillChild." + name,
                                        {std::string(kChildHomeVariable) + "=" + test::homePath()}));
    ASSERT_TRUE(child_->started());
  }

  // Reads whole lines until count have come (or the stream ends).
  std::vector<std::string> readLines(size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
      std::optional<std::string> line = child_->readLine();
      if (!line) break;
      if (!line->empty() && (*line)[0] == 'e') lines.push_back(*line);
    }
    return lines;
  }

  void killHelper() { EXPECT_TRUE(child_->kill()); }

  std::optional<test::ChildRun> child_;
};

// Killed at seeded points while storing: every event file that is left
// decodes whole, none is there twice or was never started, and the next
// process finds every event that was reported stored.
TEST_F(KillRecoveryTest, KilledWhileStoringLosesNoReportedEventAndLeavesNoTornOrExtraOne) {
  SCOPED_TRACE(test::killSeedTrace());
  for (int steps : test::killPoints(4, 1, 300)) {
    SCOPED_TRACE("killed after " + std::to_string(steps) + " reported events");
    std::error_code ignored;
    fs::remove_all(fs::path(RDTCOREventStoreRootPath()) / "RDTCORFlatFileStorage", ignored);
    spawnHelper("DISABLED_StoreUntilKilled");
    std::vector<std::string> reported = readLines(steps);
    ASSERT_EQ(reported.size(), static_cast<size_t>(steps));
    killHelper();
    // Lines written before the kill are still in the pipe.
    std::vector<std::string> more = readLines(SIZE_MAX);
    reported.insert(reported.end(), more.begin(), more.end());

    // The child stores bursts of 16 and starts one only when the one before
    // has finished: nothing past the burst after the last reported one began.
    int highest = 0;
    for (const std::string& payload : reported) highest = std::max(highest, std::atoi(payload.c_str() + 1));
    const int started = (highest / 16 + 2) * 16;
    std::multiset<std::string> onDisk;
    for (const fs::path& path : test::filesBelow(test::eventFolder(kRDTCORTargetFLL))) {
      foundation::Error error;
      auto event = std::dynamic_pointer_cast<RDTCOREvent>(
          RDTCORUnarchiveObject(RDTCOREvent::kClassName, path.string(), std::nullopt, &error));
      ASSERT_TRUE(event && event->serializedDataObjectBytes()) << path << " is torn: " << error.description();
      const std::string payload(event->serializedDataObjectBytes()->begin(), event->serializedDataObjectBytes()->end());
      EXPECT_EQ(onDisk.count(payload), 0u) << payload << " is stored twice";
      EXPECT_TRUE(payload.size() > 1 && payload[0] == 'e' && std::atoi(payload.c_str() + 1) < started)
          << payload << " was never stored";
      onDisk.insert(payload);
    }

    // The next process: every reported event is there, in batches (one
    // takes at most kRDTCORBatchEventsMax).
    auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    std::set<std::string> found;
    for (bool more = true; more;) {
      dispatch::Semaphore done(0);
      storage->batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(kRDTCORTargetFLL),
                                      foundation::Date::fromTimeIntervalSinceNow(600), [&](auto, auto events) {
                                        more = events && !events->empty();
                                        if (more) {
                                          EXPECT_LE(events->size(), kRDTCORBatchEventsMax);
                                          for (const auto& event : *events)
                                            found.emplace(event->serializedDataObjectBytes()->begin(),
                                                          event->serializedDataObjectBytes()->end());
                                        }
                                        done.signal();
                                      });
      ASSERT_TRUE(done.wait(test::kWaitDeadlineSeconds));
    }
    for (const std::string& payload : reported) EXPECT_TRUE(found.count(payload)) << payload << " was lost";
    EXPECT_EQ(found.size(), onDisk.size());
    child_.reset();
  }
}

TEST_F(KillRecoveryTest, KilledWhileUploadingLosesNoEvent) {
  test::CollectionServer server;
  server.pointServicesHere();
  std::set<std::string> stored;
  {
    auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    for (int i = 0; i < 25; ++i) {
      stored.insert("e" + std::to_string(i));
      ASSERT_TRUE(test::storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "e" + std::to_string(i))));
    }
  }

  server.holdRequests();
  spawnHelper("DISABLED_UploadUntilKilled");
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].payloads(), stored);
  killHelper();
  server.release();
  // The dead process's batch is still on disk, holding every event.
  EXPECT_EQ(test::batchFolderCount(), 1u);
  EXPECT_EQ(test::batchedEventCount(), stored.size());

  server.setAnswer({200, ""});
  test::TransportRig rig;
  rig.uploader->uploadTarget(kRDTCORTargetCSH, RDTCORUploadConditionWifiData);
  ASSERT_TRUE(rig.waitForUploads(1));
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].payloads(), stored);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
}

}  // namespace
}  // namespace tessera
