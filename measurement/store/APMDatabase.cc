// APMDatabase: the file, its schema, the object's life cycle, transactions
// and the generic row operations.

#include "measurement/store/APMDatabase.h"

#include <utility>

#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"

namespace tessera {

using foundation::Error;
using foundation::Value;

namespace {

// Builds the table map that ensureAllTables walks. A table has three groups of columns, which
// reach ensureTable as elementary, addOn and modified. The second group's columns carry no NOT
// NULL; keep it so for new ones, since SQLite refuses to add a NOT NULL column without a default
// to an existing table.
std::map<std::string, APMTableSchema> makeSchema() {
  std::map<std::string, APMTableSchema> schema;
  // No key column is declared; initializeAppMetadata keeps the single row at rowid 1. The row it
  // inserts has to give both NOT NULL columns a value.
  schema[kAPMAppMetadataTable] = {
      {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
      {{"last_bundle_start_timestamp", "REAL"},
       {"day", "INTEGER"},
       {"daily_conversions_count", "INTEGER"},
       {"daily_events_count", "INTEGER"},
       {"daily_public_events_count", "INTEGER"},
       {"daily_error_events_count", "INTEGER"},
       {"remote_config_data", "BLOB"},
       {"remote_config_timestamp", "REAL"},
       {"daily_real_time_conversion_events_count", "INTEGER"}},
      {}};
  // In SQLite an INTEGER PRIMARY KEY is the rowid under another name, so the fingerprint is also
  // the row's rowid. The same holds for audience_id in the audience filter values and event_id in
  // the main event parameters.
  schema[kAPMRawEventsMetadataTable] = {
      {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}}, {}, {}};
  // The timestamp is declared twice, as INTEGER in the first group and as REAL in the last. This
  // is the one table with an entry in the last group, and ensureAllTables passes both declarations
  // on.
  schema[kAPMRawEventsTable] = {{{"name", "TEXT NOT NULL"},
                                 {"timestamp", "INTEGER NOT NULL"},
                                 {"metadata_fingerprint", "INTEGER NOT NULL"},
                                 {"data", "BLOB NOT NULL"}},
                                {{"is_realtime", "INTEGER"}},
                                {{"timestamp", "REAL NOT NULL"}}};
  // One row per event name. The counts and the last fire time must be present from the first
  // insert, while the columns of the second group may be NULL, so readers have to handle their
  // absence.
  schema[kAPMEventsTable] = {{{"name", "TEXT NOT NULL PRIMARY KEY"},
                              {"lifetime_count", "INTEGER NOT NULL"},
                              {"current_bundle_count", "INTEGER NOT NULL"},
                              {"last_fire_timestamp", "REAL NOT NULL"}},
                             {{"last_bundled_timestamp", "REAL"},
                              {"last_sampled_complex_event_id", "INTEGER"},
                              {"last_sampling_rate", "INTEGER"},
                              {"last_exempt_from_sampling", "INTEGER"},
                              {"last_bundled_day", "INTEGER"},
                              {"current_session_count", "INTEGER"}},
                             {}};
  schema[kAPMUserAttributesTable] = {
      {{"name", "TEXT NOT NULL PRIMARY KEY"}, {"set_timestamp", "REAL NOT NULL"}, {"value", "BLOB NOT NULL"}},
      {{"origin", "TEXT"}},
      {}};
  // Without a declared key, queue rows are told apart by rowid. APMRowIDCondition builds the
  // condition that picks several of them.
  schema[kAPMQueueTable] = {{{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
                            {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
                            {}};
  // The last entry of the first group is not a column but the composite key. Filter 5 may exist
  // under audience 1 and again under audience 2, but a second row for (1, 5) collides with the
  // first. The property filters use the same key.
  schema[kAPMEventFiltersTable] = {{{"audience_id", "INTEGER NOT NULL"},
                                    {"filter_id", "INTEGER NOT NULL"},
                                    {"event_name", "TEXT NOT NULL"},
                                    {"data", "BLOB NOT NULL"},
                                    {"PRIMARY KEY", "audience_id, filter_id"}},
                                   {{"session_scoped", "INTEGER"}},
                                   {}};
  schema[kAPMPropertyFiltersTable] = {{{"audience_id", "INTEGER NOT NULL"},
                                       {"filter_id", "INTEGER NOT NULL"},
                                       {"property_name", "TEXT NOT NULL"},
                                       {"data", "BLOB NOT NULL"},
                                       {"PRIMARY KEY", "audience_id, filter_id"}},
                                      {{"session_scoped", "INTEGER"}},
                                      {}};
  schema[kAPMAudienceFilterValuesTable] = {
      {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"}, {"current_results", "BLOB"}, {"previous_results", "BLOB"}},
      {},
      {}};
  // These three tables work as sets: the one column is the key, so a row records that its value is
  // present and nothing more.
  schema[kAPMPurchaseTransactionsTable] = {{{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}};
  schema[kAPMSubscriptionsTable] = {{{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}};
  schema[kAPMEventKeysTable] = {{{"event_key", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}};
  // One row per property name. The trigger event name and the three events may be NULL; the other
  // columns need a value in any row written.
  schema[kAPMConditionalPropertiesTable] = {{{"name", "TEXT NOT NULL PRIMARY KEY"},
                                             {"origin", "TEXT NOT NULL"},
                                             {"value", "BLOB NOT NULL"},
                                             {"creation_timestamp", "REAL NOT NULL"},
                                             {"active", "INTEGER NOT NULL"},
                                             {"trigger_timeout", "REAL NOT NULL"},
                                             {"triggered_timestamp", "REAL NOT NULL"},
                                             {"time_to_live", "REAL NOT NULL"},
                                             {"trigger_event_name", "TEXT"},
                                             {"timed_out_event", "BLOB"},
                                             {"triggered_event", "BLOB"},
                                             {"expired_event", "BLOB"}},
                                            {},
                                            {}};
  schema[kAPMMainEventParamsTable] = {{{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
                                       {"children_to_process", "INTEGER NOT NULL"},
                                       {"main_event", "BLOB NOT NULL"}},
                                      {},
                                      {}};
  return schema;
}

}  // namespace

// The static is built once, on first use, and C++ makes that first use thread-safe. The map is
// never deleted, so the reference stays valid even while other statics are destroyed at exit.
const std::map<std::string, APMTableSchema>& APMDatabaseSchema() {
  static const auto* schema = new std::map<std::string, APMTableSchema>(makeSchema());
  return *schema;
}

// Gives one placeholder per row: a count of 3 yields "rowid IN (?,?,?)". The caller binds exactly
// as many values. A count of 0 still yields one placeholder, so pass at least 1.
std::string APMRowIDCondition(size_t count) {
  std::string marks = "?";
  for (size_t i = 1; i < count; ++i) marks += ",?";
  return "rowid IN (" + marks + ")";
}

// --- life cycle --------------------------------------------------------------

std::unique_ptr<APMDatabase> APMDatabase::initWithDatabaseName(const std::string& name,
                                                               std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                               Error* error, bool* fileLeftWhole) {
  if (!APMCheckTrue(!name.empty(), error, kAPMErrorBadArgument, "Received empty database name in init"))
    return nullptr;
  const std::string path = APMApplicationSupportPath(name);
  std::unique_ptr<APMDatabase> database(new APMDatabase());
  database->persistedConfig_ = std::move(persistedConfig);
  if (!database->initializeDatabaseResourcesWithContext("Init", path, error)) {
    // Copied out before the database object is destroyed by this return. The flag is written on
    // this path alone, so callers must give it a starting value.
    if (fileLeftWhole) *fileLeftWhole = database->fileLeftWhole_;
    return nullptr;
  }
  return database;
}

APMDatabase::~APMDatabase() = default;

// The database keeps ownership of the returned store. The pointer dangles once reset or a new
// initialization replaces the store, so the methods below fetch it anew in each call.
APMSqliteStore* APMDatabase::sqliteStore(Error* error) const {
  if (!sqliteStore_) APMSetError(error, kAPMErrorPrecondition, "Database not open");
  return sqliteStore_.get();
}

bool APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                                         Error* error) {
  // The path is stored before the open is tried, so that reset can still find the file if the open
  // fails. reset may pass databasePath_ itself, and assigning the string to itself changes
  // nothing.
  databasePath_ = databasePath;
  fileLeftWhole_ = false;
  std::string leftWholeBecause;
  sqliteStore_ = APMSqliteStore::initWithDatabasePath(databasePath, error, &leftWholeBecause);
  if (!sqliteStore_) {
    // A reason means the file was kept as it is and gets one summary line. Without a reason, error
    // alone carries the failure.
    if (!leftWholeBecause.empty()) sayFileLeftWhole(context, leftWholeBecause);
    return false;
  }
  Error tableError;
  // A failure here has three outcomes: a condition that leaves the file is summed up in one line,
  // a damaged file is moved aside, and with anything else the file stays where it is. In all three
  // the store is dropped and the call fails.
  if (!ensureAllTables(&tableError)) {
    if (sqliteStore_->lastFailureLeavesTheFile()) {
      // Busy or locked, full, read-only: the rows stay, and a later open
      // finishes the upgrade.
      sayFileLeftWhole(context, sqliteStore_->lastFailureMessage());
      // The failure message is read from the store, so it has to be fetched before this line
      // destroys it.
      sqliteStore_.reset();
      foundation::setError(error, tableError);
      return false;
    }
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12002,
                             "Failed to create or validate required database tables (" + context + ")");
    // Only a damaged file, or one that is not a database, is replaced (and
    // kept aside): a busy lock or a full disk during upkeep keeps the rows,
    // and the next open finishes the upgrade.
    if (sqliteStore_->checksDamaged()) {
      // Moving the file aside does not open a new one. This call still fails, and another
      // initialization is needed to get a usable store.
      sqliteStore_->closeAndMoveDatabaseAside(34022, APMSqliteStore::kDamagedFileReplaced);
    }
    sqliteStore_.reset();
    foundation::setError(error, tableError);
    return false;
  }
  // Has to follow the table step, since it counts and inserts rows in one of those tables. A
  // failure drops the store but does not touch the file, so a later open can try again.
  if (!initializeAppMetadata(error)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12004,
                             "Failed to initialize App Metadata table (" + context + ")");
    sqliteStore_.reset();
    return false;
  }
  return true;
}

void APMDatabase::sayFileLeftWhole(const std::string& context, const std::string& reason) {
  // One line naming the file and why, in place of the failed steps' own:
  // the engine starts without its database in this launch (its start then
  // says that analytics is off), and the next launch uses the file again.
  fileLeftWhole_ = true;
  APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12057,
                           APMSqliteStore::fileLeftWholeMessage("analytics is off in this launch", context),
                           databasePath_, reason);
}

// Walks the tables in name order, as std::map sorts them, and stops at the first failure. The
// whole list is walked again at each initialization, so a table missed once gets its turn later.
bool APMDatabase::ensureAllTables(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  for (const auto& [table, schema] : APMDatabaseSchema()) {
    Error tableError;
    if (!store->ensureTable(table, schema.elementary, schema.addOn, schema.modified, &tableError)) {
      // Failures that leave the file are not logged here, because the caller sums them up through
      // sayFileLeftWhole; logging them in both places would report one cause twice.
      if (!store->lastFailureLeavesTheFile()) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12047, "Failed to ensure table. Table, error", table,
                                 tableError);
      }
      foundation::setError(error, tableError);
      return false;
    }
  }
  return true;
}

bool APMDatabase::initializeAppMetadata(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  // Shared by the block and performTransaction. What the block stores here is kept over the
  // store's more general message, so the caller learns the actual cause.
  Error innerError;
  // Counting and inserting within one transaction makes the check and the write a single step.
  const bool done = performTransaction(
      [&] {
        std::optional<int64_t> count = store->rowCountForTable(kAPMAppMetadataTable, &innerError, "rowid", Value(1));
        if (!count) {
          APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12005, "Failed to query app metadata");
          return false;
        }
        // An existing row is left untouched, so the bundle index and timestamps survive a restart.
        if (*count > 0) return true;
        const Record row = {{"rowid", Value(1)},
                            {"last_bundle_index", Value(0)},
                            {"last_bundle_start_timestamp", Value(0.0)},
                            {"last_bundle_end_timestamp", Value(0.0)}};
        // The limit of 1 keeps this a one-row table. If a row stood at another rowid, the count
        // for rowid 1 would be 0 and the total 1, and the upsert would be refused as full.
        if (!upsertDataType(row, kAPMAppMetadataTable, "rowid", Value(1), 1, &innerError)) {
          APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12006, "Unable to update the app metadata. Error",
                                   innerError);
          return false;
        }
        return true;
      },
      &innerError);
  if (!done) foundation::setError(error, innerError);
  return done;
}

// Deletes the file and builds an empty database at the same path. If the rebuild fails, the store
// is gone but databasePath_ remains, so a second call takes the branch without a store and can
// still wipe the file.
bool APMDatabase::reset(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) {
    // A database a failed reset left without a store still knows its file:
    // a wipe must still remove whatever that file holds.
    if (databasePath_.empty()) return false;
    if (!APMSqliteStore::deleteDatabaseAtPath(databasePath_)) {
      APMSetError(error, kAPMErrorPrecondition, "Failed to delete database data");
      return false;
    }
    return initializeDatabaseResourcesWithContext("Reset", databasePath_, error);
  }
  // Taken as a copy, because the store that supplies the path is destroyed before the path is used
  // again.
  const std::string path = store->databasePath();
  // When deletion fails the store object is kept, so a later reset comes back to this branch.
  if (!store->closeAndDeleteDatabase()) {
    APMSetError(error, kAPMErrorPrecondition, "Failed to delete database data");
    return false;
  }
  sqliteStore_.reset();
  return initializeDatabaseResourcesWithContext("Reset", path, error);
}

