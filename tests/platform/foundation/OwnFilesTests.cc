#include "platform/foundation/OwnFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "tests/common/FaultyFileManager.h"

namespace tessera::foundation {
namespace {

namespace fs = std::filesystem;

// A store that makes "record-<n>.log", "index.json" and the temporaries of
// its atomic writes, in folders named "batch-<n>".
const OwnNames& records() {
  static const auto* own =
      new OwnNames(OwnNames("the test store").prefixed("record-").named("index.json").withTemporaries());
  return *own;
}
const OwnNames& batches() {
  static const auto* own = new OwnNames(OwnNames("the test store's batches").prefixed("batch-"));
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
      {".index.json.tmp-Ab12Cd", true},  // a write killed midway
      {".record-7.tmp-000000", true},
      {"index.jso", false},  // one character off
      {"index.json2", false},
      {"record-", false},  // the prefix alone
      {"Record-1", false},
      {".index.json", false},  // a dotfile is not a temporary
      {".index.json.tmp-Ab12", false},
      {".notes.tmp-Ab12Cd", false},  // someone else's temporary
      {"record-1.gz", true},         // the prefix says it all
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
    std::ofstream(batch / own) << "own";
  const char* foreign[] = {".my-notes", "photos-backup.tar.gz", "index.jso"};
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
  EXPECT_EQ(removal.kept.size(), 5u) << removal.keptList();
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
  for (const bool store : {true, false}) {
    const fs::path batch = home / (store ? "batch-1" : "plain");
    fs::create_directories(batch);
    std::ofstream(batch / "record-1") << "own";
    std::ofstream(batch / "record-2") << "own";
    replacedIn() = batch;
    FileManager::setOwnFolderListedHookForTesting(replaceOnceListed);
    if (store) {
      const Removal removal = removeOwnFolder(*files, batch.string(), batches(), records());
      EXPECT_EQ(removal.result, RemovalResult::kNotOwn);
      EXPECT_NE(removal.keptList().find("record-1 (a file of 13 bytes, put there as the folder was removed)"),
                std::string::npos)
          << removal.keptList();
    } else {
      EXPECT_FALSE(files->removeOwnFolder(batch.string()));
    }
    EXPECT_EQ(text(batch / "record-1"), "the only copy") << batch;
    EXPECT_EQ(text(batch / "record-9"), "arrived") << batch;
    EXPECT_FALSE(fs::exists(batch / "record-2")) << batch;
  }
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
