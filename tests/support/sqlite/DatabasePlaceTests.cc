#include "support/sqlite/DatabasePlace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sqlite/Database.h"
#include "tests/common/DatabasePlaces.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/TestHome.h"

namespace tessera::sqlite {
namespace {

namespace fs = std::filesystem;

std::string databasePath() { return test::homePath() + "/Stores/items.sqlite"; }

// Writes a row and reads the count back on the connection: the database is
// usable, its journal included.
int64_t writeAndCount(Database& database) {
  if (database.execute("CREATE TABLE IF NOT EXISTS item (k TEXT)") != Result::kOk) return -1;
  Transaction transaction(database);
  if (database.execute("INSERT INTO item (k) VALUES ('x')") != Result::kOk) return -1;
  if (transaction.commit() != Result::kOk) return -1;
  Statement count = database.prepare("SELECT count(*) FROM item");
  return count.step() == Result::kRow ? count.columnInt64(0) : -1;
}

// Everything in a database's place that holds no database is cleared with
// one entry naming it, and the database is made anew at once; what may be
// someone's is moved aside whole, a link's target is not touched.
TEST(DatabasePlaceTest, WhatHoldsNoDatabaseIsClearedOnceAndTheDatabaseIsMadeAnew) {
  for (const test::DatabasePlaceCase& c : test::kDatabasePlaceCases) {
    SCOPED_TRACE(c.name);
    test::HangGuard guard(c.name);
    const std::string spoiled = test::spoilDatabasePlace(databasePath(), c);
    const std::vector<PlaceRepair> repairs = repairDatabasePlace(databasePath());
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0].path, spoiled);
    EXPECT_EQ(repairs[0].foundWhere(), c.found);
    EXPECT_TRUE(repairs[0].cleared) << repairs[0].outcome;
    EXPECT_EQ(repairs[0].outcome.rfind(c.movedAside ? "moved aside to " + spoiled + ".moved-aside-1" : "removed", 0),
              0u)
        << repairs[0].outcome;
    EXPECT_NE(repairs[0].outcome.find("the database made anew"), std::string::npos) << repairs[0].outcome;
    EXPECT_EQ(repairs[0].sentence(), "Found " + std::string(c.found) + " at " + spoiled + ": " + repairs[0].outcome);

    std::unique_ptr<Database> database = Database::open(databasePath(), {}, nullptr);
    ASSERT_TRUE(database);
    EXPECT_EQ(writeAndCount(*database), 1);
    database.reset();
    EXPECT_TRUE(repairDatabasePlace(databasePath()).empty()) << "a database is left alone";
    test::expectRepaired(spoiled, c);
    fs::remove_all(spoiled + ".moved-aside-1");
  }
}

// A journal, write-ahead log or shared-memory index that is no file: a FIFO
// there would hold the first write for ever, a link fail every write. The
// database's rows stay.
TEST(DatabasePlaceTest, ACompanionThatIsNoFileIsClearedAndTheRowsStay) {
  struct Case {
    const char* suffix;
    const char* kind;
    const char* found;
  };
  const Case cases[] = {
      {"-journal", "FIFO", "a FIFO where the database's journal belongs"},
      {"-journal", "link", "a symbolic link where the database's journal belongs"},
      {"-journal", "folder", "a folder where the database's journal belongs"},
      {"-wal", "link", "a symbolic link where the database's write-ahead log belongs"},
      {"-shm", "FIFO", "a FIFO where the database's shared-memory index belongs"},
  };
  const std::string target = test::homePath() + "/journal-target";
  std::ofstream(target) << test::kSpoiledContent;
  fs::create_directories(fs::path(databasePath()).parent_path());
  int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.kind);
    test::HangGuard guard(std::string(c.suffix) + " " + c.kind);
    {
      std::unique_ptr<Database> database = Database::open(databasePath(), {}, nullptr);
      ASSERT_TRUE(database);
      ASSERT_EQ(writeAndCount(*database), ++rows);
    }
    const std::string companion = databasePath() + c.suffix;
    if (std::string(c.kind) == "FIFO") {
      ASSERT_EQ(::mkfifo(companion.c_str(), 0644), 0);
    }
    if (std::string(c.kind) == "link") fs::create_symlink(target, companion);
    if (std::string(c.kind) == "folder") {
      fs::create_directories(companion);
      std::ofstream(companion + "/inside") << test::kSpoiledContent;
    }

    const std::vector<PlaceRepair> repairs = repairDatabasePlace(databasePath());
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0].path, companion);
    EXPECT_EQ(repairs[0].foundWhere(), c.found);
    EXPECT_NE(repairs[0].outcome.find("; the database opens without it"), std::string::npos) << repairs[0].outcome;
    std::unique_ptr<Database> database = Database::open(databasePath(), {}, nullptr);
    ASSERT_TRUE(database);
    EXPECT_EQ(writeAndCount(*database), ++rows) << "the rows written before are still there";
    EXPECT_EQ(test::fileContent(target), test::kSpoiledContent) << "a link's target is not written through";
    if (std::string(c.kind) == "folder") {
      EXPECT_EQ(test::fileContent(companion + ".moved-aside-1/inside"), test::kSpoiledContent);
    }
  }
}