// The caller may hand in the same error its block writes to, as initializeAppMetadata does. A
// failure already in it is kept, so it must be clear before the call, or an old failure would hide
// the new one.
bool APMDatabase::performTransaction(const std::function<bool()>& block, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12056, "Transaction failed. Database not open");
    return false;
  }
  // The store reports into an error of its own, so it cannot overwrite what the block has put into
  // the caller's.
  Error storeError;
  if (store->performTransaction(block, &storeError)) return true;
  APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12056,
                           "Transaction failed. " + storeError.localizedDescription());
  // The block's own failure, stored first, says more than the rollback.
  if (error && !error->isSet()) *error = storeError;
  return false;
}

// Unlike in performTransaction, the block returns nothing, so it cannot signal failure by its
// result; it has to keep track of what its own steps ran into. The caller's error is treated the
// same way, with an earlier failure kept.
bool APMDatabase::performTransactionGroup(const std::function<void()>& block, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12056, "Transaction failed. Database not open");
    return false;
  }
  Error storeError;
  if (store->performTransactionGroup(block, &storeError)) return true;
  APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12056,
                           "Transaction failed. " + storeError.localizedDescription());
  if (error && !error->isSet()) *error = storeError;
  return false;
}

// --- generic row operations --------------------------------------------------

