#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/APMPersistedConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMFileUtil.h"
#include "platform/foundation/FileManager.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using Record = APMDatabase::Record;

class APMDatabaseTest : public ::testing::Test {
 protected:
  std::unique_ptr<APMDatabase> open(Error* error = nullptr) {
    return APMDatabase::initWithDatabaseName(kAPMDatabaseName, APMPersistedConfig::create("apm.test.db"), error);
  }
  static std::optional<int64_t> number(const Record& row) {
    auto it = row.find("n");
    if (it == row.end()) return std::nullopt;
    return it->second.asInt64();
  }
  static std::optional<Record> keep(const Record& row, Error*) { return row; }
};

TEST_F(APMDatabaseTest, NewFileHasEveryTableInShapeAndOneAppMetadataRow) {
  Error error;
  auto database = open(&error);
  ASSERT_NE(database, nullptr) << error.description();
  EXPECT_EQ(database->databasePath(), APMApplicationSupportPath(kAPMDatabaseName));
  APMSqliteStore* store = database->sqliteStore();
  ASSERT_EQ(APMDatabaseSchema().size(), 13u);
  for (const auto& [table, schema] : APMDatabaseSchema()) {
    auto columns = store->columnsForTable(table, nullptr);
    ASSERT_TRUE(columns) << table;
    size_t declared = schema.addOn.size();
    for (const auto& pair : schema.elementary) declared += pair.first != "PRIMARY KEY";
    EXPECT_EQ(columns->size(), declared) << table;
  }
  EXPECT_EQ(store->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
  auto rows = database->allDataTypesFromTable<Record>("app_metadata", -1, nullptr, keep);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].at("rowid").asInt64(), 1);
  EXPECT_EQ((*rows)[0].at("last_bundle_index").asInt64(), 0);
  EXPECT_TRUE((*rows)[0].at("day").isNull());
}

TEST_F(APMDatabaseTest, GenericRowOperationsKeepLimitsAndReportEachFailure) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  const std::string table = "purchase_transactions";
  Error error;
  ASSERT_TRUE(database->upsertDataType({{"fingerprint", "a"}}, table, "fingerprint", Value("a"), 2, &error));
  ASSERT_TRUE(database->upsertDataType({{"fingerprint", "b"}}, table, "fingerprint", Value("b"), 2, &error));
  // At the limit: an existing key is still written, a new one refused.
  EXPECT_TRUE(database->upsertDataType({{"fingerprint", "b"}}, table, "fingerprint", Value("b"), 2, &error));
  EXPECT_FALSE(database->upsertDataType({{"fingerprint", "c"}}, table, "fingerprint", Value("c"), 2, &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");

  error = Error();
  EXPECT_FALSE(database->updateDataType({{"fingerprint", "z"}}, table, "fingerprint", Value("y"), &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
  EXPECT_EQ(*database->sqliteStore()->rowCountForTable(table, nullptr), 2);

  // Reads: all rows in rowid order; by column; nothing convertible.
  auto all = database->allDataTypesFromTable<std::string>(
      table, -1, nullptr, [](const Record& row, Error*) { return std::optional(row.at("fingerprint").asString()); });
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
  auto none = [](const Record&, Error*) { return std::optional<int>(); };
  EXPECT_EQ(database->allDataTypesFromTable<int>(table, -1, nullptr, none), std::vector<int>{});
  error = Error();
  EXPECT_FALSE(database->dataTypesFromTable<int>(table, "fingerprint", Value("a"), &error, none));
  EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
  EXPECT_EQ(database->dataTypesFromTable<Record>(table, "fingerprint", Value("q"), nullptr, keep),
            std::vector<Record>{});
  error = Error();
  EXPECT_FALSE(database->dataTypesFromTable<Record>(table, "fingerprint", Value(), &error, keep));
  EXPECT_EQ(error.code(), 1);
}

TEST_F(APMDatabaseTest, ResetLeavesAnEmptyFileWithItsAppMetadataRow) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->insertDataType({{"subscription_id", "s"}}, "subscriptions", nullptr));
  Error error;
  ASSERT_TRUE(database->reset(&error)) << error.description();
  EXPECT_EQ(*database->sqliteStore()->rowCountForTable("subscriptions", nullptr), 0);
  EXPECT_EQ(*database->sqliteStore()->rowCountForTable("app_metadata", nullptr), 1);
}

}  // namespace
}  // namespace tessera
