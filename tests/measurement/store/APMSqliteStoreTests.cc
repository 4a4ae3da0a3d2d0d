/*
 * Exercises a store on real SQLite files: opening and repair, wiping, statement checks, value
 * binding, record operations, and transactions alone, in groups and step by step. A test opens a
 * store under the test home, acts on it and reads the outcome back through the same store or a
 * newly opened one. File trouble is brought about by replacing the default file manager for a
 * while, and log lines are read only after the shared logger is drained. In the errors checked
 * here code 1 goes with refused arguments and code 3 with a failed open, query or transaction.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/FileManager.h"
#include "support/sqlite/Database.h"
#include "tests/common/Bytes.h"
#include "tests/common/DatabaseHolds.h"
#include "tests/common/DatabasePlaces.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::FileManager;
using foundation::Value;

// Builds the path and creates nothing, which is why the repair cases that write their own file
// create its folder first.
std::string storePath(const std::string& name = "store.sql") {
  return foundation::appendingPathComponent(test::homePath(), "Library/" + name);
}

// Returns null on failure. The check is an EXPECT because an ASSERT cannot be used in a function
// that returns a value, so callers that must not go on with null assert it themselves.
std::unique_ptr<APMSqliteStore> openStore(const std::string& path = storePath()) {
  Error error;
  auto store = APMSqliteStore::initWithDatabasePath(path, &error);
  EXPECT_NE(store, nullptr) << error.localizedDescription();
  return store;
}

// A failed count gives -1, which no real table can have, so a check for 0 rows does not pass by
// way of an error.
int64_t count(APMSqliteStore& store, const std::string& table) {
  return store.rowCountForTable(table, nullptr).value_or(-1);
}

// Makes a database with one row in table t, closed again.
void makeDatabaseWithRow(const std::string& path) {
  // The store closes as it leaves this scope, before the caller truncates, locks or reopens the
  // file.
  auto store = openStore(path);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)", nullptr));
  ASSERT_TRUE(store->upsertRecord({{"k", "a"}, {"v", 1}}, "t", nullptr));
}

TEST(APMSqliteStoreTest, EmptyPathFailsWithoutTouchingFiles) {
  Error error;
  EXPECT_EQ(APMSqliteStore::initWithDatabasePath("", &error), nullptr);
  // An empty path is a refused argument, code 1, and not the code 3 of a database that could not
  // be opened.
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty database path on init");
}

// Only a damaged file, or one that is not a database, is recreated; a
// folder in the file's place is moved aside whole (the place's own table is
// in the database tests).
TEST(APMSqliteStoreTest, OpenAndRepair) {
  auto files = FileManager::defaultManager();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool opens;
    bool keepsRow;  // when it opens: the old row is still there
    // The error line of a replaced file names it and what it held; nullptr:
    // no such line.
    const char* lost = nullptr;
  };
  std::vector<Case> cases = {
      {"not a database",
       [&](const std::string& path) {
         ASSERT_TRUE(files->createDirectory(foundation::deletingLastPathComponent(path), true));
         // 8192 bytes of "x" carry no SQLite header, so the file is no database at all.
         ASSERT_TRUE(files->writeFileAtomically(path, std::string(8192, 'x')));
       },
       true, false, "unreadable"},
      {"truncated",
       [&](const std::string& path) {
         makeDatabaseWithRow(path);
         auto bytes = files->readFile(path);
         // The cut below must really shorten the file, so it has to be longer than 4096 bytes to
         // begin with.
         ASSERT_TRUE(bytes && bytes->size() > 4096);
         // Leaves 4196 bytes: the header is whole and the file starts like a database, but it ends
         // in the middle of its content. This is damage, unlike the case above.
         bytes->resize(4096 + 100);
         ASSERT_TRUE(files->writeFileAtomically(path, *bytes));
       },
       true, false, "unreadable"},
      {"empty",
       [&](const std::string& path) {
         ASSERT_TRUE(files->createDirectory(foundation::deletingLastPathComponent(path), true));
         // SQLite takes a file of zero bytes for a new, empty database, so nothing is replaced and
         // no loss is logged.
         ASSERT_TRUE(files->writeFileAtomically(path, std::string()));
       },
       true, false},
      {"sound", [&](const std::string& path) { makeDatabaseWithRow(path); }, true, true},
      {"a directory",
       [&](const std::string& path) { ASSERT_TRUE(files->createDirectory(path + "/inside", true)); }, true,
       false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh path for each case keeps leftovers apart. The name ending in "-1" expected below
    // also depends on it, as a copy already there would take that name.
    const std::string path = storePath("repair" + std::to_string(++serial) + ".sql");
    c.make(path);
    // Set up before the open, because the line about a replaced file is written during it.
    test::LogCapture log;
    Error error;
    auto store = APMSqliteStore::initWithDatabasePath(path, &error);
    ASSERT_TRUE(test::drainSharedLogger(log));
    const std::vector<std::string> lines = log.linesContaining("I-ACS034022");
    if (c.lost) {
      // An ASSERT, since the checks that follow read the first line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.lost), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("moved aside to " + path + ".moved-aside-1"), std::string::npos) << lines[0];
      EXPECT_TRUE(files->fileExists(path + ".moved-aside-1")) << "kept, not deleted";
    } else {
      // The message is evaluated only when the check fails, and then there is a first line to
      // show.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    ASSERT_EQ(store != nullptr, c.opens) << error.localizedDescription();
    if (!store) {
      EXPECT_EQ(error.code(), 3);
      continue;
    }
    if (std::string(c.name) == "a directory") {
      // The folder was moved with its content, not emptied or deleted.
      EXPECT_TRUE(files->fileExists(path + ".moved-aside-1/inside"));
    }
    // The answer must be a definite false for a new database; an empty optional would mean that
    // the question itself failed.
    EXPECT_EQ(store->tableExists("t", nullptr), std::optional<bool>(c.keepsRow));
    if (c.keepsRow) {
      EXPECT_EQ(count(*store, "t"), 1);
    }
    // A write shows that the repaired store is usable, not merely open.
    EXPECT_TRUE(store->executeSQL("CREATE TABLE IF NOT EXISTS n (x INTEGER)", nullptr));
  }
}

// A damaged file that cannot be moved aside is left as it is and said; the
// store stays shut rather than lose it.
TEST(APMSqliteStoreTest, ADamagedFileThatCannotBeMovedAsideIsLeftAndSaid) {
  auto files = FileManager::defaultManager();
  const std::string path = storePath();
  const std::string garbage(8192, 'x');
  ASSERT_TRUE(files->createDirectory(foundation::deletingLastPathComponent(path), true));
  ASSERT_TRUE(files->writeFileAtomically(path, garbage));
  // While this object lives, moving a file fails with EACCES, so the repair cannot put the damaged
  // file aside.
  test::FaultyFileManagerScope refusing({{.method = test::FaultyFileManager::Method::kMoveItem, .posixError = EACCES}});
  test::LogCapture log;
  Error error;
  EXPECT_EQ(APMSqliteStore::initWithDatabasePath(path, &error), nullptr);
  ASSERT_TRUE(test::drainSharedLogger(log));
  // This is a different line from the one for a replaced file, which must be absent: nothing was
  // moved and nothing made anew.
  const std::vector<std::string> lines = log.linesContaining("I-ACS034019");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find(path + ", left in place, it could not be moved aside ("), std::string::npos) << lines[0];
  EXPECT_TRUE(log.linesContaining("I-ACS034022").empty());
  // Compares the whole content, since a file of that name would also exist if it had been
  // recreated.
  const std::optional<Value::Data> kept = files->readFile(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), garbage);
}

TEST(APMSqliteStoreTest, LockedDatabaseIsRefusedAndKept) {
  const std::string path = storePath();
  makeDatabaseWithRow(path);
  auto other = sqlite::Database::open(path, {}, nullptr);
  ASSERT_NE(other, nullptr);
  // A second connection holds the file exclusively. The open then fails because the database is
  // busy, which must not be taken for damage.
  sqlite::Transaction lock(*other, sqlite::TransactionMode::kExclusive);
  ASSERT_EQ(lock.status(), sqlite::Result::kOk);
  Error error;
  EXPECT_EQ(APMSqliteStore::initWithDatabasePath(path, &error), nullptr);
  EXPECT_EQ(error.code(), 3);
  // Gives the lock up before the file is opened again.
  lock.rollback();
  auto store = openStore(path);
  ASSERT_NE(store, nullptr);
  // The row is still there, so the refused open neither recreated the file nor moved it aside.
  EXPECT_EQ(count(*store, "t"), 1);
}

// Whether the open made the file is the open's own answer: a file another
// process made between the store's look and its open is not the store's,
// so a damaged one is kept aside like any other, never removed.
TEST(APMSqliteStoreTest, AFileAnotherProcessMadeBeforeTheOpenIsKeptNotRemoved) {
  const std::string path = storePath();
  const std::string theirs(8192, 'x');
  // The writer given here runs after the store has looked at the path and before it opens it, so
  // the store first finds no file and then opens one it did not make.
  auto files = test::FileMadeAfterTheLook::install(path, [&](const std::string& file) {
    std::ofstream(file, std::ios::binary) << theirs;
  });
  test::LogCapture log;
  auto store = openStore(path);
  // Takes the hook out once the open is over, so the checks below work with the usual file
  // manager.
  files->uninstall();
  // Makes sure the file was really put there during the open; otherwise the test would say nothing
  // about that moment.
  ASSERT_TRUE(files->made());
  EXPECT_NE(store, nullptr) << "made anew after keeping theirs aside";
  EXPECT_EQ(test::fileContent(path + ".moved-aside-1"), theirs) << "kept whole";
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("I-ACS034022").size(), 1u) << testing::PrintToString(log.lines());
}

// A wipe deletes the store's database with its journal, write-ahead log and
// shared-memory index. What stands at one of those places and is not the
// store's own (a folder someone put there, one put there even between the
// wipe's look and its removal) is kept aside with a line, never deleted.
TEST(APMSqliteStoreTest, AWipeDeletesTheDatabaseWithItsCompanionsAndKeepsWhatIsNotItsOwn) {
  namespace fs = std::filesystem;
  // Puts a folder holding a file at the database file's place as the wipe
  // makes the file mutable, just before it is removed.
  class SwappingFileManager : public test::FaultyFileManager {
   public:
    bool setImmutable(const std::string& path, bool immutable, Error* error) override {
      // Acts once, and only on a regular file. symlink_status looks at the entry itself and does
      // not follow a link.
      if (!swapped_ && fs::is_regular_file(fs::symlink_status(path))) {
        swapped_ = true;
        fs::remove(path);
        fs::create_directory(path);
        std::ofstream(path + "/inside") << "someone's data";
      }
      // Calls FileManager's own version, past the one in FaultyFileManager. By now the path may
      // name the folder instead of the file.
      return FileManager::setImmutable(path, immutable, error);
    }

   private:
    bool swapped_ = false;
  };
  struct Case {
    const char* name;
    // Puts what the case needs beside the open database at path.
    std::function<void(const std::string&)> spoil;
    // The place ("" the file's) whose copy keeps the folder; nullptr: none.
    const char* kept;
    bool swap = false;
  };
  const Case cases[] = {
      {"a write-ahead log and shared-memory index beside it",
       [](const std::string& path) {
         // Plain text is enough here, since the files only have to stand at the two places the
         // wipe clears.
         std::ofstream(path + "-wal") << "log";
         std::ofstream(path + "-shm") << "index";
       },
       nullptr},
      {"a folder at the journal's place",
       [](const std::string& path) {
         fs::create_directory(path + "-journal");
         std::ofstream(path + "-journal/inside") << "someone's data";
       },
       "-journal"},
      {"a folder put at the file's place between the look and the removal", [](const std::string&) {}, "", true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = storePath("wipe" + std::to_string(++serial) + ".sql");
    makeDatabaseWithRow(path);
    auto store = openStore(path);
    ASSERT_NE(store, nullptr);
    // Done with the store already open, so the open does not meet these files and react to them.
    c.spoil(path);
    test::LogCapture log;
    std::shared_ptr<FileManager> previous;
    // Installed only once the store is open. Opening can make a file mutable too, and the swap
    // would then come before the wipe.
    if (c.swap) previous = FileManager::setDefaultManagerForTesting(std::make_shared<SwappingFileManager>());
    const bool wiped = store->closeAndDeleteDatabase();
    // Put back right after the wipe and ahead of the next ASSERT, which could leave the test with
    // the swapping manager still in use.
    if (c.swap) FileManager::setDefaultManagerForTesting(previous);
    ASSERT_TRUE(test::drainSharedLogger(log));
    EXPECT_TRUE(wiped) << testing::PrintToString(log.lines());
    // All four places must be empty in each case, also where a folder stood: it is kept under
    // another name, not where it was.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + suffix))) << path + suffix;
    }
    const std::vector<std::string> said = log.linesContaining("I-ACS034023");
    if (c.kept == nullptr) {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    // For the journal case this is the path followed by "-journal.moved-aside-1"; an empty suffix
    // gives the copy of the file's own place.
    const std::string copy = path + c.kept + ".moved-aside-1";
    EXPECT_EQ(test::fileText(copy + "/inside"), "someone's data") << "kept whole";
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(said[0].find("moved aside to " + copy), std::string::npos) << said[0];
  }
}

TEST(APMSqliteStoreTest, ImmutableFileIsMadeMutableAndOpened) {
  const std::string path = storePath();
  makeDatabaseWithRow(path);
  auto files = FileManager::defaultManager();
  // Setting the flag takes rights and a file system that not every machine offers, so the test is
  // skipped rather than failed there.
  if (!files->setImmutable(path, true)) GTEST_SKIP() << "the file system or the process cannot set inode flags";
  auto store = APMSqliteStore::initWithDatabasePath(path, nullptr);
  // If the flag cannot be read it counts as still set, so an unknown state fails the test.
  const bool stillImmutable = files->isImmutable(path).value_or(true);
  // Clears the flag before the ASSERT can end the test, as an immutable file could not be deleted
  // afterwards.
  if (stillImmutable) files->setImmutable(path, false);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(stillImmutable);
  EXPECT_EQ(count(*store, "t"), 1);
  // Reading works on an immutable file as well; only a write shows that it can be changed again.
  EXPECT_TRUE(store->upsertRecord({{"k", "b"}, {"v", 2}}, "t", nullptr));
}

TEST(APMSqliteStoreTest, StatementRules) {
  auto store = openStore();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)", nullptr));
  struct Case {
    const char* sql;
    std::vector<Value> values;
    const char* message;  // nullptr: accepted
  };
  // A query has to begin with "select" in either case: a leading space or a WITH clause is
  // refused, although SQLite would run both. A placeholder without a value is refused too, instead
  // of being bound as NULL.
  const std::vector<Case> cases = {
      {"INSERT INTO t (k) VALUES ('a'); INSERT INTO t (k) VALUES ('b')", {}, "Query contained more than one SQL statement."},
      {"SELECT k FROM t WHERE k = ?", {}, "Received empty parameters"},
      {" select k FROM t", {}, "Received invalid select query"},
      {"WITH x AS (SELECT 1) SELECT k FROM t", {}, "Received invalid select query"},
      {"SELECT k FROM t", {}, nullptr},
      {"select k FROM t WHERE k = ?", {"a"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Error error;
    std::optional<std::vector<APMSqliteStore::Record>> rows;
    // The two-statement text goes through executeSQL and the others through recordsForQuery, so
    // each check is met in the call that makes it.
    if (std::string(c.sql).starts_with("INSERT")) {
      EXPECT_FALSE(store->executeSQL(c.sql, &error));
    } else {
      rows = store->recordsForQuery(c.sql, c.values, &error);
      EXPECT_EQ(rows.has_value(), c.message == nullptr);
    }
    if (c.message) {
      EXPECT_EQ(error.code(), 1);
      EXPECT_EQ(error.localizedDescription(), c.message);
    }
  }
  EXPECT_EQ(count(*store, "t"), 0);  // neither insert of the two-statement text ran
}

TEST(APMSqliteStoreTest, ValuesBindAndReadBackByKind) {
  auto store = openStore();
  // Column x has no declared type, so SQLite does not convert what is stored in it and typeof
  // shows the kind each value was bound as.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE v (k TEXT PRIMARY KEY, x)", nullptr));
  const std::vector<std::pair<Value, const char*>> cases = {
      {Value(1.5), "real"}, {Value(2), "integer"}, {Value(true), "integer"},
      {Value("s"), "text"}, {Value(Value::Data{1, 2}), "blob"}, {Value(), "null"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(store->upsertRecord({{"k", std::to_string(i)}, {"x", cases[i].first}}, "v", nullptr));
  }
  // The keys sort as text, which matches the order of the cases while the indexes have one digit.
  auto rows = store->recordsForQuery("SELECT k, x, typeof(x) AS type FROM v ORDER BY k", {}, nullptr);
  ASSERT_TRUE(rows && rows->size() == cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*rows)[i]["type"], Value(cases[i].second));
    // SQLite has no boolean type: true is stored as an integer and reads back as 1. The other
    // kinds come back equal to what went in.
    const Value expected = cases[i].first.isBool() ? Value(int64_t{1}) : cases[i].first;
    EXPECT_EQ((*rows)[i]["x"], expected);
  }
  // A zero-length blob reads back as nothing: the column is left out.
  ASSERT_TRUE(store->upsertRecord({{"k", "z"}, {"x", Value(Value::Data{})}}, "v", nullptr));
  auto empty = store->recordsForQuery("SELECT k, x FROM v WHERE k = ?", {"z"}, nullptr);
  ASSERT_TRUE(empty && empty->size() == 1);
  EXPECT_FALSE((*empty)[0].contains("x"));
}

TEST(APMSqliteStoreTest, RecordOperations) {
  auto store = openStore();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER, d REAL)", nullptr));
  // Leaves k0, k1 and k2 with v at 0, 1 and 2, and d at NULL; the numbers below build on these.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->upsertRecord({{"k", "k" + std::to_string(i)}, {"v", i}}, "t", nullptr));
  }
  Error error;
  test::LogCapture log;
  // A value of a wrong class fails with an error, not silently.
  EXPECT_FALSE(store->upsertRecord({{"k", "x"}, {"v", Value::array({1})}}, "t", &error));
  EXPECT_EQ(error.code(), 1);
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("[I-ACS034020] Record has value of unexpected type"));
  EXPECT_TRUE(store->updateRecord({{"v", 10}}, "t", "k", Value("k1"), nullptr));
  // The update before set v of k1 to 10, so adding 5 gives the 15 read on the next line.
  EXPECT_TRUE(store->increaseColumn("v", 5, "t", "k = ?", {"k1"}, nullptr));
  EXPECT_EQ(store->numberForQuery("SELECT v FROM t WHERE k = ?", {"k1"}, nullptr), Value(15));
  // Column d is REAL, and only integer columns can be increased. A column that does not exist gets
  // a message of its own.
  EXPECT_FALSE(store->increaseColumn("d", 1, "t", "k = ?", {"k1"}, &error));
  EXPECT_EQ(error.localizedDescription(), "Column type is not integer.");
  EXPECT_FALSE(store->increaseColumn("nope", 1, "t", "k = ?", {"k1"}, &error));
  EXPECT_EQ(error.localizedDescription(), "Invalid column or table name");
  // NULL gives nothing without an error; no row gives a code 3 error.
  error = Error();
  EXPECT_EQ(store->numberForQuery("SELECT d FROM t WHERE k = ?", {"k1"}, &error), std::nullopt);
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(store->numberForQuery("SELECT v FROM t WHERE k = ?", {"none"}, &error), std::nullopt);
  EXPECT_EQ(error.code(), 3);
  // Deleting nothing is a success with a count of 0, not a failure.
  EXPECT_EQ(store->deleteRecordsFromTable("t", "k = ?", {"none"}, nullptr), std::optional<int64_t>(0));
  // v is 0 for k0, 15 for k1 and 2 for k2, so two rows are below 5 and k1 alone remains.
  EXPECT_EQ(store->deleteRecordsFromTable("t", "v < ?", {5}, nullptr), std::optional<int64_t>(2));
  EXPECT_EQ(store->rowCountForTable("t", nullptr, "k", Value("k1")), std::optional<int64_t>(1));
  // A filter that refuses the first row ends the scan with nothing, and
  // says so; rows that were accepted, or no rows at all, say nothing.
  log.clear();
  // The filter gets the index of the row and the row itself. Refusing index 0 ends the scan, and
  // the result is an empty list rather than no list.
  auto none = store->recordsForQuery("SELECT k FROM t", {}, nullptr, [](int64_t, const auto&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("[I-ACS034005] Database contains records that were all filtered out").size(), 1u);
  log.clear();
  auto first =
      store->recordsForQuery("SELECT k FROM t", {}, nullptr, [](int64_t index, const auto&) { return index == 0; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  // With no matching row there is nothing to refuse, so a filter that accepts nothing does not
  // cause the message.
  EXPECT_TRUE(store->recordsForQuery("SELECT k FROM t WHERE k = ?", {"none"}, nullptr, [](int64_t, const auto&) {
    return false;
  }));
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_FALSE(log.contains("[I-ACS034005]"));
  EXPECT_TRUE(store->deleteAllRecordsFromTable("t", nullptr));
  EXPECT_EQ(count(*store, "t"), 0);
}

TEST(APMSqliteStoreTest, TransactionsRollBackOnNoAndOnException) {
  auto store = openStore();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY)", nullptr));
  Error error;
  // The row really is inserted before the closure answers false, so only a rollback can explain
  // the empty table later.
  EXPECT_FALSE(store->performTransaction([&] { return store->upsertRecord({{"k", "a"}}, "t", nullptr) && false; },
                                         &error));
  EXPECT_EQ(error.localizedDescription(), "Transaction failed");
  // The exception has to reach the caller unchanged, and the row inserted before it must still be
  // undone.
  EXPECT_THROW(store->performTransaction(
                   [&]() -> bool {
                     store->upsertRecord({{"k", "b"}}, "t", nullptr);
                     throw std::runtime_error("closure failed");
                   },
                   nullptr),
               std::runtime_error);
  // One count covers both failed transactions, as "a" and "b" would each have left a row.
  EXPECT_EQ(count(*store, "t"), 0);
  // A transaction left open by either failure would stop this one from beginning.
  EXPECT_TRUE(store->performTransaction([&] { return store->upsertRecord({{"k", "c"}}, "t", nullptr); }, nullptr));
  EXPECT_EQ(count(*store, "t"), 1);
}

TEST(APMSqliteStoreTest, FullDiskRollsBackAndLaterTransactionsSucceed) {
  auto store = openStore();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE t (b BLOB)", nullptr));
  const int64_t pages = store->numberForQuery("SELECT page_count FROM pragma_page_count()", {}, nullptr)->asInt64();
  // Imitates a full disk: the file may grow by two pages. At SQLite's default page size that is
  // 8192 bytes, against the 60000 bytes of the 20 blobs written below.
  ASSERT_EQ(store->sqliteHandle()->execute("PRAGMA max_page_count = " + std::to_string(pages + 2)),
            sqlite::Result::kOk);
  const Value blob(Value::Data(3000, 7));
  Error error;
  EXPECT_FALSE(store->performTransaction(
      [&] {
        for (int i = 0; i < 20; ++i) {
          // Stops at the first insert that fails, so the closure itself reports the full database.
          if (!store->upsertRecord({{"b", blob}}, "t", nullptr)) return false;
        }
        return true;
      },
      &error));
  EXPECT_EQ(error.code(), 3);
  // Rows inserted before the space ran out are undone with the one that failed.
  EXPECT_EQ(count(*store, "t"), 0);
  ASSERT_EQ(store->sqliteHandle()->execute("PRAGMA max_page_count = 100000"), sqlite::Result::kOk);
  // SQLite may end a transaction by itself when the database is full. The store has to cope with
  // that and be able to begin the next one.
  EXPECT_TRUE(store->performTransaction([&] { return store->upsertRecord({{"b", blob}}, "t", nullptr); }, nullptr));
  EXPECT_EQ(count(*store, "t"), 1);
}

TEST(APMSqliteStoreTest, FailedCommitRollsBackAndLaterTransactionsSucceed) {
  auto store = openStore();
  // SQLite leaves foreign keys unchecked unless a connection turns them on, and this failure
  // depends on the check.
  ASSERT_EQ(store->sqliteHandle()->execute("PRAGMA foreign_keys = ON"), sqlite::Result::kOk);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", nullptr));
  // A deferred key is checked at the commit and not at the insert, so a child without its parent
  // fails only at the end.
  ASSERT_TRUE(store->executeSQL(
      "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)", nullptr));
  Error error;
  // The violation is deferred: the closure succeeds and END fails.
  EXPECT_FALSE(store->performTransaction([&] { return store->upsertRecord({{"pid", 7}}, "child", nullptr); },
                                         &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(error.localizedDescription(), "Failed to end transaction");
  // SQLite keeps a transaction open after such a failed commit. The empty table shows that it was
  // rolled back, and the next transaction that it is closed.
  EXPECT_EQ(count(*store, "child"), 0);
  // With parent 7 in the same transaction, the child that failed before now satisfies its key.
  EXPECT_TRUE(store->performTransaction(
      [&] {
        return store->upsertRecord({{"id", 7}}, "parent", nullptr) &&
               store->upsertRecord({{"pid", 7}}, "child", nullptr);
      },
      nullptr));
  EXPECT_EQ(count(*store, "child"), 1);
}

// A group: each member transaction keeps or undoes its own rows, the kept
// ones are written together, and a commit that fails undoes them all.
TEST(APMSqliteStoreTest, TransactionGroupKeepsEachMemberWhole) {
  auto store = openStore();
  ASSERT_EQ(store->sqliteHandle()->execute("PRAGMA foreign_keys = ON"), sqlite::Result::kOk);
  ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", nullptr));
  ASSERT_TRUE(store->executeSQL(
      "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)", nullptr));
  auto insert = [&](int id) { return store->upsertRecord({{"id", id}}, "parent", nullptr); };
  std::vector<bool> answers;
  // The group as a whole succeeds although two of its members fail: rows 1, 2 and 5 are kept,
  // while 3 and 4 are undone.
  EXPECT_TRUE(store->performTransactionGroup(
      [&] {
        answers.push_back(store->performTransaction([&] { return insert(1) && insert(2); }, nullptr));
        answers.push_back(store->performTransaction([&] { return insert(3) && false; }, nullptr));
        try {
          // The exception passes out of the member after its row is undone. It is caught inside
          // the block, so the group goes on to the next member.
          store->performTransaction([&]() -> bool { insert(4); throw std::runtime_error("member failed"); }, nullptr);
        } catch (const std::runtime_error&) {
          answers.push_back(false);
        }
        answers.push_back(store->performTransaction([&] { return insert(5); }, nullptr));
        // The group is open: a transaction of its own cannot begin.
        answers.push_back(store->beginTransaction(nullptr));
      },
      nullptr));
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(count(*store, "parent"), 3);
  // The sum tells which rows stayed: 1 + 2 + 5 = 8. The count of 3 alone would not show that.
  EXPECT_EQ(store->numberForQuery("SELECT sum(id) FROM parent", {}, nullptr)->asInt64(), 8);

  // The deferred foreign key fails the one commit: both members go.
  Error error;
  EXPECT_FALSE(store->performTransactionGroup(
      [&] {
        // Both members report success here, yet their rows last only if the commit of the group
        // succeeds.
        EXPECT_TRUE(store->performTransaction([&] { return insert(6); }, nullptr));
        EXPECT_TRUE(store->performTransaction([&] { return store->upsertRecord({{"pid", 9}}, "child", nullptr); },
                                              nullptr));
      },
      &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to end transaction");
  // Row 6 broke no rule itself but goes with the group, so the count is still 3.
  EXPECT_EQ(count(*store, "parent"), 3);
  EXPECT_EQ(count(*store, "child"), 0);

  // Inside an open transaction no group begins, and its block does not run.
  ASSERT_TRUE(store->beginTransaction(nullptr));
  bool ran = false;
  EXPECT_FALSE(store->performTransactionGroup([&] { ran = true; }, nullptr));
  EXPECT_FALSE(ran);
  // The refused group left the open transaction as it was, so there is still one to roll back.
  EXPECT_TRUE(store->rollbackTransaction());
  // Outside a group, transactions commit one by one again.
  EXPECT_TRUE(store->performTransaction([&] { return insert(7); }, nullptr));
  EXPECT_EQ(count(*store, "parent"), 4);
}

// The raw steps, as an owner spanning a transaction over several calls
// uses them: each row is a script of steps with the answer each gives, then
// the rows the table holds.
TEST(APMSqliteStoreTest, RawTransactionSteps) {
  enum Step { kBegin, kInsertChild, kInsertParent, kEnd, kRollback };
  struct Row {
    const char* name;
    std::vector<std::pair<Step, bool>> steps;
    int64_t children;
  };
  // A child may come before its parent because the key is checked only at the end. A refused
  // second begin must leave the first transaction intact, as its rows are committed afterwards. In
  // the last row the first child has to be gone: had it stayed, the count would be 2 and not 1.
  const Row rows[] = {
      {"commit", {{kBegin, true}, {kInsertChild, true}, {kInsertParent, true}, {kEnd, true}}, 1},
      {"rollback", {{kBegin, true}, {kInsertParent, true}, {kInsertChild, true}, {kRollback, true}}, 0},
      {"second begin refused",
       {{kBegin, true}, {kBegin, false}, {kInsertParent, true}, {kInsertChild, true}, {kEnd, true}},
       1},
      {"nothing to end", {{kEnd, false}, {kRollback, false}}, 0},
      // The deferred foreign key fails END; the transaction must not stay
      // open, or every later BEGIN fails.
      {"failed end rolls back",
       {{kBegin, true}, {kInsertChild, true}, {kEnd, false},
        {kBegin, true}, {kInsertParent, true}, {kInsertChild, true}, {kEnd, true}},
       1},
  };
  int file = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A file for each script, so rows left by one do not enter the count of the next.
    auto store = openStore(storePath("raw" + std::to_string(++file) + ".sql"));
    ASSERT_EQ(store->sqliteHandle()->execute("PRAGMA foreign_keys = ON"), sqlite::Result::kOk);
    ASSERT_TRUE(store->executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", nullptr));
    ASSERT_TRUE(store->executeSQL(
        "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)", nullptr));
    for (size_t i = 0; i < row.steps.size(); ++i) {
      auto [step, expected] = row.steps[i];
      Error error;
      bool answer = false;
      switch (step) {
        case kBegin: answer = store->beginTransaction(&error); break;
        case kInsertChild: answer = store->upsertRecord({{"pid", 7}}, "child", &error); break;
        case kInsertParent: answer = store->upsertRecord({{"id", 7}}, "parent", &error); break;
        case kEnd: answer = store->endTransaction(&error); break;
        case kRollback: answer = store->rollbackTransaction(); break;
      }
      EXPECT_EQ(answer, expected) << "step " << i << ": " << error.localizedDescription();
      // Steps that are expected to fail must also fail with the right message, which the plain
      // answer does not show.
      if (!answer && step == kEnd) {
        EXPECT_EQ(error.localizedDescription(), "Failed to end transaction");
      }
      if (!answer && step == kBegin) {
        EXPECT_EQ(error.localizedDescription(), "Failed to begin transaction");
      }
    }
    // Counted after the last step, when the script has ended each transaction it began.
    EXPECT_EQ(count(*store, "child"), row.children);
  }
}

TEST(APMSqliteStoreTest, ClosingRollsBackAnOpenTransaction) {
  {
    auto store = openStore();
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (k TEXT PRIMARY KEY)", nullptr));
    ASSERT_TRUE(store->beginTransaction());
    ASSERT_TRUE(store->upsertRecord({{"k", "a"}}, "t", nullptr));
    // Closes with the insert still uncommitted, so the row must not reach the file.
    store->closeDatabase();
    Error error;
    // A closed store answers with an error, code 2, different from the code 3 of a transaction
    // that fails on an open database.
    EXPECT_FALSE(store->beginTransaction(&error));
    EXPECT_EQ(error.code(), 2);
  }
  // The first store is gone with its block, so this one reads what is really in the file.
  auto reopened = openStore();
  EXPECT_EQ(count(*reopened, "t"), 0);
  // A new transaction can begin, so nothing of the abandoned one is left in the way.
  EXPECT_TRUE(reopened->beginTransaction());
}

}  // namespace
}  // namespace tessera
