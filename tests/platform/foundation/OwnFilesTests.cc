#include "platform/foundation/OwnFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "tests/common/FaultyFileManager.h"

namespace tessera::foundation {
namespace {

namespace fs = std::filesystem;

// A store that makes "record-<n>", "index.json" (a JSON object of at most
// 64 bytes), "upload-<UUID>.json" and the temporaries of its atomic writes,
// in folders named "batch-<n>".
const OwnNames& records() {
  static const auto* own = new OwnNames(OwnNames("the test store")
                                            .shaped("record-", digitsPart(4), "")
                                            .named("index.json", {.signature = "{", .largest = 64})
                                            .shaped("upload-", uuidPart(), ".json")
                                            .withTemporaries());
  return *own;
}
const OwnNames& batches() {
  static const auto* own = new OwnNames(OwnNames("the test store's batches").shaped("batch-", digitsPart(), ""));
  return *own;
}

std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OwnFilesTest : public testing::Test {
 protected:
  void TearDown() override { FileManager::setOwnFolderListedHookForTesting(nullptr); }
  std::shared_ptr<FileManager> files = FileManager::defaultManager();
  fs::path home = homeDirectoryPath();
};

TEST(OwnNamesTest, NamesOnlyWhatTheStoreMakes) {
  const struct {
    const char* name;
    bool own;
  } cases[] = {
      {"index.json", true},
      {"record-1", true},
      {"record-1234", true},
      {".index.json.tmp-Ab12Cd", true},  // a write killed midway
      {".record-7.tmp-000000", true},
      {"upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.json", true},
      {"upload-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.json", true},
      {"index.jso", false},  // one character off
      {"index.json2", false},
      {"record-", false},  // the fixed part alone
      {"record-12345", false},  // longer than the store counts
      {"record-1a", false},     // another alphabet
      {"Record-1", false},
      {"record-1.gz", false},  // the store never compresses one
      {"upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F.json", false},    // a character short
      {"upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F90.json", false},  // one more
      {"upload-0A1B2C3D4E5F-6071-8293-A4B5C6D7E8F9-.json", false},   // its dashes elsewhere
      {"upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG.json", false},   // no hex digit
      {"upload-notes.json", false},
      {".index.json", false},  // a dotfile is not a temporary
      {".index.json.tmp-Ab12", false},
      {".index.json.tmp-Ab12Cde", false},  // longer than mkstemp's six
      {".index.json.tmp-Ab1_Cd", false},   // not its alphabet
      {".index.json.backup", false},
      {"..index.json.abc.tmp-xyzxyz", false},  // a temporary of a name the store does not write
      {".notes.tmp-Ab12Cd", false},            // someone else's temporary
      {".record-1.gz.tmp-Ab12Cd", false},
      {"backup.tar.gz", false},
      {"..", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(records().names(c.name), c.own) << c.name;
}

// Every foreign item in a store's folder is kept, and said, after the
// removal that takes the store's own: the dotfile, the compressed backup,
// the name one character off, a folder and a link under the store's names.
TEST_F(OwnFilesTest, AFolderLosesOnlyWhatTheStoreMadeAndWhatWasListed) {
  const fs::path outside = home / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "target") << "elsewhere";
  const fs::path batch = home / "batch-1";
  fs::create_directories(batch);
  for (const char* own : {"record-1", "record-2", "index.json", ".index.json.tmp-Ab12Cd"})
    std::ofstream(batch / own) << "{own";
  const char* foreign[] = {".my-notes", "photos-backup.tar.gz", "index.jso", "record-1.gz"};
  for (const char* name : foreign) std::ofstream(batch / name) << "someone's";
  fs::create_directories(batch / "record-3");
  std::ofstream(batch / "record-3" / "inside") << "someone's";
  fs::create_symlink(outside / "target", batch / "record-4");

  const Removal removal = removeOwnFolder(*files, batch.string(), batches(), records());
  EXPECT_EQ(removal.result, RemovalResult::kNotOwn);
  for (const char* own : {"record-1", "record-2", "index.json", ".index.json.tmp-Ab12Cd"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(batch / own))) << own;
  for (const char* name : foreign) EXPECT_EQ(text(batch / name), "someone's") << name;
  EXPECT_EQ(text(batch / "record-3" / "inside"), "someone's");
  EXPECT_TRUE(fs::is_symlink(batch / "record-4"));
  EXPECT_EQ(text(outside / "target"), "elsewhere");
  EXPECT_EQ(removal.kept.size(), 6u) << removal.keptList();
  EXPECT_NE(removal.keptList().find(".my-notes (a file of 9 bytes)"), std::string::npos) << removal.keptList();
  EXPECT_NE(removal.keptList().find("record-3 (a folder)"), std::string::npos) << removal.keptList();
  EXPECT_NE(removal.keptList().find("record-4 (a symbolic link)"), std::string::npos) << removal.keptList();

  // Once emptied of what is not the store's, it goes whole.
  for (const char* name : foreign) fs::remove(batch / name);
  fs::remove_all(batch / "record-3");
  fs::remove(batch / "record-4");
  std::ofstream(batch / "record-5") << "own";
  EXPECT_EQ(removeOwnFolder(*files, batch.string(), batches(), records()).result, RemovalResult::kRemoved);
  EXPECT_FALSE(fs::exists(batch));
  EXPECT_EQ(removeOwnFolder(*files, batch.string(), batches(), records()).result, RemovalResult::kNothingThere);

  // A folder whose own name the store does not give, or a link to a
  // folder, is kept whole.
  const fs::path other = home / "batches-old";
  fs::create_directories(other);
  std::ofstream(other / "record-1") << "own?";
  EXPECT_EQ(removeOwnFolder(*files, other.string(), batches(), records()).result, RemovalResult::kNotOwn);
  EXPECT_EQ(text(other / "record-1"), "own?");
  fs::create_directory_symlink(other, home / "batch-9");
  EXPECT_EQ(removeOwnFolder(*files, (home / "batch-9").string(), batches(), records()).result,
            RemovalResult::kNotOwn);
  EXPECT_EQ(text(other / "record-1"), "own?");
}

// The folder the hook replaces an entry in, between the listing and the
// removal, as another process could.
fs::path& replacedIn() {
  static fs::path folder;
  return folder;
}
void replaceOnceListed(const std::string& folder) {
  if (folder != replacedIn().string()) return;
  // Written whole beside it and renamed over it, as an atomic write does.
  std::ofstream(replacedIn() / "record-1.new") << "the only copy";
  fs::rename(replacedIn() / "record-1.new", replacedIn() / "record-1");
  std::ofstream(replacedIn() / "record-9") << "arrived";
}

TEST_F(OwnFilesTest, AnEntryReplacedSinceTheListingIsLeft) {
  const fs::path batch = home / "batch-1";
  fs::create_directories(batch);
  std::ofstream(batch / "record-1") << "own";
  std::ofstream(batch / "record-2") << "own";
  replacedIn() = batch;
  FileManager::setOwnFolderListedHookForTesting(replaceOnceListed);
  const Removal removal = removeOwnFolder(*files, batch.string(), batches(), records());
  EXPECT_EQ(removal.result, RemovalResult::kNotOwn);
  EXPECT_NE(removal.keptList().find("record-1 (a file of 13 bytes, put there as the folder was removed)"),
            std::string::npos)
      << removal.keptList();
  EXPECT_EQ(text(batch / "record-1"), "the only copy");
  EXPECT_EQ(text(batch / "record-9"), "arrived");
  EXPECT_FALSE(fs::exists(batch / "record-2"));
}

// Waits (on the condition, not for a time) until the clock the file system
// stamps changes with has moved past the change time of what is at path:
// a file made after this returns has a change time of its own.
void untilTheChangeClockMoves(const fs::path& path) {
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  const fs::path probe = path.string() + ".clock";
  for (;;) {
    std::ofstream(probe) << "tick";
    struct stat now {};
    ASSERT_EQ(::lstat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
  }
  fs::remove(probe);
}

// An entry rewritten in place once listed: the same inode, changed since.
void rewriteOnceListed(const std::string& folder) {
  if (folder != replacedIn().string()) return;
  std::ofstream(replacedIn() / "record-1", std::ios::trunc) << "rewritten: the only copy";
}

// An entry replaced by unlink and create once listed, as another process
// could: a file system that hands the freed inode number to the next file
// (ext4 does at once) gives the new file the listed entry's number.
void recreateOnceListed(const std::string& folder) {
  if (folder != replacedIn().string()) return;
  fs::remove(replacedIn() / "record-1");
  std::ofstream(replacedIn() / "record-1") << "made anew: the only copy";
}

// What judges an entry the item the listing saw is its inode and its change
// time together: an entry rewritten in place keeps its inode, and an entry
// made anew on ext4 takes the freed one.
void expectTheReplacedEntryKept(const fs::path& batch, OwnFolderListedHook replace, const std::string& content) {
  std::shared_ptr<FileManager> files = FileManager::defaultManager();
  fs::create_directories(batch);
  std::ofstream(batch / "record-1") << "own";
  std::ofstream(batch / "record-2") << "own";
  untilTheChangeClockMoves(batch / "record-1");
  replacedIn() = batch;
  FileManager::setOwnFolderListedHookForTesting(replace);
  struct stat listed {};
  ASSERT_EQ(::lstat((batch / "record-1").c_str(), &listed), 0);
  const Removal removal = removeOwnFolder(*files, batch.string(), batches(), records());
  FileManager::setOwnFolderListedHookForTesting(nullptr);
  EXPECT_EQ(removal.result, RemovalResult::kNotOwn) << removal.keptList();
  EXPECT_EQ(text(batch / "record-1"), content);
  EXPECT_FALSE(fs::exists(batch / "record-2"));
  EXPECT_NE(removal.keptList().find("record-1 ("), std::string::npos) << removal.keptList();
}

TEST_F(OwnFilesTest, AnEntryRewrittenInPlaceSinceTheListingIsLeft) {
  expectTheReplacedEntryKept(home / "batch-2", rewriteOnceListed, "rewritten: the only copy");
}

// On a file system that reuses inode numbers: an ext4 image made and
// mounted here (a loop device needs root and mkfs.ext4; elsewhere skipped).
TEST_F(OwnFilesTest, AnEntryMadeAnewUnderAReusedInodeIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs)";
  const fs::path image = home / "ext4.img";
  const fs::path mounted = home / "ext4";
  fs::create_directories(mounted);
  { std::ofstream(image).close(); }
  fs::resize_file(image, 8 << 20);
  ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + image.string() + " >/dev/null 2>&1").c_str()), 0);
  if (std::system(("mount -o loop " + image.string() + " " + mounted.string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the ext4 image cannot be mounted here (no loop device)";
  }
  // Unmounted however the test ends, before the home is cleared.
  struct Unmount {
    fs::path at;
    ~Unmount() { EXPECT_EQ(std::system(("umount " + at.string()).c_str()), 0); }
  } unmount{mounted};
  // The reuse itself, shown first: else the test would prove nothing.
  struct stat a {}, b {};
  std::ofstream(mounted / "probe-a") << "a";
  ASSERT_EQ(::lstat((mounted / "probe-a").c_str(), &a), 0);
  fs::remove(mounted / "probe-a");
  std::ofstream(mounted / "probe-b") << "b";
  ASSERT_EQ(::lstat((mounted / "probe-b").c_str(), &b), 0);
  fs::remove(mounted / "probe-b");
  ASSERT_EQ(a.st_ino, b.st_ino) << "ext4 gave the new file another inode number";
  expectTheReplacedEntryKept(mounted / "batch-3", recreateOnceListed, "made anew: the only copy");
}

// A temporary of the store's exact shape goes only when its write may have
// left it: one name, no larger than the store writes there, starting as
// the file it would become (or empty, the write cut before its first
// byte). Anything else is kept and said, the same in a folder's removal.
TEST_F(OwnFilesTest, ATemporaryGoesOnlyWhenItsWriteMayHaveLeftIt) {
  std::ofstream(home / "notes") << "the owner's notes";
  const struct {
    const char* name;
    std::string content;
    bool linked;
    RemovalResult result;
    const char* found;
  } cases[] = {
      {".index.json.tmp-Ab12Cd", "{\"a\": 1", false, RemovalResult::kRemoved, ""},
      {".index.json.tmp-Ef34Gh", "", false, RemovalResult::kRemoved, ""},
      {".record-1.tmp-Ij56Kl", "anything", false, RemovalResult::kRemoved, ""},  // no format declared
      {".index.json.tmp-Mn78Op", "my notes", false, RemovalResult::kNotOwn, "does not start as the file"},
      {".index.json.tmp-Qr90St", "{" + std::string(100, ' '), false, RemovalResult::kNotOwn,
       "larger than the 64 bytes"},
      {".record-2.tmp-Uv12Wx", "", true, RemovalResult::kNotOwn, "it has 2 names"},
  };
  for (const auto& c : cases) {
    const fs::path path = home / c.name;
    if (c.linked) {
      fs::create_hard_link(home / "notes", path);
    } else {
      std::ofstream(path) << c.content;
    }
    const Removal removal = removeOwnFile(*files, path.string(), records());
    EXPECT_EQ(removal.result, c.result) << c.name;
    EXPECT_NE(removal.found.find(c.found), std::string::npos) << c.name << ": " << removal.found;
    EXPECT_EQ(fs::exists(path), c.result != RemovalResult::kRemoved) << c.name;
  }
  EXPECT_EQ(text(home / "notes"), "the owner's notes");

  const fs::path batch = home / "batch-4";
  fs::create_directories(batch);
  std::ofstream(batch / ".index.json.tmp-Mn78Op") << "my notes";
  std::ofstream(batch / ".index.json.tmp-Ab12Cd") << "{";
  const Removal folder = removeOwnFolder(*files, batch.string(), batches(), records());
  EXPECT_EQ(folder.result, RemovalResult::kNotOwn);
  EXPECT_EQ(text(batch / ".index.json.tmp-Mn78Op"), "my notes");
  EXPECT_FALSE(fs::exists(batch / ".index.json.tmp-Ab12Cd"));
  EXPECT_NE(folder.keptList().find(".index.json.tmp-Mn78Op (a file of 8 bytes: it does not start"),
            std::string::npos)
      << folder.keptList();
}

TEST_F(OwnFilesTest, AFileGoesOnlyUnderAnOwnNameAndOnlyAsAFile) {
  fs::create_directories(home / "record-dir");
  std::ofstream(home / "record-dir" / "inside") << "kept";
  fs::create_symlink(home / "record-dir", home / "record-link");
  std::ofstream(home / "record-1") << "own";
  std::ofstream(home / "notes.txt") << "kept";
  const struct {
    const char* name;
    RemovalResult result;
    const char* found;
  } cases[] = {
      {"record-1", RemovalResult::kRemoved, ""},
      {"record-1", RemovalResult::kNothingThere, ""},
      {"notes.txt", RemovalResult::kNotOwn, "a file of 4 bytes"},
      {"record-dir", RemovalResult::kNotOwn, "a folder"},
      {"record-link", RemovalResult::kNotOwn, "a symbolic link"},
  };
  for (const auto& c : cases) {
    const Removal removal = removeOwnFile(*files, (home / c.name).string(), records());
    EXPECT_EQ(removal.result, c.result) << c.name;
    EXPECT_EQ(removal.found, c.found) << c.name;
  }
  EXPECT_EQ(text(home / "notes.txt"), "kept");
  EXPECT_EQ(text(home / "record-dir" / "inside"), "kept");
  EXPECT_TRUE(fs::is_symlink(home / "record-link"));

  // A removal that fails says so and keeps the file.
  std::ofstream(home / "record-2") << "own";
  test::FaultyFileManager faulty(files);
  faulty.addFault({.method = test::FaultyFileManager::Method::kRemoveEntry, .posixError = EACCES});
  const Removal failed = removeOwnFile(faulty, (home / "record-2").string(), records());
  EXPECT_EQ(failed.result, RemovalResult::kFailed);
  EXPECT_FALSE(failed.isGone());
  EXPECT_EQ(text(home / "record-2"), "own");
}

}  // namespace
}  // namespace tessera::foundation
