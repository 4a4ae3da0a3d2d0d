#include "support/sqlite/DatabasePlace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

int64_t countItems(Database& database) {
  Statement count = database.prepare("SELECT count(*) FROM item");
  return count && count.step() == Result::kRow ? count.columnInt64(0) : -1;
}

constexpr int64_t kCommitted = 50;

// The files a process killed in the middle of a transaction leaves at
// `source`: the database and its journal (or write-ahead log), copied while
// its connection still holds them. kCommitted rows were committed.
void leaveCrashedDatabase(const std::string& source, const std::string& suffix) {
  const bool wal = suffix == "-wal";
  fs::create_directories(fs::path(source).parent_path());
  std::unique_ptr<Database> crashed = Database::open(source, {}, nullptr);
  ASSERT_TRUE(crashed);
  if (wal) {
    ASSERT_EQ(crashed->execute("PRAGMA journal_mode = WAL"), Result::kOk);
    ASSERT_EQ(crashed->execute("PRAGMA wal_autocheckpoint = 0"), Result::kOk);
  }
  ASSERT_EQ(crashed->execute("CREATE TABLE item (k TEXT)"), Result::kOk);
  for (int64_t i = 0; i < kCommitted; ++i) {
    ASSERT_EQ(crashed->execute("INSERT INTO item (k) VALUES (hex(randomblob(50)))"), Result::kOk);
  }
  std::optional<Transaction> cutShort;
  if (!wal) {
    // A transaction larger than the cache: its pages spill into the file
    // before it commits, the journal holding what they replace.
    const auto committedSize = fs::file_size(source);
    ASSERT_EQ(crashed->execute("PRAGMA cache_size = 10"), Result::kOk);
    cutShort.emplace(*crashed);
    ASSERT_EQ(crashed->execute("INSERT INTO item (k) SELECT hex(randomblob(200)) FROM item, item AS a LIMIT 2000"),
              Result::kOk);
    ASSERT_GT(fs::file_size(source), committedSize) << "the uncommitted pages are in the file";
  }
  ASSERT_GT(fs::file_size(source + suffix), 0u);
  const std::string kept = source + ".crashed";
  for (const char* file : {"", suffix.c_str()}) {
    fs::copy_file(source + file, kept + file, fs::copy_options::overwrite_existing);
  }
  cutShort.reset();
  crashed.reset();
  for (const char* file : {"", suffix.c_str()}) {
    fs::remove(source + file);
    fs::rename(kept + file, source + file);
  }
}

// A guard, not a mend: a journal or write-ahead log that a crash left beside
// a sound database is SQLite's to roll back or replay, not something in the
// way. The place check leaves it, and the open finds the committed rows and
// none of the transaction the crash cut short.
TEST(DatabasePlaceTest, GuardAHotJournalOrWriteAheadLogBesideASoundDatabaseIsLeftForSQLiteToRecover) {
  for (const std::string& suffix : {std::string("-journal"), std::string("-wal")}) {
    SCOPED_TRACE(suffix);
    const std::string source = test::homePath() + "/crashed" + suffix + "/items.sqlite";
    ASSERT_NO_FATAL_FAILURE(leaveCrashedDatabase(source, suffix));
    fs::create_directories(fs::path(databasePath()).parent_path());
    for (const std::string& file : {std::string(), suffix}) fs::copy_file(source + file, databasePath() + file);
    EXPECT_TRUE(repairDatabasePlace(databasePath()).empty());
    EXPECT_TRUE(fs::is_regular_file(databasePath() + suffix)) << "left for SQLite";
    std::unique_ptr<Database> database = Database::open(databasePath(), {}, nullptr);
    ASSERT_TRUE(database);
    EXPECT_EQ(countItems(*database), kCommitted);
    {
      Statement check = database->prepare("PRAGMA integrity_check");
      ASSERT_EQ(check.step(), Result::kRow);
      EXPECT_EQ(check.columnText(0), "ok");
    }
    database.reset();
    for (const char* file : {"", "-journal", "-wal", "-shm"}) fs::remove(databasePath() + file);
  }
}

