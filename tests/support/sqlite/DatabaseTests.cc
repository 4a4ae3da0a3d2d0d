/*
 * Exercises the SQLite wrapper against real database files in the test's home. The largest test is
 * a table: each row acts on a database of its own, then one loop compares the returned result, the
 * failures the handler collected and the rows a separate connection finds on disk. The other tests
 * cover binding and reading values, the open options, the report of whether an open made the file,
 * and the sorting of error codes. Fixture ties the path, the recorded failures and the connection
 * together.
 */
#include "support/sqlite/Database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <optional>

#include "tests/common/TestHome.h"

namespace tessera::sqlite {

// Names in failure messages instead of bytes.
void PrintTo(Result result, std::ostream* out) {
  // Indexed by the enumerator's number, so the order here must match the declaration of Result; an
  // enumerator added without a name would read past the end.
  static const char* const kNames[] = {"kOk", "kRow", "kDone", "kBusy", "kCorrupt", "kError"};
  *out << kNames[static_cast<int>(result)];
}

namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS item (k TEXT PRIMARY KEY, v BLOB)";

// db comes last so that it is destroyed first, while the failures its handler writes to still
// exist.
struct Fixture {
  std::string path;
  std::vector<Failure> failures;
  std::unique_ptr<Database> db;

  // The handler keeps the address of this Fixture, so a Fixture must not be copied or moved once a
  // connection holds one.
  ErrorHandler recorder() {
    return [this](const Failure& failure) { failures.push_back(failure); };
  }
  // The busy cases hold the lock in the same thread that then asks for it, so waiting could never
  // help; zero keeps them short.
  std::unique_ptr<Database> open(int busyTimeoutMilliseconds = 0) {
    return Database::open(path, {.busyTimeoutMilliseconds = busyTimeoutMilliseconds}, recorder());
  }
};

// Success is the kDone of the step, not kOk. A statement that did not prepare passes on its own
// status. k is the primary key, so a case needs a different key for each row.
Result insert(Database& db, const std::string& key) {
  Statement statement = db.prepare("INSERT INTO item (k, v) VALUES (?, ?)");
  if (!statement) return statement.status();
  if (statement.bindText(1, key) != Result::kOk) return Result::kError;
  if (statement.bindBlob(2, std::vector<uint8_t>{1, 2, 3}) != Result::kOk) return Result::kError;
  return statement.step();
}

// Counted through a connection of its own: what is on disk for everyone.
int64_t rowsOnDisk(const std::string& path) {
  // Opened without a handler, so a failure here is not counted among those of the case under test.
  auto reader = Database::open(path, {.readOnly = true}, nullptr);
  if (!reader) return -1;
  Statement count = reader->prepare("SELECT count(*) FROM item");
  // A file that is not a database yields no row, so the corrupt case ends up at -1 as well.
  return count.step() == Result::kRow ? count.columnInt64(0) : -1;
}

struct Outcome {
  const char* name;
  std::function<Result(Fixture&)> act;
  Result expected;
  // The one failure the error handler must have seen, by operation and
  // extended code; none when empty.
  std::optional<Operation> reported;
  // Compared only when reported holds an operation; rows that expect no failure put 0 here.
  int reportedCode;
  // Rows of `item` on disk afterwards; -1 when the file is not a database.
  int64_t rowsAfter;
};

TEST(SQLiteDatabaseTest, OutcomesReachTheCallerAndTheErrorHandler) {
  const Outcome outcomes[] = {
      {"commit",
       [](Fixture& f) {
         Transaction transaction(*f.db);
         EXPECT_EQ(insert(*f.db, "a"), Result::kDone);
         EXPECT_EQ(insert(*f.db, "b"), Result::kDone);
         return transaction.commit();
       },
       Result::kOk, std::nullopt, 0, 2},
      {"rollback on early return",
       [](Fixture& f) {
         // The destructor runs after the return value is settled: the caller gets kOk, yet the
         // insert is undone and 0 rows remain, with no failure reported.
         Transaction transaction(*f.db);
         if (insert(*f.db, "a") != Result::kDone) return Result::kError;
         return Result::kOk;  // leaves without committing
       },
       Result::kOk, std::nullopt, 0, 0},
      {"nested pair commits once",
       [](Fixture& f) {
         Transaction outer(*f.db);
         {
           // Only the outermost commit writes. The inner one takes the depth from 2 to 1, and the
           // other connection still counts 0 rows until the outer commit brings both.
           Transaction inner(*f.db);
           EXPECT_EQ(insert(*f.db, "a"), Result::kDone);
           EXPECT_EQ(inner.commit(), Result::kOk);
         }
         EXPECT_EQ(f.db->transactionDepth(), 1);
         EXPECT_EQ(rowsOnDisk(f.path), 0) << "the inner commit wrote";
         EXPECT_EQ(insert(*f.db, "b"), Result::kDone);
         return outer.commit();
       },
       Result::kOk, std::nullopt, 0, 2},
      {"inner rollback rolls the whole back",
       [](Fixture& f) {
         Transaction outer(*f.db);
         EXPECT_EQ(insert(*f.db, "a"), Result::kDone);
         {
           // Left without a commit, which dooms the outer transaction too: its commit answers
           // kError, is reported with SQLITE_ABORT, and both "a" and "b" are lost.
           Transaction inner(*f.db);
           EXPECT_EQ(insert(*f.db, "b"), Result::kDone);
         }
         return outer.commit();
       },
       Result::kError, Operation::kCommit, SQLITE_ABORT, 0},
      {"busy write",
       [](Fixture& f) {
         // Declared before holder, so the holding transaction ends while its connection is still
         // open. Both connections report to the same list, which must end up with one failure.
         auto other = f.open();
         Transaction holder(*other);  // takes the write lock
         EXPECT_EQ(holder.status(), Result::kOk);
         return insert(*f.db, "a");
       },
       Result::kBusy, Operation::kStep, SQLITE_BUSY, 0},
      {"busy begin",
       [](Fixture& f) {
         auto other = f.open();
         Transaction holder(*other);
         Transaction transaction(*f.db);
         // The begin already failed and was reported; commit repeats that status without a second
         // report, as the loop accepts just one.
         EXPECT_EQ(transaction.commit(), Result::kBusy) << "a transaction that never began committed";
         return transaction.status();
       },
       Result::kBusy, Operation::kBegin, SQLITE_BUSY, 0},
      {"failed commit by a deferred foreign key",
       [](Fixture& f) {
         EXPECT_EQ(f.db->execute("PRAGMA foreign_keys = ON;"
                                 "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                 "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id) "
                                 "DEFERRABLE INITIALLY DEFERRED)"),
                   Result::kOk);
         Transaction transaction(*f.db);
         EXPECT_EQ(insert(*f.db, "a"), Result::kDone);
         EXPECT_EQ(f.db->execute("INSERT INTO child (parent) VALUES (42)"), Result::kOk);  // checked at commit
         // SQLite keeps a transaction open when a deferred key fails its commit. The 0 rows and
         // the depth of 0 checked by the loop show that it was rolled back after all.
         return transaction.commit();
       },
       Result::kError, Operation::kCommit, SQLITE_CONSTRAINT_FOREIGNKEY, 0},
      {"corrupt file",
       [](Fixture& f) {
         // Closes the connection before its file is overwritten.
         f.db.reset();
         // 4096 bytes that lack SQLite's header give SQLITE_NOTADB; an empty file would pass for a
         // new database. The temporary stream is closed at the end of the statement, before the
         // file is opened again.
         std::ofstream(f.path, std::ios::trunc) << std::string(4096, 'x');
         // SQLite reads the file only when first used, so the open succeeds and the damage shows
         // in the execute below.
         f.db = f.open();
         EXPECT_NE(f.db, nullptr) << "a file that is not a database opens";
         return f.db ? f.db->execute(kSchema) : Result::kError;
       },
       Result::kCorrupt, Operation::kExecute, SQLITE_NOTADB, -1},
  };
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.name);
    // The row's name becomes the file name, so two rows must not share one.
    Fixture f{test::homePath() + "/" + outcome.name + ".sqlite3"};
    f.db = f.open();
    ASSERT_NE(f.db, nullptr);
    ASSERT_EQ(f.db->execute(kSchema), Result::kOk);

    EXPECT_EQ(outcome.act(f), outcome.expected);

    if (outcome.reported) {
      ASSERT_EQ(f.failures.size(), 1u);
      EXPECT_EQ(f.failures[0].operation, *outcome.reported);
      // The handler and the caller must be told the same result.
      EXPECT_EQ(f.failures[0].result, outcome.expected);
      EXPECT_EQ(f.failures[0].extendedCode, outcome.reportedCode) << f.failures[0].message;
      EXPECT_FALSE(f.failures[0].message.empty());
      EXPECT_FALSE(f.failures[0].sql.empty());
    } else {
      // The message is read only when the expectation fails, that is, when the list has a first
      // element.
      EXPECT_TRUE(f.failures.empty()) << f.failures[0].message;
    }
    EXPECT_EQ(rowsOnDisk(f.path), outcome.rowsAfter);
    if (outcome.rowsAfter >= 0) {
      // Whatever happened, the connection is outside any transaction and
      // takes the next one.
      EXPECT_EQ(f.db->transactionDepth(), 0);
      // "next" is a key no row uses, so the insert cannot clash: after "commit" the count goes
      // from 2 to 3.
      Transaction next(*f.db);
      EXPECT_EQ(insert(*f.db, "next"), Result::kDone);
      EXPECT_EQ(next.commit(), Result::kOk);
      EXPECT_EQ(rowsOnDisk(f.path), outcome.rowsAfter + 1);
    }
  }
}

