/*
 * Keeps experiment snapshots per SDK as protobuf blobs in three SQLite tables, and moves them from
 * pending to launched and activated. Opening creates the store and then ensures the tables; if
 * either step fails the store pointer is dropped, and later operations fail with a precondition
 * error. Snapshot writes go through one upsert, and snapshots are rebuilt by one row decoder, so
 * both must agree on the column names. Activation takes several statements and opens no
 * transaction itself, so a caller that needs it all or nothing wraps it in performTransaction.
 */
#include "measurement/experiments/APMEDatabase.h"

#include "measurement/base/APMError.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"
#include "platform/base/Clock.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using measurement::APMPBSnapshot;

namespace {

// Caps the fetchAll methods only; the query in activatePendingSnapshotsAutomatically has no limit.
constexpr int64_t kTableLimit = 100000;

// One column list shared by the three tables, built on the first call. The names must match the
// keys used in snapshotFromRow and upsertSnapshot. Only manually_activated may be null, because
// activated and launched rows are written without a mark.
const APMSqliteStore::ColumnPairs& columns() {
  static const APMSqliteStore::ColumnPairs pairs = {
      {"sdk_name", "TEXT NOT NULL PRIMARY KEY"},
      {"snapshotProto", "BLOB NOT NULL"},
      {"timestamp", "REAL NOT NULL"},
      {"manually_activated", "INTEGER"},
  };
  return pairs;
}

// The snapshot a row holds, stamped with the row's time and mark; nullptr
// when the row does not give one.
std::shared_ptr<APMESnapshot> snapshotFromRow(const APMSqliteStore::Record& row) {
  auto proto = row.find("snapshotProto");
  if (proto == row.end() || !proto->second.isData()) return nullptr;
  std::unique_ptr<APMPBSnapshot> message = APMPBSnapshot::createWithBuffer(proto->second);
  if (!message) return nullptr;
  std::shared_ptr<APMESnapshot> snapshot = APMESnapshot::initWithProtobuf(*message);
  if (!snapshot) return nullptr;
  // The column's time replaces whatever the snapshot got from its message. A missing or non-number
  // value is not a failure: the snapshot keeps the time it was built with.
  if (auto time = row.find("timestamp"); time != row.end() && time->second.isNumber())
    snapshot->setTimestamp(time->second.asDouble());
  // Any nonzero number counts as marked. A NULL, as in a row written without a mark, leaves the
  // snapshot's own setting alone.
  if (auto mark = row.find("manually_activated"); mark != row.end() && mark->second.isNumber())
    snapshot->setManuallyActivated(mark->second.asInt64() != 0);
  return snapshot;
}

}  // namespace

std::unique_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<APMEDatabase> database(new APMEDatabase());
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

// Shared by the first open and by reset(). There are two ways to fail, at the open and at the
// tables, and both end with store_ null, so isOpen() is true only for a store whose tables were
// ensured.
bool APMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
  Error error;
  std::string leftWholeBecause;
  store_ = APMSqliteStore::initWithDatabasePath(databasePath, &error, &leftWholeBecause);
  if (!store_) {
    // A non-empty reason means the file itself is whole, so it gets the single 810008 line; an
    // empty one means a real open failure, logged with the error.
    if (!leftWholeBecause.empty()) {
      sayFileLeftWhole(context, databasePath, leftWholeBecause);
    } else {
      APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 810001, "Failed to open database (" + context + ")",
                                  error);
    }
    return false;
  }
  if (!ensureAllTables()) {
    // Asks about the failure ensureAllTables just met, so no other store call may come between the
    // two. The answer decides whether the file is moved aside or left in place.
    if (!store_->lastFailureLeavesTheFile()) {
      APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 810002,
                                  "Failed to create or validate required database tables (" + context + ")");
      // Damaged, or of a shape this version cannot bring it to: the next
      // open starts empty; what the file holds is kept beside it.
      store_->closeAndMoveDatabaseAside(
          810003, "Old database file is moved aside after failed validation (" + context +
                      "). Path, contents, what became of it");
    } else {
      sayFileLeftWhole(context, databasePath, store_->lastFailureMessage());
    }
    // Comes last because the branches above still need the store, for moving the file or for its
    // failure message.
    store_.reset();
    return false;
  }
  return true;
}

void APMEDatabase::sayFileLeftWhole(const std::string& context, const std::string& path, const std::string& reason) {
  // Busy, locked, full, read-only: the file is whole and stays where it is
  // for a later launch; the experiments run without it in this one. One
  // line, naming the file and why: the failed steps before it say no more.
  APMEManager::monitor()->log(
      APMLogLevel::ErrorSampled, 810008,
      APMSqliteStore::fileLeftWholeMessage("experiments run without it in this launch", context), path, reason);
}

