#include "platform/foundation/StatePlace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "tests/common/FaultyFileManager.h"

namespace tessera::foundation {
namespace {

namespace fs = std::filesystem;

constexpr const char* kData = "someone's data";

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Kind { kFile, kFolder, kEmptyFolder, kLinkToFile, kLinkToFolder, kDanglingLink, kFifo, kSocket, kDevice };

struct Item {
  Kind kind;
  const char* name;
  const char* found;
  bool mayHoldData;
};

constexpr Item kItems[] = {
    {Kind::kFile, "file", "a file of 14 bytes", true},
    {Kind::kFolder, "folder holding a file", "a folder", true},
    {Kind::kEmptyFolder, "empty folder", "an empty folder", false},
    {Kind::kLinkToFile, "link to a file", "a symbolic link", false},
    {Kind::kLinkToFolder, "link to a folder", "a symbolic link", false},
    {Kind::kDanglingLink, "dangling link", "a symbolic link", false},
    {Kind::kFifo, "FIFO", "a FIFO", false},
    {Kind::kSocket, "socket", "a socket", false},
    {Kind::kDevice, "device", "a device", false},
};

// Puts the item at path; false when this process may not make it (a device
// needs root).
bool make(Kind kind, const std::string& path, const std::string& target) {
  switch (kind) {
    case Kind::kFile: std::ofstream(path) << kData; return true;
    case Kind::kFolder:
      fs::create_directory(path);
      std::ofstream(path + "/inside") << kData;
      return true;
    case Kind::kEmptyFolder: fs::create_directory(path); return true;
    case Kind::kLinkToFile: fs::create_symlink(target + "/file", path); return true;
    case Kind::kLinkToFolder: fs::create_directory_symlink(target, path); return true;
    case Kind::kDanglingLink: fs::create_symlink(target + "/nowhere", path); return true;
    case Kind::kFifo: return ::mkfifo(path.c_str(), 0644) == 0;
    case Kind::kSocket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
      return bound;
    }
    case Kind::kDevice: return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;  // like /dev/null
  }
  return false;
}

class StatePlaceTest : public testing::Test {
 protected:
  void SetUp() override {
    root = appendingPathComponent(homeDirectoryPath(), "places");
    target = appendingPathComponent(homeDirectoryPath(), "targets");
    fs::create_directories(root);
    fs::create_directories(target);
    std::ofstream(target + "/file") << kData;
  }

  std::string root;
  std::string target;
};

// Every kind of item, at a place where nothing of it belongs: what may hold
// data is kept whole beside the place, what holds none is removed, a link's
// target is untouched, and the place is free.
TEST_F(StatePlaceTest, WhatMayHoldDataIsMovedAsideAndTheRestRemoved) {
  for (const Item& item : kItems) {
    SCOPED_TRACE(item.name);
    const std::string path = root + "/" + item.name;
    if (!make(item.kind, path, target)) {
      ASSERT_EQ(item.kind, Kind::kDevice) << "only a device may be refused";
      continue;
    }
    const PlaceClearing cleared = clearStatePlace(path);
    EXPECT_TRUE(cleared.isClear());
    EXPECT_TRUE(cleared.changedThePlace());
    EXPECT_EQ(cleared.found, item.found);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the place is free";
    const std::string aside = movedAsidePath(path, 1);
    if (item.mayHoldData) {
      EXPECT_EQ(cleared.result, PlaceOutcome::kMovedAside);
      EXPECT_EQ(cleared.aside, aside);
      EXPECT_EQ(cleared.outcome(), "moved aside to " + aside);
      EXPECT_EQ(content(item.kind == Kind::kFile ? aside : aside + "/inside"), kData) << "kept whole";
    } else {
      EXPECT_EQ(cleared.result, PlaceOutcome::kRemoved);
      EXPECT_EQ(cleared.outcome(), "removed");
      EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << "nothing to keep";
    }
    EXPECT_EQ(content(target + "/file"), kData) << "a link's target is never touched";
    EXPECT_TRUE(fs::is_directory(target));
  }
}

// What belongs is left; a folder place takes a link to a folder as the folder;
// an empty place is clear.
TEST_F(StatePlaceTest, WhatBelongsIsLeftAndNothingIsClear) {
  struct Case {
    Kind kind;
    PlaceBelongs belongs;
    PlaceOutcome result;
  };
  const Case cases[] = {
      {Kind::kFile, PlaceBelongs::kFile, PlaceOutcome::kBelongs},
      {Kind::kFolder, PlaceBelongs::kFolder, PlaceOutcome::kBelongs},
      {Kind::kLinkToFolder, PlaceBelongs::kFolder, PlaceOutcome::kBelongs},
      {Kind::kLinkToFile, PlaceBelongs::kFile, PlaceOutcome::kRemoved},
      {Kind::kFile, PlaceBelongs::kFolder, PlaceOutcome::kMovedAside},
      {Kind::kFolder, PlaceBelongs::kFile, PlaceOutcome::kMovedAside},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = root + "/case-" + std::to_string(++n);
    SCOPED_TRACE(path);
    ASSERT_TRUE(make(c.kind, path, target));
    EXPECT_EQ(clearStatePlace(path, c.belongs).result, c.result);
  }
  const PlaceClearing nothing = clearStatePlace(root + "/nothing");
  EXPECT_EQ(nothing.result, PlaceOutcome::kNothingThere);
  EXPECT_TRUE(nothing.isClear());
  EXPECT_FALSE(nothing.changedThePlace());
}

// Each clearing of one place takes the next name after the highest kept
// beside it, found with one listing and one rename; none replaces an earlier
// copy or anything else at a moved-aside name.
TEST_F(StatePlaceTest, CopiesNeverReplaceEachOther) {
  const std::string path = root + "/settings.plist";
  std::ofstream(movedAsidePath(path, 2)) << "taken by someone else";
  std::ofstream(movedAsidePath(root + "/other.plist", 9)) << "another place's copy";
  for (int copy = 1; copy <= 3; ++copy) {
    std::ofstream(path) << "copy " << copy;
    const PlaceClearing cleared = clearStatePlace(path);
    EXPECT_EQ(cleared.aside, movedAsidePath(path, copy + 2));
  }
  EXPECT_EQ(content(movedAsidePath(path, 2)), "taken by someone else");
  EXPECT_EQ(content(movedAsidePath(path, 3)), "copy 1");
  EXPECT_EQ(content(movedAsidePath(path, 4)), "copy 2");
  EXPECT_EQ(content(movedAsidePath(path, 5)), "copy 3");
  EXPECT_FALSE(fs::exists(movedAsidePath(path, 1))) << "a gap below the highest is never filled";
}

// A file manager that changes the place at a chosen moment, as another
// process could between a look and an act, and counts the renames.
class ChangingFileManager : public test::FaultyFileManager {
 public:
  std::function<void(const std::string&)> beforeMove;
  // Called after each listing until it answers true.
  std::function<bool(const std::string&)> afterListing;
  int moves = 0;

