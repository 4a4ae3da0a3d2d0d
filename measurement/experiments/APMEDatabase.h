// APMEDatabase: the experiment client's own SQLite file,
// "revavi_experimentation_database.sql" in Application
// Support/Revavi/Measurement, apart from the measurement database. It keeps
// the snapshots of every SDK across launches in three tables of the same
// shape (sdk_name TEXT primary key, snapshotProto BLOB, timestamp REAL,
// manually_activated INTEGER), each holding at most one row per SDK:
//   pending_snapshot_table   the last fetched snapshot, with its mark;
//   activated_snapshot_table the snapshot in force (every experiment but 0);
//   launched_snapshot_table  the experiment with ID 0 alone.
//
// A file whose tables cannot be made or validated is deleted; the next open
// starts afresh. Failures of the operations come back through the result
// and the error (engine errors: code 1 a bad argument, 2 bad stored data;
// the store's own errors pass through); the caller logs them.
//
// Thread-safety: used from the experiment worker queue only. Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/APMESnapshot.h"
#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/Error.h"

namespace tessera {

inline constexpr const char* kAPMEDatabaseFileName = "revavi_experimentation_database.sql";
inline constexpr const char* kAPMEPendingSnapshotTable = "pending_snapshot_table";
inline constexpr const char* kAPMEActivatedSnapshotTable = "activated_snapshot_table";
inline constexpr const char* kAPMELaunchedSnapshotTable = "launched_snapshot_table";

class APMEDatabase {
 public:
  using Snapshots = std::vector<std::shared_ptr<APMESnapshot>>;

  // An activated snapshot this many seconds from now, either way, is stale:
  // its rows are dropped at start-up.
  static constexpr double kStaleInterval = 259200;

  // Opens (context "Init") the database at path; nullptr when the path is
  // empty (810000) or the file cannot be opened (810001) or validated
  // (810002, the file then moved aside). A file that is whole but cannot be
  // used now (held by another process, read-only, a full or failing disk)
  // is left as it is, said in one line instead (810008, path and reason).
  static std::unique_ptr<APMEDatabase> initWithPath(const std::string& path);
  APMEDatabase(const APMEDatabase&) = delete;
  APMEDatabase& operator=(const APMEDatabase&) = delete;

  // Opens the store at path and ensures the three tables; context ("Init"
  // or "Reset") names the occasion in the log lines. On failure the store
  // is dropped.
  bool initializeDatabaseResourcesWithContext(const std::string& context, const std::string& databasePath);
  bool ensureAllTables();
  // The one line of a file that is whole but cannot be used now (810008).
  static void sayFileLeftWhole(const std::string& context, const std::string& path, const std::string& reason);
  // Deletes the file and opens a fresh one with empty tables.
  void reset();
  // Runs block inside one exclusive transaction: true commits, false rolls
  // back. False (810007) when the transaction failed.
  bool performTransaction(const std::function<bool()>& block);
  bool isOpen() const { return store_ != nullptr; }

  // Every row of the table as a snapshot with its stored time (and, for
  // pending rows, its mark), in row order, at most 100000. nullptr-free;
  // nullopt when the query fails (with the store's error) or when any row
  // does not decode (without an error).
  std::optional<Snapshots> fetchAllActivatedSnapshots(foundation::Error* error);
  std::optional<Snapshots> fetchAllPendingSnapshots(foundation::Error* error);
  std::optional<Snapshots> fetchAllLaunchedSnapshots(foundation::Error* error);

  // Applies the pending snapshot at timestamp: its experiment 0 becomes the
  // SDK's launched row, the others its activated row (each only when there
  // is any), and the SDK's pending rows up to timestamp are deleted.
  bool activateSnapshot(const std::shared_ptr<APMESnapshot>& pending, double timestamp, foundation::Error* error);
  // The SDK's activated row; an empty name fails with code 1.
  bool deleteActivatedExperimentsOfSDKName(const std::string& SDKName, foundation::Error* error);
  // Activated rows stored 259200 s or more ago.
  bool deleteStaleActivatedSnapshots(foundation::Error* error);
  // Each snapshot into the pending table with its own time and mark, in
  // turn, stopping at the first failure (earlier rows stay).
  bool upsertPendingExperimentSnapshots(const Snapshots& snapshots, foundation::Error* error);
  // Activates every pending row not marked manually activated, at its own
  // stored time. The first failure answers false (an undecodable row with
  // code 2); run it inside a transaction.
  bool activatePendingSnapshotsAutomatically(foundation::Error* error);
  bool deletePendingExperimentsOfSDKName(const std::string& SDKName, foundation::Error* error);
  bool deleteLaunchedExperimentSDKName(const std::string& SDKName, foundation::Error* error);

  // One row {sdk_name, snapshotProto, timestamp[, manually_activated]}
  // replacing the SDK's row of the table.
  bool upsertSnapshot(const measurement::APMPBSnapshot& snapshot, const std::string& tableName, double timestamp,
                      std::optional<int64_t> manuallyActivated, foundation::Error* error);
  std::optional<std::vector<APMSqliteStore::Record>> allDataTypesFromTableWithName(const std::string& tableName,
                                                                                   int64_t tableLimit,
                                                                                   foundation::Error* error);
  bool deleteExperimentsOfSDKName(const std::string& SDKName, const std::string& tableName,
                                  foundation::Error* error);

  // The store underneath (nullptr when closed), for tests.
  APMSqliteStore* store() const { return store_.get(); }

 private:
  APMEDatabase() = default;
  std::optional<Snapshots> fetchAllSnapshots(const std::string& tableName, foundation::Error* error);

  std::unique_ptr<APMSqliteStore> store_;
};

}  // namespace tessera