// Stops at the first table that fails, which keeps that failure as the store's last one for the
// caller to examine.
bool APMEDatabase::ensureAllTables() {
  if (!store_) return false;
  for (const char* table : {kAPMEPendingSnapshotTable, kAPMEActivatedSnapshotTable, kAPMELaunchedSnapshotTable}) {
    Error error;
    if (!store_->ensureTable(table, columns(), {}, &error)) {
      // A file that is whole but cannot be written now is said once, by
      // the open, with its path.
      if (!store_->lastFailureLeavesTheFile()) {
        APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 810004, "Failed to ensure table. Table, error", table,
                                    error);
      }
      return false;
    }
  }
  return true;
}

// Does nothing when the database is not open, since the path is known only through the store. If
// the delete fails, that is a warning and the reopen is still tried at the same path. If the
// reopen fails, the database stays closed.
void APMEDatabase::reset() {
  if (!store_) return;
  // Copied, because the store that supplies the path is destroyed before the reopen needs it.
  const std::string path = store_->databasePath();
  if (!store_->closeAndDeleteDatabase())
    APMEManager::monitor()->log(APMLogLevel::WarningSampled, 810005, "Failed to delete database data");
  store_.reset();
  if (!initializeDatabaseResourcesWithContext("Reset", path))
    APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 810006, "Cannot re-initialize the database");
}

// With no store the block is never run. Both failures, a closed database and a failed transaction,
// share the 810007 line; the error text tells them apart.
bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  Error error;
  if (!store_) {
    APMSetError(&error, kAPMErrorPrecondition, "Database not open");
  } else if (store_->performTransaction(block, &error)) {
    return true;
  }
  APMEManager::monitor()->log(APMLogLevel::ErrorSampled, 810007, "Transaction failed. " + error.localizedDescription());
  return false;
}