  bool moveItem(const std::string& from, const std::string& to, Error* error) override {
    ++moves;
    if (beforeMove) std::exchange(beforeMove, nullptr)(from);
    return FaultyFileManager::moveItem(from, to, error);
  }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Error* error) override {
    auto contents = FaultyFileManager::contentsOfDirectory(path, error);
    if (afterListing && afterListing(path)) afterListing = nullptr;
    return contents;
  }
};

// However many copies are kept, the next name costs one listing and one
// rename; a name taken between the listing and the rename (another clearing
// of the same place) is met with one more listing, never a replacement.
TEST_F(StatePlaceTest, TheNextNameIsFoundWithOneListing) {
  const std::string path = root + "/heartbeat";
  for (int n = 1; n <= 60; ++n) std::ofstream(movedAsidePath(path, n)) << n;
  std::ofstream(path) << kData;
  ChangingFileManager files;
  const PlaceClearing cleared = clearStatePlace(files, path);
  EXPECT_EQ(cleared.aside, movedAsidePath(path, 61));
  EXPECT_EQ(files.moves, 1);

  std::ofstream(path) << kData;
  ChangingFileManager racing;
  racing.afterListing = [&](const std::string&) {
    std::ofstream(movedAsidePath(path, 62)) << "another clearing's copy";
    return true;
  };
  const PlaceClearing raced = clearStatePlace(racing, path);
  EXPECT_EQ(raced.aside, movedAsidePath(path, 63));
  EXPECT_EQ(racing.moves, 2);
  EXPECT_EQ(content(movedAsidePath(path, 62)), "another clearing's copy");
  EXPECT_EQ(content(raced.aside), kData);
}

// Past the bound on copies beside one place, what stands there is left where
// it is, whole, with the reason; nothing is deleted, and other places are
// cleared as before.
TEST_F(StatePlaceTest, CopiesStopAtTheBoundAndWhatStandsThereIsLeft) {
  const std::string path = root + "/spoiled";
  for (int n = 1; n < kMostMovedAsideCopies; ++n) fs::create_directory(movedAsidePath(path, n * 2));
  ASSERT_TRUE(make(Kind::kFolder, path, target));
  const PlaceClearing last = clearStatePlace(path);
  EXPECT_EQ(last.result, PlaceOutcome::kMovedAside) << "the last copy the bound allows";
  EXPECT_EQ(last.aside, movedAsidePath(path, kMostMovedAsideCopies * 2 - 1));

  for (const Kind kind : {Kind::kFolder, Kind::kFile}) {
    ASSERT_TRUE(make(kind, path, target));
    const PlaceClearing left = clearStatePlace(path);
    EXPECT_EQ(left.result, PlaceOutcome::kLeft);
    EXPECT_FALSE(left.isClear());
    EXPECT_EQ(left.failure, std::to_string(kMostMovedAsideCopies) + " copies are already kept beside it");
    EXPECT_EQ(left.found, kind == Kind::kFile ? "a file of 14 bytes" : "a folder");
    EXPECT_EQ(content(kind == Kind::kFile ? path : path + "/inside"), kData) << "left whole";
    fs::remove_all(path);
  }
  // What holds no data is not removed in place either: it too must go
  // through a rename first.
  ASSERT_TRUE(make(Kind::kFifo, path, target));
  EXPECT_EQ(clearStatePlace(path).result, PlaceOutcome::kLeft);
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(root)) copies += parseMovedAsidePath(entry.path().string()) ? 1 : 0;
  EXPECT_EQ(copies, kMostMovedAsideCopies);

  const std::string other = root + "/other";
  std::ofstream(other) << kData;
  EXPECT_EQ(clearStatePlace(other).result, PlaceOutcome::kMovedAside);
}