// A hot journal or write-ahead log beside a database file that is cleared
// (a link removed, a folder moved aside) is not the new database's: left,
// SQLite would take it for the new file's own and delete it as stale. It is
// moved aside with a line of its own, whole, and the new database starts
// empty.
TEST(DatabasePlaceTest, AHotJournalOrWriteAheadLogGoesWithTheDatabaseFileThatIsCleared) {
  for (const std::string& suffix : {std::string("-journal"), std::string("-wal")}) {
    for (const test::DatabasePlace kind : {test::DatabasePlace::kDanglingLink, test::DatabasePlace::kFolder}) {
      const test::DatabasePlaceCase& place = test::kDatabasePlaceCases[static_cast<int>(kind)];
      SCOPED_TRACE(suffix + " beside " + place.name);
      const std::string source = test::homePath() + "/crashed" + suffix + "/items.sqlite";
      ASSERT_NO_FATAL_FAILURE(leaveCrashedDatabase(source, suffix));
      const std::string spoiled = test::spoilDatabasePlace(databasePath(), place);
      ASSERT_EQ(spoiled, databasePath());
      fs::copy_file(source + suffix, databasePath() + suffix);
      const std::string held = test::fileContent(source + suffix);

      const std::vector<PlaceRepair> repairs = repairDatabasePlace(databasePath());
      ASSERT_EQ(repairs.size(), 2u);
      EXPECT_EQ(repairs[0].path, databasePath());
      EXPECT_EQ(repairs[1].path, databasePath() + suffix);
      EXPECT_EQ(repairs[1].found, "a file of " + std::to_string(held.size()) + " bytes");
      // Beside the copy of what stood at the file's place, when there is one.
      const std::string kept =
          place.movedAside ? databasePath() + ".moved-aside-1" + suffix : databasePath() + suffix + ".moved-aside-1";
      EXPECT_EQ(repairs[1].outcome, "moved aside to " + kept + "; it went with the database file");
      std::unique_ptr<Database> database = Database::open(databasePath(), {}, nullptr);
      ASSERT_TRUE(database);
      EXPECT_EQ(writeAndCount(*database), 1) << "the new database starts empty";
      database.reset();
      EXPECT_EQ(test::fileContent(kept), held) << "kept whole";

      for (const char* file : {"", "-journal", "-wal", "-shm"}) fs::remove(databasePath() + file);
      fs::remove_all(databasePath() + ".moved-aside-1");
      fs::remove_all(kept);
      fs::remove_all(fs::path(source).parent_path());
    }
  }
}

// A damaged database file is kept, not deleted, and its journal and
// write-ahead log go with it under the copy's name, where SQLite finds the
// pair; the place is free for a new database.
TEST(DatabasePlaceTest, ADamagedDatabaseIsMovedAsideWithItsCompanions) {
  fs::create_directories(fs::path(databasePath()).parent_path());
  const std::string aside1 = databasePath() + ".moved-aside-1";
  const std::string aside2 = databasePath() + ".moved-aside-2";
  const std::string path = databasePath();
  const std::string outcome1 = "moved aside to " + aside1 + ", its journal to " + aside1 + "-journal" +
                               ", its write-ahead log to " + aside1 + "-wal, its shared-memory index removed";
  const std::string outcome2 = "moved aside to " + aside2 + ", its journal to " + path + "-journal.moved-aside-1" +
                               ", its write-ahead log to " + aside2 + "-wal, its shared-memory index removed";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string content = "damaged " + std::to_string(round);
    std::ofstream(path) << content;
    std::ofstream(path + "-journal") << content << " journal";
    std::ofstream(path + "-wal") << content << " wal";
    ASSERT_EQ(::mkfifo((path + "-shm").c_str(), 0644), 0) << "holds no data";
    // A stale journal of an older copy holds the paired name in round 2:
    // that round's journal keeps a name of its own.
    if (round == 2) std::ofstream(aside2 + "-journal") << "stale";

    const DamagedDatabase damaged = setDamagedDatabaseAside(path);
    EXPECT_TRUE(damaged.isClear());
    const std::string aside = round == 1 ? aside1 : aside2;
    EXPECT_EQ(damaged.file.aside, aside);
    EXPECT_EQ(damaged.outcome(), round == 1 ? outcome1 : outcome2);
    EXPECT_EQ(test::fileContent(aside), content);
    EXPECT_EQ(test::fileContent(round == 1 ? aside1 + "-journal" : path + "-journal.moved-aside-1"),
              content + " journal");
    EXPECT_EQ(test::fileContent(aside + "-wal"), content + " wal");
    for (const char* file : {"", "-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + file))) << path + file;
    }
  }
  EXPECT_EQ(test::fileContent(aside2 + "-journal"), "stale") << "nothing is replaced";
  std::unique_ptr<Database> database = Database::open(path, {}, nullptr);
  ASSERT_TRUE(database);
  EXPECT_EQ(writeAndCount(*database), 1);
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
      // The folder's own listing once moved, not its parent's listing for
      // a free name.
      if (!filled_ && path.find(".moved-aside-") != std::string::npos) {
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
