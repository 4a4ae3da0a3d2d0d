// An atomic write killed mid-way leaves its hidden temporary beside the file
// it was for. Outside the camera's own folders each store puts its folder
// right when it next opens in the process that holds the home: the crash
// reporter's settings plist, the instance ID plist, the heartbeat file, the
// crash reporter's cache key, launch marker and packages, and the event
// store's events and values. Only a temporary of the exact shape of the
// store's file goes, and only when it may be what the write left; each
// removal and each file kept is said in its own line.
//
// The opening run is this test program itself, started again to run the
// DISABLED_ helper below in the parent's home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crash/report/CRSFileManager.h"
#include "crash/reporter/CRSReportManager.h"
#include "crash/settings/CRSUserDefaults.h"
#include "installations/RUDInstallationsIIDStore.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULHeartbeatDateStorage.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "transport/RDTCORFlatFileStorage.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoresChildHomeVariable = "TESSERA_STORES_CHILD_HOME";
constexpr const char* kHeartbeatFileName = "heartbeats";

// Opens each store as a run does before it writes there.
TEST(KilledWriteTemporariesChild, DISABLED_OpenStores) {
  ASSERT_FALSE(test::enterParentHome(kStoresChildHomeVariable).empty());
  dispatch::RunLoop::markMainThread();
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  CRSUserDefaults settings;
  RULHeartbeatDateStorage(kHeartbeatFileName).setHearbeatDate(foundation::Date::now(), "tag");
  RUDInstallationsIIDStore().deleteIIDFlagFromPlist(nullptr);
  CRSReportManager::removeKilledWritesTemporaries(CRSFileManager());
  bool measured = false;
  RDTCORFlatFileStorage::sharedInstance()->storageSizeWithCallback([&](uint64_t) { measured = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return measured; }, test::kWaitDeadlineSeconds));
}

struct Store {
  std::string owner;   // as its lines name it
  std::string folder;  // where it writes
  std::string name;    // the file it writes there
  std::string cut;     // what its write may leave cut short
};

// In each store's folder, one temporary of its file cut short by a kill,
// and two of the same exact shape that are the owner's: one that is not the
// start of the store's format (or is larger than it writes), one that is a
// second name of the owner's notes.
TEST(KilledWriteTemporaries, EachStoreRemovesItsKilledWritesTemporariesAndKeepsTheOwnersOfTheSameShape) {
  const std::string support = system::applicationSupportDirectory();
  const CRSFileManager crash;
  const std::string events = RDTCORFlatFileStorage::eventDataStoragePath() + "/1";
  const std::string event =
      RDTCORFlatFileStorage::eventFileName("ev1", 1, foundation::Date::now().addingTimeInterval(86400), "m");
  const std::vector<Store> stores = {
      {"the crash reporter's settings", support + "/zaz.udodoviruze", "CRSUserDefaults.plist", "<?xml vers"},
      {"the heartbeat storage", RULHeartbeatDateStorage::directoryPathURL(), kHeartbeatFileName, "TKA1\x01"},
      {"the instance ID plist", support + "/Revavi/VevivideInstanceID", "zoz.revavi.iid-keypair.plist", "bplist0"},
      {"the crash reporter's settings cache key", crash.settingsDirectoryPath(), "cache-key.json", "{\"created"},
      {"the crash reporter's launch marker", crash.structurePath(), "launchmarker", ""},
      {"the crash reporter's packages", crash.legacyPreparedPath(),
       "0F0E0D0C-0B0A-4908-8706-050403020100.multipartmime", "MIME-Version: 1.0\r\nContent"},
      {"the event store's events", events, event, "TKA1"},
      {"the event store's values", RDTCORFlatFileStorage::libraryDataStoragePath(), "a-value", "any bytes"},
  };
  const std::string notes = "the owner's notes, not to be lost";
  const std::string notesPath = test::homePath() + "/notes.txt";
  test::plantFile(notesPath, notes);
  // Where the store's format has no signature, larger than it writes.
  const auto owners = [&](const Store& store) {
    return store.owner == "the event store's values" ? std::string(70000, 'x') : notes;
  };
  for (const Store& store : stores) {
    test::plantFile(store.folder + "/." + store.name + ".tmp-Cut111", store.cut);
    test::plantFile(store.folder + "/." + store.name + ".tmp-Own222", owners(store));
    fs::create_hard_link(notesPath, store.folder + "/." + store.name + ".tmp-Own333");
  }

  std::optional<test::ChildRun> child;
  child.emplace(test::ChildRun::test("KilledWriteTemporariesChild.DISABLED_OpenStores",
                                     {std::string(kStoresChildHomeVariable) + "=" + test::homePath()},
                                     {.leakCheck = false}));
  ASSERT_TRUE(child->started());
  ASSERT_EQ(child->wait(3 * test::kWaitDeadline), 0) << "the stores did not open: " << child->errorOutput();
  const std::string said = child->errorOutput();
  for (const Store& store : stores) {
    const std::string cut = store.folder + "/." + store.name + ".tmp-Cut111";
    EXPECT_FALSE(fs::exists(cut)) << cut;
    EXPECT_NE(said.find("Removed an unfinished write of " + store.owner + ": " + cut + " (" +
                        std::to_string(store.cut.size()) + " bytes)"),
              std::string::npos)
        << said;
    for (const char* own : {".tmp-Own222", ".tmp-Own333"}) {
      const std::string kept = store.folder + "/." + store.name + own;
      EXPECT_TRUE(fs::exists(kept)) << kept;
      EXPECT_NE(said.find("Kept " + kept + ", named like an unfinished write of " + store.owner + ": "),
                std::string::npos)
          << said;
    }
    EXPECT_EQ(test::fileText(store.folder + "/." + store.name + ".tmp-Own222"), owners(store));
    EXPECT_EQ(test::fileText(store.folder + "/." + store.name + ".tmp-Own333"), notes);
  }
  EXPECT_EQ(fs::hard_link_count(notesPath), stores.size() + 1);
}

}  // namespace
}  // namespace tessera
