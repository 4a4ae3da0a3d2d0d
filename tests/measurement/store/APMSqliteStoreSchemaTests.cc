/*
 * Checks how ensureTable creates a table, adds columns to an existing one and rebuilds it when the
 * type of a column has to change, all on a real database file. Elementary columns must already be
 * there in an existing table, while add-on columns may be missing and are then added. SQLite's own
 * schema counter shows whether a repeated run left the table alone. The failure tests check the
 * error and, for a rebuild, that the table and its rows are as before.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/FileManager.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using Pairs = APMSqliteStore::ColumnPairs;

class APMSqliteStoreSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = APMSqliteStore::initWithDatabasePath(
        foundation::appendingPathComponent(test::homePath(), "Library/schema.sql"), nullptr);
    ASSERT_NE(store_, nullptr);
  }

  int64_t schemaVersion() {
    return store_->numberForQuery("SELECT schema_version FROM pragma_schema_version()", {}, nullptr)->asInt64();
  }

  // The raw-events shape: an old file kept its timestamps as INTEGER.
  const Pairs elementary_ = {{"name", "TEXT NOT NULL"}, {"timestamp", "INTEGER NOT NULL"}, {"data", "BLOB"}};
  // The names are deliberately not in alphabetical order: sorted columns would put "a_later" first
  // and fail the order checks.
  const Pairs addOn_ = {{"z_late", "INTEGER"}, {"a_later", "TEXT"}};
  // Gives the new declaration for a column that elementary_ still lists with its old one.
  const std::map<std::string, std::string> modified_ = {{"timestamp", "REAL NOT NULL"}};
  std::unique_ptr<APMSqliteStore> store_;
};

TEST_F(APMSqliteStoreSchemaTest, NewTableGetsAddOnColumnsInListOrderAndSecondRunChangesNothing) {
  ASSERT_TRUE(store_->ensureTable("raw", elementary_, addOn_, nullptr));
  EXPECT_EQ(store_->columnsForTable("raw", nullptr),
            (std::vector<std::string>{"name", "timestamp", "data", "z_late", "a_later"}));
  // Read after the first run, so the creation of the table is not counted.
  const int64_t version = schemaVersion();
  ASSERT_TRUE(store_->ensureTable("raw", elementary_, addOn_, nullptr));
  EXPECT_EQ(schemaVersion(), version);
}

TEST_F(APMSqliteStoreSchemaTest, IntegerToRealRebuildKeepsEveryRow) {
  // An older file: no add-on columns yet, timestamps stored as integers.
  ASSERT_TRUE(store_->ensureTable("raw", elementary_, {}, nullptr));
  // The timestamps run from 1000 to 1049 without repeats, so ordering by them later puts row i at
  // index i.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store_->upsertRecord(
        {{"name", "e" + std::to_string(i)}, {"timestamp", 1000 + i}, {"data", Value(Value::Data{uint8_t(i)})}}, "raw",
        nullptr));
  }
  Error error;
  // One call has two things to do here: add both missing columns and turn the timestamps into
  // REAL.
  ASSERT_TRUE(store_->ensureTable("raw", elementary_, addOn_, modified_, &error)) << error.localizedDescription();
  auto info = store_->columnInfoForTable("raw", nullptr);
  EXPECT_EQ((*info)["timestamp"], "REAL");
  EXPECT_EQ(store_->columnsForTable("raw", nullptr),
            (std::vector<std::string>{"name", "timestamp", "data", "z_late", "a_later"}));
  // The rebuild needs this name on the way, as the next test shows, and must not leave a table
  // under it.
  EXPECT_EQ(store_->tableExists("raw_old", nullptr), std::optional<bool>(false));
  // typeof tells how each value is stored. The column information above gives only the declared
  // type, which would not show a row left unconverted.
  auto rows = store_->recordsForQuery("SELECT name, timestamp, data, typeof(timestamp) AS t FROM raw ORDER BY timestamp",
                                      {}, nullptr);
  ASSERT_TRUE(rows && rows->size() == 50);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ((*rows)[i]["name"], Value("e" + std::to_string(i)));
    EXPECT_EQ((*rows)[i]["t"], Value("real"));
    EXPECT_EQ((*rows)[i]["timestamp"].asDouble(), 1000.0 + i);
    EXPECT_EQ((*rows)[i]["data"], Value(Value::Data{uint8_t(i)}));
  }
  // The same type change is asked for again, but the column is REAL by now, so no second rebuild
  // may happen.
  const int64_t version = schemaVersion();
  ASSERT_TRUE(store_->ensureTable("raw", elementary_, addOn_, modified_, nullptr));
  EXPECT_EQ(schemaVersion(), version);
}

TEST_F(APMSqliteStoreSchemaTest, LeftoverOldTableFailsTheRebuildAndLeavesTheTable) {
  ASSERT_TRUE(store_->ensureTable("raw", elementary_, addOn_, nullptr));
  ASSERT_TRUE(store_->upsertRecord({{"name", "e"}, {"timestamp", 5}}, "raw", nullptr));
  // Takes the name the rebuild needs, so the rebuild fails partway.
  ASSERT_TRUE(store_->executeSQL("CREATE TABLE raw_old (x INTEGER)", nullptr));
  Error error;
  EXPECT_FALSE(store_->ensureTable("raw", elementary_, addOn_, modified_, &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(error.localizedDescription(), "Transaction failed");
  // The failed rebuild is undone as a whole: the old type is still declared and the one row is
  // still there.
  EXPECT_EQ((*store_->columnInfoForTable("raw", nullptr))["timestamp"], "INTEGER");
  EXPECT_EQ(store_->rowCountForTable("raw", nullptr), std::optional<int64_t>(1));
}

TEST_F(APMSqliteStoreSchemaTest, UndeclaredAndMissingColumns) {
  struct Case {
    const char* create;
    std::string message;  // "" accepted
  };
  // An unknown column is tolerated if it may be NULL. One that is NOT NULL is refused even with a
  // default, and a missing elementary column is refused rather than added. None of the tables has
  // the add-on columns, which is no error, as the first row shows.
  const std::vector<Case> cases = {
      {"CREATE TABLE raw (name TEXT NOT NULL, timestamp INTEGER NOT NULL, data BLOB, extra TEXT)", ""},
      {"CREATE TABLE raw (name TEXT NOT NULL, timestamp INTEGER NOT NULL, data BLOB, extra TEXT NOT NULL DEFAULT '')",
       "Table contains unknown non-optional columns"},
      {"CREATE TABLE raw (name TEXT NOT NULL, data BLOB)", "Table is missing required columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    // Clears the table of the case before; in the first round there may be none, so the answer is
    // not checked.
    store_->dropTable("raw", nullptr);
    ASSERT_TRUE(store_->executeSQL(c.create, nullptr));
    Error error;
    EXPECT_EQ(store_->ensureTable("raw", elementary_, addOn_, &error), c.message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(error.code(), 2);
      EXPECT_EQ(error.localizedDescription(), c.message);
    }
  }
}

TEST_F(APMSqliteStoreSchemaTest, PrimaryKeyPairAndArgumentChecks) {
  // The "PRIMARY KEY" pair is not a column: its second half lists the columns of a key over the
  // whole table.
  ASSERT_TRUE(store_->ensureTable("f", {{"a", "INTEGER NOT NULL"}, {"b", "INTEGER NOT NULL"}, {"PRIMARY KEY", "a, b"}},
                                  {}, nullptr));
  ASSERT_TRUE(store_->upsertRecord({{"a", 1}, {"b", 2}}, "f", nullptr));
  // The same key a second time replaces the row instead of adding one or failing, so the count
  // stays at 1.
  ASSERT_TRUE(store_->upsertRecord({{"a", 1}, {"b", 2}}, "f", nullptr));
  EXPECT_EQ(store_->rowCountForTable("f", nullptr), std::optional<int64_t>(1));
  Error error;
  EXPECT_FALSE(store_->renameTable("f", "f", &error));
  EXPECT_EQ(error.localizedDescription(), "Received duplicate name for rename table");
  EXPECT_FALSE(store_->ensureTable("", {{"a", "INTEGER"}}, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty table name for ensure table");
  // Unlike ensureTable, this call works only on a table that exists and does not create one.
  EXPECT_FALSE(store_->ensureSchemaOfTable("missing", {{"a", "INTEGER"}}, {}, &error));
  EXPECT_EQ(error.localizedDescription(), "Table does not exist for ensure table schema");
}

}  // namespace
}  // namespace tessera
