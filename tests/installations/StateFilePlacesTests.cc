// The state files the services and the platform keep for themselves, each
// with something in its place that is not a file a read can use: the launch
// neither hangs nor follows a link, says what it found in one line naming the
// path, once, and leaves the place clean for the next launch, which meets it
// without a line. What may hold data is moved aside and kept; a link's
// target is never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/RUDVevivideUserAgent.h"
#include "installations/RUDInstallationsIIDStore.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "platform/security/Keychain.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Device.h"
#include "support/utilities/RULHeartbeatDateStorage.h"
#include "tests/common/Bytes.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/crash/NotAFile.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using test::NotAFile;

// What a launch does with a keychain: the item looked up, added when it is
// not there (the first launch), and found.
void addAndFindAnItem(const std::string& folder) {
  security::FileItemStore store(folder);
  security::ItemQuery query;
  query.service = "zoz.example.state";
  query.account = "account";
  if (store.copyMatching(query, nullptr) == security::errSecItemNotFound) {
    EXPECT_EQ(store.add(query, {1, 2, 3}), security::errSecSuccess);
  }
  security::Item found;
  EXPECT_EQ(store.copyMatching(query, &found), security::errSecSuccess);
  EXPECT_EQ(found.data, (std::vector<uint8_t>{1, 2, 3}));
}

struct Place {
  const char* name;
  std::function<std::string()> path;
  // What a launch does with the file: reads it, and writes it when it does.
  std::function<void()> launch;
  bool isFolder = false;  // a folder's place (the keychain's), not a file's
  bool isLock = false;    // a file only locked, never read: any regular file serves
};

std::string heartbeatPath(const char* file) { return RULHeartbeatDateStorage::directoryPathURL() + "/" + file; }

const Place kPlaces[] = {
    {"heartbeat info", [] { return heartbeatPath("HEARTBEAT_INFO_STORAGE"); },
     [] { RUDHeartbeatInfo::heartbeatCodeForTag("zoz-example"); }},
    {"diagnostics heartbeat", [] { return heartbeatPath("VEVIVIDE_DIAGNOSTICS_HEARTBEAT_DATE"); },
     [] {
       RULHeartbeatDateStorage storage("VEVIVIDE_DIAGNOSTICS_HEARTBEAT_DATE");
       if (!storage.heartbeatDateForTag("RUDCoreDiagnostics")) {
         EXPECT_TRUE(storage.setHearbeatDate(foundation::Date::now(), "RUDCoreDiagnostics"));
       }
     }},
    {"vendor identifier",
     [] { return foundation::appendingPathComponent(foundation::libraryDirectoryPath(), "identifierForVendor"); },
     [] { EXPECT_TRUE(ui::Device::currentDevice()->identifierForVendor()); }},
    {"instance ID plist", [] { return RUDInstallationsIIDStore::plistPath(); },
     [] { EXPECT_FALSE(RUDInstallationsIIDStore().hasPlistIIDFlag()); }},
    {"installations keychain file",
     [] { return security::FileItemStore(security::defaultKeychainDirectory()).pathForService("zoz.example.state"); },
     [] { addAndFindAnItem(security::defaultKeychainDirectory()); }},
    {"device keychain file",
     [] { return security::FileItemStore(security::deviceKeychainDirectory()).pathForService("zoz.example.state"); },
     [] { addAndFindAnItem(security::deviceKeychainDirectory()); }},
    {"keychain folder", [] { return security::defaultKeychainDirectory(); },
     [] { addAndFindAnItem(security::defaultKeychainDirectory()); }, true},
    // Refused, it kept every damaged keychain file in place without a word.
    {"keychain lock file", [] { return security::defaultKeychainDirectory() + "/.lock"; },
     [] { addAndFindAnItem(security::defaultKeychainDirectory()); }, false, true},
};

class StateFilePlaceTest : public testing::TestWithParam<Place> {};

// Runs a launch apart from the test thread, so one that blocks fails the
// test instead of hanging it.
bool launchWithinTheDeadline(const std::function<void()>& launch) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([launch, done] {
    launch();
    done->store(true);
  }).detach();
  return test::waitUntil([&] { return done->load(); });
}

