// What the database tests put where a database belongs instead of the
// database, and what they expect of the store's repair: the place holds a
// database again, what may be someone's data is still there (moved aside),
// and a link's target is untouched.
//
//   for (const test::DatabasePlaceCase& c : test::kDatabasePlaceCases) {
//     SCOPED_TRACE(c.name);
//     test::HangGuard guard(c.name);  // a FIFO waited on fails the program, not CTest
//     const std::string spoiled = test::spoilDatabasePlace(path, c);
//     ... open the store, use it, read the log ...
//     test::expectRepaired(spoiled, c);
//   }
//
// Thread-compatible: used from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::test {

enum class DatabasePlace {
  kFifo,                       // a named pipe no one writes to
  kFolder,                     // a folder holding a file
  kEmptyFolder,                // a folder holding nothing
  kLinkToDevZero,              // a symbolic link to /dev/zero, endless
  kLinkToLargeFile,            // a symbolic link to a sparse 64 MiB file
  kDanglingLink,               // a symbolic link to nothing
  kFileWhereTheFolderBelongs,  // a file named as the database's folder
};

struct DatabasePlaceCase {
  DatabasePlace kind;
  const char* name;
  // The words the repair's line gives for it.
  const char* found;
  // Whether it is kept, moved aside, rather than removed.
  bool movedAside;
};

inline constexpr DatabasePlaceCase kDatabasePlaceCases[] = {
    {DatabasePlace::kFifo, "FIFO", "a FIFO where the database file belongs", false},
    {DatabasePlace::kFolder, "folder", "a folder where the database file belongs", true},
    {DatabasePlace::kEmptyFolder, "empty folder", "an empty folder where the database file belongs", false},
    {DatabasePlace::kLinkToDevZero, "link to /dev/zero", "a symbolic link where the database file belongs", false},
    {DatabasePlace::kLinkToLargeFile, "link to a large file", "a symbolic link where the database file belongs",
     false},
    {DatabasePlace::kDanglingLink, "dangling link", "a symbolic link where the database file belongs", false},
    {DatabasePlace::kFileWhereTheFolderBelongs, "file where the folder belongs",
     "a file of 14 bytes where the database's folder belongs", true},
};

// What a moved-aside item held, so that the test can find it whole.
inline constexpr const char* kSpoiledContent = "someone's data";
inline constexpr uint64_t kLargeTargetSize = uint64_t{64} << 20;

// The large file the links point at, made once per home.
inline std::string largeDatabaseLinkTarget() {
  const std::string path = homePath() + "/large-database-link-target";
  if (!std::filesystem::exists(path)) {
    std::ofstream(path) << "";
    std::filesystem::resize_file(path, kLargeTargetSize);
  }
  return path;
}

// Puts the case's item in place of the database at path (whatever was there
// goes) and returns the item's path: the file's, or its folder's.
inline std::string spoilDatabasePlace(const std::string& path, const DatabasePlaceCase& c) {
  namespace fs = std::filesystem;
  const std::string folder = fs::path(path).parent_path().string();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove_all(path + suffix);
  if (c.kind == DatabasePlace::kFileWhereTheFolderBelongs) {
    fs::remove_all(folder);
    fs::create_directories(fs::path(folder).parent_path());
    std::ofstream(folder) << kSpoiledContent;
    return folder;
  }
  fs::create_directories(folder);
  switch (c.kind) {
    case DatabasePlace::kFifo:
      EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      break;
    case DatabasePlace::kFolder:
      fs::create_directories(path);
      std::ofstream(path + "/inside") << kSpoiledContent;
      break;
    case DatabasePlace::kEmptyFolder:
      fs::create_directories(path);
      break;
    case DatabasePlace::kLinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case DatabasePlace::kLinkToLargeFile:
      fs::create_symlink(largeDatabaseLinkTarget(), path);
      break;
    case DatabasePlace::kDanglingLink:
      fs::create_symlink(homePath() + "/nothing-here", path);
      break;
    case DatabasePlace::kFileWhereTheFolderBelongs:
      break;
  }
  return path;
}