// The parser reads back exactly the names the maker gives.
TEST(MovedAsideNameTest, TheParserReadsWhatTheMakerGives) {
  for (const std::string& place : {std::string("/a/b.plist"), std::string("b.plist"), std::string("x.moved-aside-2")}) {
    for (const int n : {1, 7, 100, 999999999}) {
      const std::optional<MovedAside> parsed = parseMovedAsidePath(movedAsidePath(place, n));
      ASSERT_TRUE(parsed) << place << " " << n;
      EXPECT_EQ(parsed->path, place);
      EXPECT_EQ(parsed->n, n);
    }
  }
  for (const char* name : {"b.plist", ".moved-aside-1", "/a/.moved-aside-1", "b.moved-aside-", "b.moved-aside-x",
                           "b.moved-aside-1x", "b.moved-aside-0", "b.moved-aside-1234567890", "b.moved-aside--1"}) {
    EXPECT_FALSE(parseMovedAsidePath(name)) << name;
  }
}

// An item that changes between the look and the act never loses what it
// holds: a folder filled after it was found empty, a FIFO replaced by a
// folder holding a file before the rename, are both kept.
TEST_F(StatePlaceTest, WhatChangesBetweenTheLookAndTheActIsKept) {
  {
    SCOPED_TRACE("empty folder filled after it was listed");
    ChangingFileManager files;
    const std::string path = root + "/filled";
    fs::create_directory(path);
    files.afterListing = [](const std::string& listed) {
      if (listed.find(".moved-aside-") == std::string::npos) return false;  // the folder's listing for a name
      std::ofstream(listed + "/late") << kData;
      return true;
    };
    const PlaceClearing cleared = clearStatePlace(files, path);
    EXPECT_EQ(cleared.result, PlaceOutcome::kMovedAside);
    EXPECT_EQ(content(cleared.aside + "/late"), kData);
  }
  {
    SCOPED_TRACE("FIFO replaced by a folder before the rename");
    ChangingFileManager files;
    const std::string path = root + "/replaced";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    files.beforeMove = [](const std::string& from) {
      fs::remove(from);
      fs::create_directory(from);
      std::ofstream(from + "/inside") << kData;
    };
    const PlaceClearing cleared = clearStatePlace(files, path);
    EXPECT_EQ(cleared.result, PlaceOutcome::kMovedAside);
    EXPECT_EQ(cleared.found, "a folder") << "the line names what was taken";
    EXPECT_EQ(content(cleared.aside + "/inside"), kData);
  }
  {
    SCOPED_TRACE("FIFO replaced by a good file where a file belongs");
    ChangingFileManager files;
    const std::string path = root + "/written";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    files.beforeMove = [](const std::string& from) {
      fs::remove(from);
      std::ofstream(from) << kData;
    };
    const PlaceClearing cleared = clearStatePlace(files, path, PlaceBelongs::kFile);
    EXPECT_EQ(cleared.result, PlaceOutcome::kBelongs) << cleared.outcome();
    EXPECT_EQ(content(path), kData) << "what belongs is left where it was written";
    EXPECT_FALSE(fs::exists(fs::symlink_status(movedAsidePath(path, 1))));
  }
}

// A rename the file system refuses leaves the item where it is, with the
// reason; a removal it refuses keeps the item at its moved-aside name.
TEST_F(StatePlaceTest, ARefusedRenameLeavesTheItemAndARefusedRemovalKeepsIt) {
  using Method = test::FaultyFileManager::Method;
  {
    test::FaultyFileManager files;
    files.addFault({.method = Method::kMoveItem, .posixError = EACCES});
    const std::string path = root + "/refused";
    ASSERT_TRUE(make(Kind::kFolder, path, target));
    const PlaceClearing cleared = clearStatePlace(files, path);
    EXPECT_EQ(cleared.result, PlaceOutcome::kLeft);
    EXPECT_FALSE(cleared.isClear());
    EXPECT_EQ(cleared.outcome().rfind("left in place, it could not be moved aside (", 0), 0u) << cleared.outcome();
    EXPECT_EQ(content(path + "/inside"), kData);
  }
  {
    test::FaultyFileManager files;
    files.addFault({.method = Method::kRemoveEntry, .posixError = EACCES});
    const std::string path = root + "/kept";
    ASSERT_TRUE(make(Kind::kFifo, path, target));
    const PlaceClearing cleared = clearStatePlace(files, path);
    EXPECT_EQ(cleared.result, PlaceOutcome::kMovedAside);
    EXPECT_TRUE(cleared.isClear());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

}  // namespace
}  // namespace tessera::foundation