TEST_P(StateFilePlaceTest, WhatIsNotAFileIsSaidOnceAndTheNextLaunchMeetsACleanPlace) {
  const Place& place = GetParam();
  for (NotAFile kind : test::kStateFilePlaces) {
    if (place.isFolder && kind == NotAFile::Folder) continue;  // that is what belongs there
    if (place.isLock && kind == NotAFile::TooLarge) continue;   // a lock file's size is never read
    SCOPED_TRACE(test::notAFileName(kind));
    const std::string path = place.path();
    for (const std::string& left : {path, path + ".moved-aside-1", path + ".nowhere"}) fs::remove_all(left);
    if (place.isLock) {
      // The lock is taken by a write: the launch adds its item again.
      fs::remove(security::FileItemStore(security::defaultKeychainDirectory()).pathForService("zoz.example.state"));
    }
    fs::create_directories(fs::path(path).parent_path());
    test::putInPlaceOf(path, kind);
    const std::string target = fs::is_symlink(path) ? fs::read_symlink(path).string() : "";

    test::LogCapture log;
    ASSERT_TRUE(launchWithinTheDeadline(place.launch)) << "the launch blocked";
    struct stat after {};
    const bool present = ::lstat(path.c_str(), &after) == 0;
    EXPECT_TRUE(!present || (place.isFolder ? S_ISDIR(after.st_mode) : S_ISREG(after.st_mode)))
        << "what was found is still in the place";
    ASSERT_TRUE(launchWithinTheDeadline(place.launch)) << "the next launch blocked";

    const std::vector<std::string> lines = log.linesContaining(path);
    ASSERT_EQ(lines.size(), 1u) << "one line naming the path, once";
    EXPECT_NE(lines[0].find(test::notAFileFound(kind)), std::string::npos) << lines[0];
    const bool holdsData = test::notAFileHoldsData(kind);
    EXPECT_NE(lines[0].find(holdsData ? "it is moved to " + path + ".moved-aside-1" : std::string("it is removed")),
              std::string::npos)
        << lines[0];
    if (holdsData) {
      struct stat aside {};
      ASSERT_EQ(::lstat((path + ".moved-aside-1").c_str(), &aside), 0) << "moved aside, still on disk";
      if (kind == NotAFile::TooLarge) {
        EXPECT_EQ(aside.st_size, (off_t{64} << 20) + 1);
      }
      if (kind == NotAFile::Folder) {
        EXPECT_TRUE(fs::exists(path + ".moved-aside-1/inside"));
      }
    }
    if (kind == NotAFile::LinkToLargeFile) {
      EXPECT_EQ(fs::file_size(target), uint64_t{64} << 20) << "target kept";
    }
    if (kind == NotAFile::DanglingLink) {
      EXPECT_FALSE(fs::exists(target)) << "nothing written through the link";
    }
  }
}

// A file that reads but does not decode (damage, or a newer format after a
// downgrade: a keychain's secrets) is moved aside with its line before the
// launch writes the file anew, and kept.
TEST_P(StateFilePlaceTest, AFileThatDoesNotDecodeIsKeptAsideBeforeTheNextWrite) {
  const Place& place = GetParam();
  if (place.isFolder || place.isLock || std::string(place.name) == "instance ID plist") {
    GTEST_SKIP() << "no file of its own to decode";
  }
  const std::string path = place.path();
  for (const std::string& left : {path, path + ".moved-aside-1"}) fs::remove_all(left);
  const std::string garbage = "not a state file of this program\n";
  test::writeNotAFileBytes(path, garbage);

  test::LogCapture log;
  ASSERT_TRUE(launchWithinTheDeadline(place.launch)) << "the launch blocked";
  ASSERT_TRUE(launchWithinTheDeadline(place.launch)) << "the next launch blocked";
  const std::vector<std::string> lines = log.linesContaining(path);
  ASSERT_EQ(lines.size(), 1u) << "one line naming the path, once: " << testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find("(a file of " + std::to_string(garbage.size()) + " bytes)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("it is moved to " + path + ".moved-aside-1"), std::string::npos) << lines[0];
  EXPECT_EQ(test::fileText(path + ".moved-aside-1"), garbage) << "kept as it was";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "written anew";
  EXPECT_NE(test::fileText(path), garbage);
}

INSTANTIATE_TEST_SUITE_P(Places, StateFilePlaceTest, testing::ValuesIn(kPlaces),
                         [](const testing::TestParamInfo<Place>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tessera