inline std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// After the repair: the item's place holds what belongs there, what was put
// there and may be someone's is beside it whole, and no link's target was
// touched.
inline void expectRepaired(const std::string& spoiled, const DatabasePlaceCase& c) {
  namespace fs = std::filesystem;
  const fs::file_status status = fs::symlink_status(spoiled);
  if (c.kind == DatabasePlace::kFileWhereTheFolderBelongs) {
    EXPECT_TRUE(fs::is_directory(status)) << spoiled << " is the database's folder again";
    EXPECT_EQ(fileContent(spoiled + ".moved-aside-1"), kSpoiledContent) << "the file is kept beside it";
  } else {
    EXPECT_TRUE(fs::is_regular_file(status)) << spoiled << " holds a database file again";
  }
  if (c.kind == DatabasePlace::kFolder) {
    EXPECT_EQ(fileContent(spoiled + ".moved-aside-1/inside"), kSpoiledContent) << "the folder is kept beside it";
  }
  if (!c.movedAside) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(spoiled + ".moved-aside-1"))) << "nothing to keep";
  }
  if (c.kind == DatabasePlace::kLinkToLargeFile) {
    const std::string target = largeDatabaseLinkTarget();
    EXPECT_EQ(fs::file_size(target), kLargeTargetSize) << "a link's target is not written through";
    std::ifstream in(target, std::ios::binary);
    std::string head(4096, 'x');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, std::string(4096, '\0')) << "a link's target is not written through";
  }
  if (c.kind == DatabasePlace::kDanglingLink) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(homePath() + "/nothing-here"))) << "nothing made through the link";
  }
}

// A regular file where a database belongs that SQLite cannot use.
enum class DatabaseDamage {
  kGarbage,    // bytes that are no database
  kCutInHalf,  // the owner's own database, its second half lost
};

struct DatabaseDamageCase {
  DatabaseDamage kind;
  const char* name;
};

inline constexpr DatabaseDamageCase kDatabaseDamageCases[] = {
    {DatabaseDamage::kGarbage, "garbage"},
    {DatabaseDamage::kCutInHalf, "a database cut in half"},
};

// Damages the file at path as the case says (kCutInHalf: the database its
// owner made there) and returns the bytes it now holds.
inline std::string damageDatabase(const std::string& path, const DatabaseDamageCase& c) {
  namespace fs = std::filesystem;
  std::string bytes;
  if (c.kind == DatabaseDamage::kGarbage) {
    bytes.resize(24 * 1024);
    uint32_t state = 0x9e3779b9;
    for (char& byte : bytes) {
      state = state * 1664525 + 1013904223;
      byte = static_cast<char>(state >> 24);
    }
  } else {
    bytes = fileContent(path);
    EXPECT_GT(bytes.size(), 8192u) << path << " holds a database of several pages";
    bytes.resize(bytes.size() / 2);
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path + suffix);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return bytes;
}

// Ends the program with a message when the scope has not been left by the
// deadline: a store that waits on a FIFO never returns, and CTest's own
// time-out would not say which case hung.
class HangGuard {
 public:
  explicit HangGuard(std::string label, std::chrono::milliseconds deadline = kWaitDeadline)
      : label_(std::move(label)), watcher_([this, deadline] {
          std::unique_lock lock(mutex_);
          if (left_.wait_for(lock, deadline, [this] { return done_; })) return;
          std::fprintf(stderr, "HangGuard: \"%s\" did not finish within %lld s: it hangs\n", label_.c_str(),
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
          std::fflush(stderr);
          std::_Exit(2);
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    left_.notify_all();
    watcher_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::string label_;
  std::mutex mutex_;
  std::condition_variable left_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace tessera::test