// The open itself never follows a link at the file's place, whatever a
// caller did before; a link in a folder above the file is followed.
TEST(DatabasePlaceTest, TheOpenRefusesALinkAtTheFileAndFollowsOneAboveIt) {
  const std::string real = test::homePath() + "/real/items.sqlite";
  fs::create_directories(fs::path(real).parent_path());
  {
    std::unique_ptr<Database> database = Database::open(real, {}, nullptr);
    ASSERT_TRUE(database);
    ASSERT_EQ(writeAndCount(*database), 1);
  }
  const auto before = fs::last_write_time(real);
  const std::string link = test::homePath() + "/link.sqlite";
  fs::create_symlink(real, link);
  std::vector<Failure> failures;
  EXPECT_EQ(Database::open(link, {}, [&](const Failure& failure) { failures.push_back(failure); }), nullptr);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].operation, Operation::kOpen);
  EXPECT_EQ(failures[0].result, Result::kError);
  EXPECT_EQ(fs::last_write_time(real), before);

  fs::create_directory_symlink(test::homePath() + "/real", test::homePath() + "/linked-folder");
  std::unique_ptr<Database> database = Database::open(test::homePath() + "/linked-folder/items.sqlite", {}, nullptr);
  ASSERT_TRUE(database) << "the folders above the file are the process's own";
  EXPECT_EQ(writeAndCount(*database), 2);
}

// Another process fills an empty folder in the file's place just after the
// check listed it: what it put there is kept, never removed with the folder.
TEST(DatabasePlaceTest, AFolderFilledAfterItWasFoundEmptyIsKeptWhole) {
  class FillingFileManager : public test::FaultyFileManager {
   public:
    std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                foundation::Error* error) override {
      auto contents = FaultyFileManager::contentsOfDirectory(path, error);
      if (!filled_) {
        filled_ = true;
        std::ofstream(path + "/late") << test::kSpoiledContent;
      }
      return contents;
    }

   private:
    bool filled_ = false;
  };
  fs::create_directories(databasePath());
  auto files = std::make_shared<FillingFileManager>();
  const auto previous = foundation::FileManager::setDefaultManagerForTesting(files);
  const std::vector<PlaceRepair> repairs = repairDatabasePlace(databasePath());
  foundation::FileManager::setDefaultManagerForTesting(previous);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_TRUE(repairs[0].cleared) << repairs[0].outcome;
  EXPECT_EQ(test::fileContent(databasePath() + ".moved-aside-1/late"), test::kSpoiledContent) << repairs[0].outcome;
  std::unique_ptr<Database> database = Database::open(databasePath(), {}, nullptr);
  ASSERT_TRUE(database);
  EXPECT_EQ(writeAndCount(*database), 1);
}

// An item that cannot be cleared is said to be left, and the open that
// follows fails on it as it would have.
TEST(DatabasePlaceTest, AnItemThatCannotBeClearedIsSaidToBeLeft) {
  using Method = test::FaultyFileManager::Method;
  struct Case {
    test::DatabasePlace kind;
    Method refused;
    const char* outcome;
  };
  for (const Case& c : {Case{test::DatabasePlace::kFifo, Method::kMoveItem, "left in place, it could not be moved aside ("},
                        Case{test::DatabasePlace::kFolder, Method::kMoveItem,
                             "left in place, it could not be moved aside ("}}) {
    const test::DatabasePlaceCase& place = test::kDatabasePlaceCases[static_cast<int>(c.kind)];
    SCOPED_TRACE(place.name);
    test::HangGuard guard(place.name);
    const std::string spoiled = test::spoilDatabasePlace(databasePath(), place);
    test::FaultyFileManagerScope files({{.method = c.refused, .posixError = EACCES}});
    const std::vector<PlaceRepair> repairs = repairDatabasePlace(databasePath());
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_FALSE(repairs[0].cleared);
    EXPECT_EQ(repairs[0].outcome.rfind(c.outcome, 0), 0u) << repairs[0].outcome;
    EXPECT_NE(repairs[0].outcome.find("; the database cannot be opened"), std::string::npos) << repairs[0].outcome;
    EXPECT_TRUE(fs::exists(fs::symlink_status(spoiled)));
    EXPECT_EQ(Database::open(databasePath(), {}, nullptr), nullptr);
  }
}

}  // namespace
}  // namespace tessera::sqlite
