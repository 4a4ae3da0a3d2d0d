// APMDatabase: the measurement engine's persistent store, the SQLite file
// "revavi-app-measurement.sql" under Library/Application Support/Revavi/
// Measurement of the application's home, reached through one APMSqliteStore.
// It declares the thirteen tables of the file, brings an existing file up to
// that declaration on every open, keeps the single app-metadata row (rowid 1)
// present, and offers the engine one typed operation per query it needs, all
// built on five generic row operations: rows are read into objects through a
// conversion closure and objects are written as records.
//
// Errors: every failure answers false, nullopt or nullptr and, when the
// caller passed an error, stores one: an engine error (domain
// "zoz.revavi.vad.measurement.ErrorDomain": 1 bad argument, 2 the operation
// cannot be done, 3 a failed SQLite step or a record conversion that met
// nothing) or the store's own. A database left without a store by a failed
// reset answers every call with code 2 "Database not open", so a nil result
// without an error always means "no row", never a failure.
//
// Transactions: no typed operation opens one of its own; the engine wraps
// each unit of work (one event write, one bundling pass, ...) in
// performTransaction, which is exclusive and all-or-nothing.
//
// Thread-safety: none of its own. The engine calls it only on its serial
// worker queue; the connection is opened serialized. Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMError.h"
#include "measurement/store/APMRawEventData.h"
#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

class APMPersistedConfig;

// The file's tables.
inline constexpr const char* kAPMAppMetadataTable = "app_metadata";
inline constexpr const char* kAPMRawEventsMetadataTable = "raw_events_metadata";
inline constexpr const char* kAPMRawEventsTable = "raw_events";
inline constexpr const char* kAPMEventsTable = "events";
inline constexpr const char* kAPMUserAttributesTable = "user_attributes";
inline constexpr const char* kAPMQueueTable = "queue";
inline constexpr const char* kAPMEventFiltersTable = "event_filters";
inline constexpr const char* kAPMPropertyFiltersTable = "property_filters";
inline constexpr const char* kAPMAudienceFilterValuesTable = "audience_filter_values";
inline constexpr const char* kAPMPurchaseTransactionsTable = "purchase_transactions";
inline constexpr const char* kAPMSubscriptionsTable = "subscriptions";
inline constexpr const char* kAPMConditionalPropertiesTable = "conditional_properties";
inline constexpr const char* kAPMMainEventParamsTable = "main_event_params";

// The engine's database file name.
inline constexpr const char* kAPMDatabaseName = "revavi-app-measurement.sql";

// Row limits the typed operations keep.
inline constexpr int64_t kAPMRawEventsMetadataLimit = 100000;
inline constexpr int64_t kAPMRawEventsReadLimit = 1000;
// A queued bundle's retry count stops here.
inline constexpr int64_t kAPMBundleRetryLimit = 2147483647;

// One table's declaration: elementary columns in CREATE order, add-on columns
// in ALTER order, and columns whose declared type changed.
struct APMTableSchema {
  APMSqliteStore::ColumnPairs elementary;
  APMSqliteStore::ColumnPairs addOn;
  std::map<std::string, std::string> modified;
};

// The thirteen tables by name.
const std::map<std::string, APMTableSchema>& APMDatabaseSchema();

class APMDatabase {
 public:
  using Record = APMSqliteStore::Record;
  using Values = APMSqliteStore::Values;
  // A row (column -> value, with "rowid" when selected) to an object, or
  // nullopt (with the reason in *error when it can give one).
  template <class T>
  using CreateDataTypeBlock = std::function<std::optional<T>(const Record& row, foundation::Error* error)>;
  // A queued bundle read back, and its row ID.
  using QueuedBundle = std::pair<std::unique_ptr<measurement::APMPBMeasurementBundle>, int64_t>;

