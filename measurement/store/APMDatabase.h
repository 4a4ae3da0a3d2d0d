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

#include "measurement/base/APMError.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOEncodedMessage.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMAudienceFilter.h"
#include "measurement/store/APMConditionalUserProperty.h"
#include "measurement/store/APMEvent.h"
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
inline constexpr const char* kAPMEventKeysTable = "event_keys";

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
  // A queued bundle as stored (inflated, its retry count stamped, nothing
  // else decoded), and its row ID: what the uploader sends.
  struct StoredBundle {
    measurement::NANOEncodedMessage bundle;
    int64_t rowID;
  };

  // --- life cycle ------------------------------------------------------------
  // Opens (creating when missing) the file of that name under the engine's
  // Application Support folder, brings every table into shape and makes sure
  // the app-metadata row exists. nullptr on failure: an empty name (code 1),
  // a store that cannot be opened, tables that cannot be ensured (the file is
  // deleted only when SQLite finds it damaged or not a database; a busy lock
  // or a full disk keeps it, and a later open can upgrade it), or an
  // app-metadata row that cannot be read or written (the file stays). A
  // file that is whole but cannot be used now (held by another process,
  // read-only, a full or failing disk) is said in one line (12057, its path
  // and the reason) and *fileLeftWhole set: another try in this launch
  // would meet the same.
  static std::unique_ptr<APMDatabase> initWithDatabaseName(const std::string& name,
                                                           std::shared_ptr<APMPersistedConfig> persistedConfig,
                                                           foundation::Error* error, bool* fileLeftWhole = nullptr);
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
  // Runs block with the transactions it performs written by one commit
  // (APMSqliteStore::performTransactionGroup); each of them still keeps or
  // undoes its own work whole. False (logged 12056) when there is no store
  // or the commit fails, which undoes them all.
  bool performTransactionGroup(const std::function<void()>& block, foundation::Error* error = nullptr);
  // The opening steps on a path; context is "Init" or "Reset" (log lines).
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath,
                                              foundation::Error* error);
  // Brings every table into its declared shape; false (logged 12047) at the
  // first table that fails, with that error in *error.
  bool ensureAllTables(foundation::Error* error = nullptr);
  // Writes the app-metadata row (index 0, timestamps 0) when it is missing.
  bool initializeAppMetadata(foundation::Error* error = nullptr);
  // The line of a file left whole (12057); marks fileLeftWhole_.
  void sayFileLeftWhole(const std::string& context, const std::string& reason);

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
  // The same for a row of a query selecting kRawEventRowColumns first, read
  // by position (forEachRowOfQuery of the store).
  static constexpr const char* kRawEventRowColumns = "rowid, name, timestamp, metadata_fingerprint, data";
  static std::optional<APMRawEventData> rawEventDataFromRow(const sqlite::Statement& row, foundation::Error* error);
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
  // The same bundles as stored; one whose fields cannot be told apart (or
  // that does not inflate) is deleted the same way.
  std::optional<std::vector<StoredBundle>> queryStoredBundlesWithCountLimit(int64_t countLimit, int64_t sizeLimit,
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

  // ===========================================================================
  // App metadata, daily counts, event aggregates and the stored configuration
  // (APMDatabaseMetadata.cc). Reads of the single app-metadata row answer
  // nullopt without an error when the row is missing; writes need the row
  // ("Failed to update record. Item doesn't exist").
  // ===========================================================================
  // The bundling state; a stored negative index does not convert (code 2
  // "Failed to initialize data types from dictionaries").
  std::optional<APMAppMetadata> queryAppMetadata(foundation::Error* error);
  bool updateAppMetadata(const APMAppMetadata& metadata, foundation::Error* error);
  // The day's counters; a row without them (NULL) reads as today with every
  // counter 0.
  std::optional<APMDailyCounts> dailyCounts(foundation::Error* error);
  bool updateDailyCounts(const APMDailyCounts& counts, foundation::Error* error);
  // The number of event names that do not begin with "_".
  std::optional<int64_t> publicEventCount(foundation::Error* error);
  // At most 1000, in rowid order; rows that do not convert are skipped.
  std::optional<std::vector<APMEventAggregates>> allEventAggregates(foundation::Error* error);
  // nullopt without an error when the name is not stored.
  std::optional<APMEventAggregates> eventAggregatesWithName(const std::string& name, foundation::Error* error);
  // Replaces the name's row whole; a new name in a full table (1000) is
  // refused.
  bool updateEventAggregates(const APMEventAggregates& aggregates, foundation::Error* error);
  bool clearCurrentSessionCounts(foundation::Error* error);
  // Stores the configuration's encoding with now as its time. Refused (code
  // 1) without an encoding or without a Revavi app ID; the stored one stays.
  bool updateRemoteConfig(const measurement::APMPBMeasurementConfig& config, foundation::Error* error);
  bool updateRemoteConfigSuccessfulTimestamp(double timestamp, foundation::Error* error);
  // The stored configuration; nullptr without an error when none is stored,
  // code 2 "Remote config data is corrupted" when it does not decode.
  std::unique_ptr<measurement::APMPBMeasurementConfig> queryMeasurementConfigWithError(foundation::Error* error);
  // Seconds since 1970; nullopt without an error while none is stored.
  std::optional<double> lastRemoteConfigUpdateTimestamp(foundation::Error* error);

  // ===========================================================================
  // User attributes, audience filters and filter results
  // (APMDatabaseAudiences.cc).
  // ===========================================================================
  std::optional<int64_t> publicUserAttributeCount(foundation::Error* error);
  // An empty origin is refused (code 1).
  std::optional<int64_t> userAttributeCountForOrigin(const std::string& origin, foundation::Error* error);
  // An empty name is refused (code 1).
  std::optional<bool> containsUserAttributeWithName(const std::string& name, foundation::Error* error);
  // nullopt without an error when the name is not stored.
  std::optional<APMUserAttribute> userAttributeWithName(const std::string& name, foundation::Error* error);
  // The attributes whose names begin with "_ltv_" (literally: "_" is no
  // wildcard here), newest first; nullopt when one does not convert.
  std::optional<std::vector<APMUserAttribute>> allLifetimeValueUserAttributes(foundation::Error* error);
  // At most 1000 in rowid order; without internal ones, only the names that
  // are public, carry no reserved prefix and are no public name of an
  // internal property (a failed read then gives an empty list).
  std::optional<std::vector<APMUserAttribute>> userAttributesIncludingInternal(bool includeInternal,
                                                                               foundation::Error* error);
  // Replaces the name's row whole; a new name in a full table (1000) is
  // refused, as are an empty origin or name and an empty string value.
  bool updateUserAttribute(const APMUserAttribute& attribute, foundation::Error* error);
  bool deleteUserAttributeWithName(const std::string& name, foundation::Error* error);

  // Filters of one name; a filter whose message does not decode comes back
  // with its three flags false. Empty names are refused (code 1).
  std::optional<std::vector<APMEventFilter>> eventFiltersForEventName(const std::string& eventName,
                                                                      foundation::Error* error);
  std::optional<std::vector<APMPropertyFilter>> propertyFiltersForPropertyName(const std::string& propertyName,
                                                                               foundation::Error* error);
  // One upsert per filter, in order; the first failure ends the operation
  // (earlier filters stay written unless the caller rolls back).
  bool updateEventFilters(const std::vector<APMEventFilter>& filters, foundation::Error* error);
  bool updatePropertyFilters(const std::vector<APMPropertyFilter>& filters, foundation::Error* error);
  bool deleteEventFilters(const std::vector<APMEventFilter>& filters, foundation::Error* error);
  bool deletePropertyFilters(const std::vector<APMPropertyFilter>& filters, foundation::Error* error);
  bool deleteAllEventFilters(foundation::Error* error);
  bool deleteAllPropertyFilters(foundation::Error* error);
  // The distinct audience IDs of both filter tables.
  std::optional<std::vector<int32_t>> allAudienceIDs(foundation::Error* error);
  // Audience ID -> filter IDs (row order) of the filters stored session
  // scoped.
  std::optional<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters(foundation::Error* error);
  // nullopt without an error when the audience has no row.
  std::optional<APMFilterResult> filterResultForAudienceID(int32_t audienceID, foundation::Error* error);
  // Every audience's results; empty (with *error set) when the read fails.
  std::map<int32_t, APMFilterResult> allFilterResults(foundation::Error* error);
  // One upsert per result; empty previous results are stored as NULL.
  bool updateFilterResults(const std::vector<APMFilterResult>& results, foundation::Error* error);
  bool deleteFilterResults(const std::vector<APMFilterResult>& results, foundation::Error* error);

  // ===========================================================================
  // Conditional user properties, purchase and subscription de-duplication,
  // complex main events (APMDatabaseProperties.cc).
  // ===========================================================================
  // nullopt without an error when the name is not stored.
  std::optional<APMConditionalUserProperty> conditionalUserPropertyWithName(const std::string& name,
                                                                            foundation::Error* error);
  // Replaces the name's row whole; a new name in a full table (1000) is
  // refused, as are an empty name or origin and a missing value.
  bool updateConditionalUserProperty(const APMConditionalUserProperty& property, foundation::Error* error);
  bool deleteConditionalUserPropertyWithName(const std::string& name, foundation::Error* error);
  // Inactive properties created longer than their trigger timeout ago, and
  // active ones triggered longer than their time to live ago (either way of
  // the clock).
  std::optional<std::vector<APMConditionalUserProperty>> timedOutConditionalUserPropertiesWithError(
      foundation::Error* error);
  std::optional<std::vector<APMConditionalUserProperty>> expiredConditionalUserPropertiesWithError(
      foundation::Error* error);
  // Inactive properties waiting for eventName and still within their
  // trigger timeout; an empty name is refused (code 1).
  std::optional<std::vector<APMConditionalUserProperty>> triggeredConditionalUserPropertiesWithEventName(
      const std::string& eventName, foundation::Error* error);
  // Properties whose name begins with prefix and whose origin matches
  // origin, each only when not empty (SQL LIKE: ASCII case is ignored, and
  // "%" and "_" act as wildcards).
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithPrefix(
      const std::string& prefix, const std::string& origin, foundation::Error* error);
  // The properties of the rows matching condition (values bound to its
  // "?"). A row whose stored event no longer decodes is deleted (logged
  // 12057) and left out, so that it cannot block every later selection.
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithCondition(
      const std::string& condition, const Values& parameterValues, foundation::Error* error);
  // true when the fingerprint is new (it is then stored, keeping the newest
  // 1000); false when seen before or empty.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                              foundation::Error* error);
  // The same for subscription IDs, without trimming.
  std::optional<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID, foundation::Error* error);
  // Keeps the newest 1000 subscription IDs; the number deleted.
  std::optional<int64_t> deleteSubscriptionsOverLimit(foundation::Error* error);
  // The keys of events logged once (RUDAnalyticsInterop::logEventOnceWithOrigin):
  // whether the key is kept, and keeping it (the newest 1000 are kept).
  // Inserted in the transaction that stores the event, so the key is kept
  // exactly when the event was stored. An empty key is never kept.
  std::optional<bool> hasEventKey(const std::string& key, foundation::Error* error);
  bool insertEventKey(const std::string& key, foundation::Error* error);
  // The main event and its children still to process; nullopt without an
  // error when the ID is not stored.
  std::optional<std::pair<APMEvent, int64_t>> mainEventAndChildCountPairWithEventID(int64_t eventID,
                                                                                   foundation::Error* error);
  bool updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                          const APMEvent& mainEvent, foundation::Error* error);
  bool deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, foundation::Error* error);

 private:
  APMDatabase() = default;
  // Reads the rows the generic reads convert.
  std::optional<std::vector<Record>> allRowsFromTable(const std::string& table, int64_t tableLimit,
                                                      foundation::Error* error);
  std::optional<std::vector<Record>> rowsFromTable(const std::string& table, const std::string& columnName,
                                                   const foundation::Value& columnValue, foundation::Error* error);
  // The columns a stored event is rebuilt from, however they were read.
  struct RawEventColumns {
    foundation::Value rowID;
    foundation::Value data;
    foundation::Value name;
    foundation::Value timestamp;
    foundation::Value fingerprint;
  };
  static std::optional<APMRawEventData> rawEventDataFromColumns(const RawEventColumns& columns,
                                                                foundation::Error* error);
  // A queue row as a bundle and its row ID.
  static std::optional<QueuedBundle> queuedBundleFromRow(const Record& row, foundation::Error* error);
  // A queue row's data inflated, with the row's retry count stamped.
  static std::optional<measurement::NANOEncodedMessage> storedBundleFromData(const std::vector<uint8_t>& data,
                                                                             int64_t retryCount,
                                                                             foundation::Error* error);

  std::unique_ptr<APMSqliteStore> sqliteStore_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::string databasePath_;
  // The last opening met a file that is whole but cannot be used now.
  bool fileLeftWhole_ = false;
};

// The row-ID condition "rowid IN (?,?,...)" for n IDs (n >= 1).
std::string APMRowIDCondition(size_t count);

// A property value as its column object: a string as TEXT, a double as REAL,
// any other value as its signed 64-bit integer (INTEGER).
foundation::Value APMColumnObjectFromValue(const APMValue& value);
// The event's message with its name, encoded; null when it does not encode.
foundation::Value APMDataFromEvent(const APMEvent& event);
// The event stored by APMDataFromEvent; nullopt with code 2 for a value that
// is not data, bytes that do not decode, or a message no event can be made of.
std::optional<APMEvent> APMEventFromData(const foundation::Value& data, foundation::Error* error);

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