// All or nothing: one undecodable row discards the snapshots already read. An empty table gives an
// empty list, not nullopt, so callers can tell "none" from "failed".
std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllSnapshots(const std::string& tableName, Error* error) {
  std::optional<std::vector<APMSqliteStore::Record>> rows =
      allDataTypesFromTableWithName(tableName, kTableLimit, error);
  if (!rows) return std::nullopt;
  Snapshots snapshots;
  snapshots.reserve(rows->size());
  for (const auto& row : *rows) {
    std::shared_ptr<APMESnapshot> snapshot = snapshotFromRow(row);
    if (!snapshot) return std::nullopt;
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllActivatedSnapshots(Error* error) {
  return fetchAllSnapshots(kAPMEActivatedSnapshotTable, error);
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllPendingSnapshots(Error* error) {
  return fetchAllSnapshots(kAPMEPendingSnapshotTable, error);
}

std::optional<APMEDatabase::Snapshots> APMEDatabase::fetchAllLaunchedSnapshots(Error* error) {
  return fetchAllSnapshots(kAPMELaunchedSnapshotTable, error);
}

std::optional<std::vector<APMSqliteStore::Record>> APMEDatabase::allDataTypesFromTableWithName(
    const std::string& tableName, int64_t tableLimit, Error* error) {
  if (!APMCheckTrue(store_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return std::nullopt;
  // SQL cannot bind a table name as a parameter, so it is joined into the text; pass only known
  // names such as the kAPME table constants. The rowid is asked for by name because * leaves it
  // out for a table with a TEXT primary key.
  return store_->recordsForQuery(
      "SELECT rowid, * FROM " + tableName + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {}, error);
}

bool APMEDatabase::upsertSnapshot(const APMPBSnapshot& snapshot, const std::string& tableName, double timestamp,
                                  std::optional<int64_t> manuallyActivated, Error* error) {
  if (!APMCheckTrue(store_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return false;
  Value bytes = snapshot.protoBuffer();
  // The row's key is read from the message itself, slot 0, so the key and the stored blob cannot
  // name different SDKs. An empty name is refused, as rows are found by it.
  Value name = measurement::NANOGetString(&snapshot, 0);
  if (!APMCheckTrue(bytes.isData() && name.isString() && !name.asString().empty(), error, kAPMErrorBadArgument,
                    "Received invalid snapshot"))
    return false;
  APMSqliteStore::Record record = {
      {"sdk_name", name},
      {"timestamp", Value(timestamp)},
      {"snapshotProto", bytes},
  };
  // Pending rows pass 1 or 0 here; activateSnapshot passes nullopt, and the column is then absent
  // from the record.
  if (manuallyActivated) record.emplace("manually_activated", Value(*manuallyActivated));
  return store_->upsertRecord(record, tableName, error);
}

// Splits one pending snapshot in two. With experiment IDs 0, 5 and 7, the launched row gets 0 and
// the activated row gets 5 and 7. If one side has no experiments, that table is not touched and a
// row already there stays.
bool APMEDatabase::activateSnapshot(const std::shared_ptr<APMESnapshot>& pending, double timestamp, Error* error) {
  if (!pending) {
    APMSetError(error, kAPMErrorBadArgument, "Received nil pending snapshot");
    return false;
  }
  std::shared_ptr<APMEExperiment> launched;
  std::vector<std::shared_ptr<APMEExperiment>> others;
  for (auto& experiment : pending->experiments()) {
    if (experiment->experimentID() == 0) {
      // Should ID 0 occur more than once, the last one is kept.
      launched = experiment;
    } else {
      others.push_back(experiment);
    }
  }
  if (launched) {
    std::shared_ptr<APMESnapshot> snapshot = APMESnapshot::initWithSDKName(pending->SDKName(), {launched});
    auto proto = snapshot ? snapshot->proto() : nullptr;
    if (!proto || !upsertSnapshot(*proto, kAPMELaunchedSnapshotTable, timestamp, std::nullopt, error)) return false;
  }
  if (!others.empty()) {
    std::shared_ptr<APMESnapshot> snapshot = APMESnapshot::initWithSDKName(pending->SDKName(), others);
    auto proto = snapshot ? snapshot->proto() : nullptr;
    if (!proto || !upsertSnapshot(*proto, kAPMEActivatedSnapshotTable, timestamp, std::nullopt, error)) return false;
  }
  // upsertSnapshot makes this check too, but a snapshot without experiments gets here without
  // having called it.
  if (!APMCheckTrue(store_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return false;
  // Deleting comes last, so a failed upsert leaves the pending row for another try. The time bound
  // spares a newer fetch: activating at 500 removes a row stamped 500 but keeps one stamped 501.
  return store_
      ->deleteRecordsFromTable(kAPMEPendingSnapshotTable, "sdk_name = ? AND timestamp <= ?",
                               {Value(pending->SDKName()), Value(timestamp)}, error)
      .has_value();
}

bool APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName, Error* error) {
  // Checked before the store, so an empty name is reported as a bad argument even when the
  // database is closed.
  if (SDKName.empty()) {
    APMSetError(error, kAPMErrorBadArgument, "Received empty SDK Name");
    return false;
  }
  return deleteExperimentsOfSDKName(SDKName, kAPMEActivatedSnapshotTable, error);
}

bool APMEDatabase::deleteStaleActivatedSnapshots(Error* error) {
  if (!APMCheckTrue(store_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return false;
  // With the clock at 1000000 the cutoff is 740800: a row stamped 740800 is deleted, one stamped
  // 740801 stays.
  const double cutoff = base::Clock::current()->wallTime() - kStaleInterval;
  return store_->deleteRecordsFromTable(kAPMEActivatedSnapshotTable, "timestamp <= ?", {Value(cutoff)}, error)
      .has_value();
}

// Opens no transaction of its own; a caller that wants no partial result runs it inside
// performTransaction. An empty list succeeds without touching the store.
bool APMEDatabase::upsertPendingExperimentSnapshots(const Snapshots& snapshots, Error* error) {
  for (const auto& snapshot : snapshots) {
    if (!snapshot) {
      APMSetError(error, kAPMErrorBadArgument, "Received nil pending snapshot");
      return false;
    }
    auto proto = snapshot->proto();
    if (!APMCheckTrue(proto != nullptr, error, kAPMErrorBadArgument, "Received invalid snapshot")) return false;
    if (!upsertSnapshot(*proto, kAPMEPendingSnapshotTable, snapshot->timestamp(),
                        snapshot->manuallyActivated() ? 1 : 0, error))
      return false;
  }
  return true;
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(Error* error) {
  if (!APMCheckTrue(store_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return false;
  // NOT applies to the whole comparison, so rows marked 0 match and rows marked 1 do not. A NULL
  // mark would not match either, which is why pending rows are written with an explicit 0 or 1.
  // The table name is spelled out here and must follow kAPMEPendingSnapshotTable.
  std::optional<std::vector<APMSqliteStore::Record>> rows = store_->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid", {Value(1)}, error);
  if (!rows) return false;
  // The rows were read into memory beforehand, so the deletes inside the loop do not disturb the
  // iteration.
  for (const auto& row : *rows) {
    std::shared_ptr<APMESnapshot> snapshot = snapshotFromRow(row);
    if (!snapshot) {
      APMSetError(error, kAPMErrorPrecondition, "Received an invalid snapshot from database");
      return false;
    }
    // Uses the stored time, not the present one: a row stamped 500 becomes an activated row
    // stamped 500, and its staleness is counted from there.
    if (!activateSnapshot(snapshot, snapshot->timestamp(), error)) return false;
    // Goes by name alone, whereas the delete inside activateSnapshot is also bound by time.
    if (!deletePendingExperimentsOfSDKName(snapshot->SDKName(), error)) return false;
  }
  return true;
}

bool APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, Error* error) {
  return deleteExperimentsOfSDKName(SDKName, kAPMEPendingSnapshotTable, error);
}

bool APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, Error* error) {
  return deleteExperimentsOfSDKName(SDKName, kAPMELaunchedSnapshotTable, error);
}

bool APMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& tableName,
                                              Error* error) {
  if (!APMCheckTrue(store_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return false;
  // sdk_name is the primary key, so this concerns at most one row.
  return store_->deleteRecordFromTable(tableName, "sdk_name", Value(SDKName), error);
}

}  // namespace tessera