  // --- life cycle ------------------------------------------------------------
  // Opens (creating when missing) the file of that name under the engine's
  // Application Support folder, brings every table into shape and makes sure
  // the app-metadata row exists. nullptr on failure: an empty name (code 1),
  // a store that cannot be opened, tables that cannot be ensured (the file is
  // deleted only when SQLite finds it damaged or not a database; a busy lock
  // or a full disk keeps it, and a later open can upgrade it), or an
  // app-metadata row that cannot be read or written (the file stays).
  static std::unique_ptr<APMDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                           foundation::Error* error);
  ~APMDatabase();
  APMDatabase(const APMDatabase&) = delete;
  APMDatabase& operator=(const APMDatabase&) = delete;

  // Closes and deletes the file and builds an empty one on the same path in
  // this object. False when the file cannot be deleted (code 2 "Failed to
  // delete database data") or the new one cannot be built; the object is then
  // left without a store and every later call fails with "Database not open".
  bool reset(foundation::Error* error);
  // Runs block in one exclusive transaction: true from the block commits,
  // false rolls back (logged 12056). False without running the block when
  // there is no store. The transaction's error goes to *error.
  // REQUIRES: block opens no transaction of its own.
  bool performTransaction(const std::function<bool()>& block, foundation::Error* error = nullptr);
  // The opening steps on a path; context is "Init" or "Reset" (log lines).
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                              foundation::Error* error);
  // Brings every table into its declared shape; false (logged 12047) at the
  // first table that fails, with that error in *error.
  bool ensureAllTables(foundation::Error* error = nullptr);
  // Writes the app-metadata row (index 0, timestamps 0) when it is missing.
  bool initializeAppMetadata(foundation::Error* error = nullptr);

  // The open store, or nullptr (with code 2 "Database not open" in *error)
  // after a failed reset. The typed operations reach SQLite through it.
  APMSqliteStore* sqliteStore(foundation::Error* error = nullptr) const;
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  // The file's path (kept across a failed reset).
  const std::string& databasePath() const { return databasePath_; }

  // --- generic row operations ------------------------------------------------
  // Every row of table in rowid order, at most tableLimit (-1: all),
  // converted by block; rows the block refuses are skipped. nullopt when the
  // query fails or block is empty (code 1).
  template <class T>
  std::optional<std::vector<T>> allDataTypesFromTable(const std::string& table, int64_t tableLimit,
                                                      foundation::Error* error, const CreateDataTypeBlock<T>& block);
  // The rows whose column equals value, converted by block. nullopt for an
  // empty table or column name or a null value (code 1), an empty block
  // (code 2), a failed query, or rows none of which converted (code 2
  // "Failed to initialize data types from dictionaries"); an empty vector
  // when no row matches.
  template <class T>
  std::optional<std::vector<T>> dataTypesFromTable(const std::string& table, const std::string& columnName,
                                                   const foundation::Value& columnValue, foundation::Error* error,
                                                   const CreateDataTypeBlock<T>& block);
  // INSERT OR REPLACE of record (an empty record fails with code 2).
  bool insertDataType(const Record& record, const std::string& table, foundation::Error* error);
  // INSERT OR REPLACE when a row with the key exists or the table holds fewer
  // than tableLimit rows; else code 2 "Failed to insert data type. Table is
  // full".
  bool upsertDataType(const Record& record, const std::string& table, const std::string& columnName,
                      const foundation::Value& columnValue, int64_t tableLimit, foundation::Error* error);
  // UPDATE of the record's columns in the row with the key; code 2 "Failed
  // to update record. Item doesn't exist" when there is none.
  bool updateDataType(const Record& record, const std::string& table, const std::string& columnName,
                      const foundation::Value& columnValue, foundation::Error* error);

  // --- raw events and their metadata ------------------------------------------
  // Stores the metadata bundle under its fingerprint unless that fingerprint
  // is stored already (bytes are not compared); a new fingerprint in a full
  // table (100000 rows) is refused.
  bool insertIfNotExistsRawEventMetadata(const measurement::APMPBMeasurementBundle& metadata,
                                         foundation::Error* error);
  // The metadata stored under fingerprint; nullptr without an error when none.
  std::unique_ptr<measurement::APMPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                             foundation::Error* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, foundation::Error* error);
  // Deletes metadata rows no raw event refers to.
  bool deleteUnusedRawEventsMetadata(foundation::Error* error);
  // Appends the event (its message without the name) under the fingerprint.
  bool insertRawEvent(const APMEvent* event, int64_t metadataFingerprint, bool isRealtime, foundation::Error* error);
  // The raw events of fingerprint, oldest first, at most 1000; filter sees
  // each row with the number accepted so far and ends the read with false.
  // Rows that cannot be rebuilt are skipped; nullopt when the query fails or
  // accepted rows exist but none rebuilt (that error in *error).
  std::optional<std::vector<APMRawEventData>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, foundation::Error* error, const APMSqliteStore::RowFilter& eventFilter = {});
  // The stored event a row holds.
  static std::optional<APMRawEventData> rawEventDataFromDictionary(const Record& row, foundation::Error* error);
  // The fingerprint of the oldest raw event; nullopt without an error when
  // there is none.
  std::optional<int64_t> nextMetadataFingerprintToProcess(foundation::Error* error);
  std::optional<bool> containsRawEventWithMetadataFingerprint(int64_t fingerprint, foundation::Error* error);
  bool deleteRawEventsWithMaxRowID(int64_t rowID, foundation::Error* error);
  // Deletes all but the newest (maxEventsStored - 1) raw events; the number
  // deleted.
  std::optional<int64_t> deleteRawEventsOverAbsoluteLimit(foundation::Error* error);
  // Deletes raw events stamped more than maxAge seconds from now (either
  // way), then metadata no raw event uses any more.
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, foundation::Error* error);
  std::optional<bool> isRawEventsTableEmpty(foundation::Error* error);
  std::optional<bool> containsRealtimeRawEventsWithError(foundation::Error* error);
  // The newest raw event's timestamp; nullopt without an error when empty.
  std::optional<double> queryLatestRawEventTime(foundation::Error* error);

  // --- upload queue and stale data -------------------------------------------
  // Runs the stale-data pass, then stores the bundle gzip-compressed. The
  // bundle needs an encoding, an app ID and an end timestamp above 0.
  bool insertBundle(const measurement::APMPBMeasurementBundle& bundle, bool isRealtime, foundation::Error* error);
  // The oldest queued bundles, at most countLimit, while their uncompressed
  // sizes add up to at most sizeLimit (the first is always taken). A queued
  // bundle that no longer inflates or decodes is deleted (logged 12055).
  std::optional<std::vector<QueuedBundle>> queryBundlesWithCountLimit(int64_t countLimit, int64_t sizeLimit,
                                                                      foundation::Error* error);
  std::optional<std::vector<QueuedBundle>> queryBundlesWithRowIDs(const std::vector<int64_t>& rowIDs,
                                                                  foundation::Error* error);
  bool deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, foundation::Error* error);
  // Adds 1 to the retry count of each bundle below the retry limit.
  bool incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs, foundation::Error* error);
  std::optional<bool> isQueuedBundleTableEmpty(foundation::Error* error);
  // The newest bundle end time; nullopt without an error when empty.
  std::optional<double> queryLatestBundleTime(foundation::Error* error);
  std::optional<bool> containsRealtimeBundlesWithError(foundation::Error* error);
  // At most once per databaseDeleteStaleBundlesInterval: deletes raw events
  // and bundles further than maxQueueTime from now. true when the pass ran,
  // false when it was not due, nullopt on failure.
  std::optional<bool> maybeDeleteStaleData(foundation::Error* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAge, foundation::Error* error);

 private:
  APMDatabase() = default;
  // Reads the rows the generic reads convert.
  std::optional<std::vector<Record>> allRowsFromTable(const std::string& table, int64_t tableLimit,
                                                      foundation::Error* error);
  std::optional<std::vector<Record>> rowsFromTable(const std::string& table, const std::string& columnName,
                                                   const foundation::Value& columnValue, foundation::Error* error);
  // A queue row as a bundle and its row ID.
  static std::optional<QueuedBundle> queuedBundleFromRow(const Record& row, size_t* uncompressedSize,
                                                         foundation::Error* error);

  std::unique_ptr<APMSqliteStore> sqliteStore_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::string databasePath_;
};