TEST(SQLiteDatabaseTest, StatementsBindAndReadEveryKindOfValue) {
  Fixture f{test::homePath() + "/values.sqlite3"};
  f.db = f.open();
  ASSERT_NE(f.db, nullptr);
  ASSERT_EQ(f.db->execute("CREATE TABLE v (i INTEGER, d REAL, t TEXT, b BLOB, e BLOB, n BLOB)"), Result::kOk);
  // The length is given because the text holds a zero byte: 3 letters, 2 bytes for the accented
  // one, the zero and 4 more letters make 10.
  const std::string text("caf\xC3\xA9\0tail", 10);
  Statement insert = f.db->prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  for (int64_t i : {INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(insert.bindInt64(1, i), Result::kOk);
    // A power of two is stored exactly, so reading it back can be compared with ==.
    EXPECT_EQ(insert.bindDouble(2, -0.125), Result::kOk);
    EXPECT_EQ(insert.bindText(3, text), Result::kOk);
    EXPECT_EQ(insert.bindBlob(4, std::vector<uint8_t>{0, 255, 0}), Result::kOk);
    // SQLite binds a null pointer as NULL, so an empty blob needs care to stay a blob; typeof(e)
    // below tells the two apart.
    EXPECT_EQ(insert.bindBlob(5, nullptr, 0), Result::kOk);
    EXPECT_EQ(insert.bindNull(6), Result::kOk);
    EXPECT_EQ(insert.step(), Result::kDone);
    // SQLite refuses to bind to a statement that has been stepped until it is reset, and a reset
    // alone keeps the old bindings.
    insert.reset();
    insert.clearBindings();
  }

  Statement select = f.db->prepare("SELECT i, d, t, b, e, typeof(e), n FROM v ORDER BY i");
  for (int64_t i : {INT64_MIN, INT64_MAX}) {
    ASSERT_EQ(select.step(), Result::kRow);
    EXPECT_EQ(select.columnInt64(0), i);
    EXPECT_EQ(select.columnDouble(1), -0.125);
    EXPECT_EQ(select.columnText(2), text);
    EXPECT_EQ(select.columnBlob(3), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_TRUE(select.columnBlob(4).empty());
    EXPECT_EQ(select.columnText(5), "blob") << "an empty blob was stored as NULL";
    EXPECT_FALSE(select.columnIsNull(4));
    EXPECT_TRUE(select.columnIsNull(6));
  }
  EXPECT_EQ(select.step(), Result::kDone);
  EXPECT_TRUE(f.failures.empty());

  // A statement moved from is empty; the one moved to runs.
  Statement moved = std::move(select);
  EXPECT_FALSE(select);
  // The select had run to kDone; the reset rewinds it to the first row.
  moved.reset();
  EXPECT_EQ(moved.step(), Result::kRow);

  // Mistakes are reported with the SQL they were made in.
  EXPECT_EQ(insert.bindInt64(7, 1), Result::kError);
  Statement bad = f.db->prepare("SELECT k FROM nowhere");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.status(), Result::kError);
  // Stepping the empty statement repeats its status without a report, so two failures remain: the
  // bind and the prepare.
  EXPECT_EQ(bad.step(), Result::kError);
  ASSERT_EQ(f.failures.size(), 2u);
  EXPECT_EQ(f.failures[0].operation, Operation::kBind);
  EXPECT_EQ(f.failures[0].code, SQLITE_RANGE);
  EXPECT_EQ(f.failures[0].sql, "INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(f.failures[1].operation, Operation::kPrepare);
  EXPECT_EQ(f.failures[1].sql, "SELECT k FROM nowhere");
  EXPECT_NE(f.failures[1].message.find("nowhere"), std::string::npos) << f.failures[1].message;
}

TEST(SQLiteDatabaseTest, OpeningFollowsTheOwnersFlags) {
  std::vector<Failure> failures;
  auto record = [&](const Failure& failure) { failures.push_back(failure); };
  const std::string path = test::homePath() + "/flags.sqlite3";

  // SQLite creates files but no folders.
  EXPECT_EQ(Database::open(test::homePath() + "/missing/folder.sqlite3", {}, record), nullptr);
  EXPECT_EQ(Database::open(path, {.create = false}, record), nullptr);
  ASSERT_EQ(failures.size(), 2u);
  for (const Failure& failure : failures) {
    EXPECT_EQ(failure.operation, Operation::kOpen);
    EXPECT_EQ(failure.code, SQLITE_CANTOPEN);
  }
  failures.clear();

  {
    // The scope closes the creating connection before the read-only one opens.
    auto created = Database::open(path, {}, record);
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(created->execute(kSchema), Result::kOk);
  }
  auto reader = Database::open(path, {.readOnly = true}, record);
  ASSERT_NE(reader, nullptr);
  // Preparing and binding work on a read-only connection; the write is refused only at the step.
  EXPECT_EQ(insert(*reader, "a"), Result::kError);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].operation, Operation::kStep);
  EXPECT_EQ(failures[0].code, SQLITE_READONLY);
}