std::optional<std::vector<APMDatabase::Record>> APMDatabase::allRowsFromTable(const std::string& table,
                                                                              int64_t tableLimit, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // SQLite cannot bind a table name, so it becomes part of the SQL text and must be one of the
  // schema's own names. rowid is asked for by name because * leaves it out. Ordering by it makes
  // the limit keep the lowest rowids: of 5 rows with a limit of 3, the first 3. In SQLite a
  // negative limit means no limit.
  return store->recordsForQuery("SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit),
                                {}, error);
}

std::optional<std::vector<APMDatabase::Record>> APMDatabase::rowsFromTable(const std::string& table,
                                                                           const std::string& columnName,
                                                                           const Value& columnValue, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument,
                    "Received empty table name to create data type from table"))
    return std::nullopt;
  if (!APMCheckTrue(!columnName.empty(), error, kAPMErrorBadArgument,
                    "Received empty column name to create data type from table"))
    return std::nullopt;
  // In SQL "column = NULL" is never true, so a null value would quietly find no rows. It is
  // refused as an error instead.
  if (!APMCheckTrue(!columnValue.isNull(), error, kAPMErrorBadArgument,
                    "Received nil column value to create data type from table"))
    return std::nullopt;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // The value is bound, but the table and column names are pasted into the SQL and must be fixed
  // names. Matching rows come back without a limit and in no promised order.
  return store->recordsForQuery("SELECT rowid, * FROM " + table + " WHERE " + columnName + " = ?", {columnValue},
                                error);
}