// The row-ID condition "rowid IN (?,?,...)" for n IDs (n >= 1).
std::string APMRowIDCondition(size_t count);

template <class T>
std::optional<std::vector<T>> APMDatabase::allDataTypesFromTable(const std::string& table, int64_t tableLimit,
                                                                 foundation::Error* error,
                                                                 const CreateDataTypeBlock<T>& block) {
  if (!block) {
    APMSetError(error, kAPMErrorBadArgument, "Received nil block to get all data types");
    return std::nullopt;
  }
  std::optional<std::vector<Record>> rows = allRowsFromTable(table, tableLimit, error);
  if (!rows) return std::nullopt;
  std::vector<T> objects;
  for (const Record& row : *rows) {
    if (std::optional<T> object = block(row, error)) objects.push_back(std::move(*object));
  }
  return objects;
}

template <class T>
std::optional<std::vector<T>> APMDatabase::dataTypesFromTable(const std::string& table, const std::string& columnName,
                                                              const foundation::Value& columnValue,
                                                              foundation::Error* error,
                                                              const CreateDataTypeBlock<T>& block) {
  if (!block && !table.empty() && !columnName.empty() && !columnValue.isNull()) {
    APMSetError(error, kAPMErrorPrecondition, "Received nil block to create data type from table");
    return std::nullopt;
  }
  std::optional<std::vector<Record>> rows = rowsFromTable(table, columnName, columnValue, error);
  if (!rows) return std::nullopt;
  std::vector<T> objects;
  for (const Record& row : *rows) {
    if (std::optional<T> object = block(row, error)) objects.push_back(std::move(*object));
  }
  if (!rows->empty() && objects.empty()) {
    APMSetError(error, kAPMErrorPrecondition, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return objects;
}

}  // namespace tessera
