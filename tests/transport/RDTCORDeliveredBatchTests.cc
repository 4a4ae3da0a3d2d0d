// A batch the service answered is delivered: its events are recorded as such
// before its folder goes, and a folder that outlived the record (a kill, a
// failed write) never returns them to the store to be sent again, nor loses
// one that was not delivered.
#include <gtest/gtest.h>

#include "tests/common/FaultyFileManager.h"
#include "tests/transport/TransportTestSupport.h"

namespace tessera {
namespace {

using test::makeEvent;
using test::storeAndWait;
namespace fs = std::filesystem;

class DeliveredBatchTest : public testing::Test {
 protected:
  std::shared_ptr<RDTCORFlatFileStorage> storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);

  void sync() { storage->storageQueue()->sync([] {}); }

  // Stores events with these payloads for 1002 and batches them all.
  RDTCORBatchID batchOf(std::initializer_list<const char*> payloads) {
    for (const char* payload : payloads) EXPECT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, payload)));
    std::optional<RDTCORBatchID> id = test::batchAndWait(*storage, kRDTCORTargetCSH);
    EXPECT_TRUE(id);
    return id.value_or(-1);
  }
  fs::path batchFolder() {
    for (const auto& entry : fs::directory_iterator(RDTCORFlatFileStorage::batchDataStoragePath())) return entry.path();
    return {};
  }
  bool known(const std::string& eventID) {
    dispatch::Semaphore done(0);
    bool answer = false;
    storage->hasEventWithID(kRDTCORTargetCSH, eventID, [&](bool known) {
      answer = known;
      done.signal();
    });
    EXPECT_TRUE(done.wait(10));
    return answer;
  }
  static std::string idOf(const fs::path& eventFile) {
    return RDTCORFlatFileStorage::eventComponentsFromFilename(eventFile.filename().string())->eventID;
  }
};

// Killed after the record of a delivered batch was written and before its
// folder went: dissolving the leftover (as the next launch's upload does)
// drops the recorded events and returns only the one that was not sent.
TEST_F(DeliveredBatchTest, ALeftoverBatchDropsTheEventsRecordedAsDelivered) {
  const RDTCORBatchID id = batchOf({"sent-1", "sent-2"});
  const fs::path folder = batchFolder();
  storage->storageQueue()->sync(
      [&] { ASSERT_TRUE(RDTCORFlatFileStorage::recordRemovedEvents(kRDTCORTargetCSH, folder.string())); });
  // An event the record does not hold, in the same folder.
  ASSERT_TRUE(storeAndWait(*storage, makeEvent(kRDTCORTargetCSH, 3, "unsent")));
  const fs::path unsent = test::filesBelow(test::eventFolder(kRDTCORTargetCSH)).at(0);
  fs::rename(unsent, folder / unsent.filename());

  storage->removeBatchWithID(id, false, nullptr);
  sync();
  EXPECT_EQ(test::batchFolderCount(), 0u);
  const std::vector<fs::path> returned = test::filesBelow(test::eventFolder(kRDTCORTargetCSH));
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].filename(), unsent.filename());
}

// The record of a delivered batch cannot be written (a full disk): the batch
// stays, out of the store and still known, also when dissolved, until a
// removal can record it; then it goes and its events stay known.
TEST_F(DeliveredBatchTest, ADeliveredBatchStaysUntilItsEventsAreRecorded) {
  const RDTCORBatchID id = batchOf({"sent-1", "sent-2"});
  const std::string eventID = idOf(test::filesBelow(batchFolder()).at(0));
  {
    test::FaultyFileManagerScope files(
        {{.method = test::FaultyFileManager::Method::kWriteFileAtomically,
          .pathContains = std::string(kRDTCORRemovedEventIDsKeyPrefix) + std::to_string(kRDTCORTargetCSH)}});
    for (bool deleteEvents : {true, false}) {
      SCOPED_TRACE(deleteEvents ? "delivered" : "dissolved afterwards");
      storage->removeBatchWithID(id, deleteEvents, nullptr);
      sync();
      EXPECT_EQ(test::batchedEventCount(), 2u) << "the batch went unrecorded";
      EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u) << "delivered events went back to be sent again";
      EXPECT_TRUE(known(eventID));
    }
    EXPECT_GE(files->failures(), 2);
  }
  storage->removeBatchWithID(id, false, nullptr);
  sync();
  EXPECT_EQ(test::batchFolderCount(), 0u);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
  EXPECT_TRUE(known(eventID)) << "recorded once the write went through";
}

}  // namespace
}  // namespace tessera