// Whether the open made the file is its own answer: made once, by the
// first open of a missing file, never by an open that finds one there (made
// by anyone, an empty file included), nor by one that may not create.
TEST(SQLiteDatabaseTest, AnOpenTellsWhetherItMadeTheFile) {
  const std::string path = test::homePath() + "/made.sqlite3";
  // Starts as true so that the failed open is seen to write false.
  bool made = true;
  EXPECT_EQ(Database::open(path, {.create = false}, nullptr, &made), nullptr);
  EXPECT_FALSE(made);
  ASSERT_NE(Database::open(path, {}, nullptr, &made), nullptr);
  EXPECT_TRUE(made);
  // Nothing was written through the first connection, yet its file is there to be found.
  ASSERT_NE(Database::open(path, {}, nullptr, &made), nullptr);
  EXPECT_FALSE(made) << "found there";
  const std::string other = test::homePath() + "/theirs.sqlite3";
  std::ofstream(other).close();
  ASSERT_NE(Database::open(other, {}, nullptr, &made), nullptr);
  EXPECT_FALSE(made) << "an empty file someone made";
  EXPECT_EQ(Database::open(test::homePath() + "/missing/folder.sqlite3", {}, nullptr, &made), nullptr);
  EXPECT_FALSE(made);
}

// Failures that say nothing against the file's contents, apart from those
// that do.
TEST(SQLiteDatabaseTest, OnlyDamageAndShapeFailuresSpeakAgainstTheFile) {
  // SQLITE_IOERR_WRITE is an extended code, 10 + 3 * 256 = 778, with SQLITE_IOERR (10) in its low
  // byte; both must be recognised.
  for (int code : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL, SQLITE_READONLY, SQLITE_IOERR, SQLITE_IOERR_WRITE,
                   SQLITE_CANTOPEN}) {
    EXPECT_TRUE(leavesTheFileWhole({.code = code})) << code;
  }
  for (int code : {SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_ERROR, SQLITE_CONSTRAINT}) {
    EXPECT_FALSE(leavesTheFileWhole({.code = code})) << code;
  }
}

}  // namespace
}  // namespace tessera::sqlite