// Ends in the same store call as upsertDataType but counts nothing first, so no table limit
// applies to rows written this way.
bool APMDatabase::insertDataType(const Record& record, const std::string& table, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for inserting"))
    return false;
  if (!APMCheckTrue(!record.empty(), error, kAPMErrorPrecondition, "Failed to insert empty record")) return false;
  APMSqliteStore* store = sqliteStore(error);
  return store && store->upsertRecord(record, table, error);
}

// Column and value serve to decide whether the row is new; the store receives the record alone, so
// the record must carry the same key itself. The counts and the write are separate store calls,
// which a surrounding performTransaction joins into one step.
bool APMDatabase::upsertDataType(const Record& record, const std::string& table, const std::string& columnName,
                                 const Value& columnValue, int64_t tableLimit, Error* error) {
  if (!APMCheckTrue(!record.empty(), error, kAPMErrorBadArgument, "Received empty data type to upsert")) return false;
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for checking upsert"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  std::optional<int64_t> existing = store->rowCountForTable(table, error, columnName, columnValue);
  // A missing count means the query failed. Taking it for 0 would treat an existing row as new.
  if (!existing) return false;
  // The limit holds back new rows, not changes. With a limit of 100 and 100 rows stored, a record
  // whose key exists is still written, while one with a new key is refused.
  if (*existing == 0) {
    std::optional<int64_t> total = store->rowCountForTable(table, error);
    if (!total) return false;
    if (*total >= tableLimit) {
      APMSetError(error, kAPMErrorPrecondition, "Failed to insert data type. Table is full");
      return false;
    }
  }
  return store->upsertRecord(record, table, error);
}

// Changes rows that exist and never adds one, so there is no table limit to check.
bool APMDatabase::updateDataType(const Record& record, const std::string& table, const std::string& columnName,
                                 const Value& columnValue, Error* error) {
  if (!APMCheckTrue(!record.empty(), error, kAPMErrorBadArgument, "Received empty data type to update")) return false;
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for updating"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  std::optional<int64_t> existing = store->rowCountForTable(table, error, columnName, columnValue);
  if (!existing) return false;
  // An SQL UPDATE that matches no row still succeeds, so it takes this count to turn a missing
  // item into an error.
  if (*existing == 0) {
    APMSetError(error, kAPMErrorPrecondition, "Failed to update record. Item doesn't exist");
    return false;
  }
  // Here, unlike in the upsert, column and value go on to the store along with the record, to pick
  // the rows to change.
  return store->updateRecord(record, table, columnName, columnValue, error);
}

}  // namespace tessera
