// RCNConfigDBManager: the one SQLite store of remote configuration in the
// process ("Application Support/Revavi/RemoteConfig/RemoteConfig.sqlite3").
// Per bundle identifier and fully qualified namespace ("<namespace>:<app>") it
// keeps three sets of values (fetched "main", active "main_active", default
// "main_default"), one row of fetch metadata per bundle identifier, internal
// metadata, the experiment payloads of the last fetch and the personalization
// metadata.
//
// No database failure reaches the application as an error: writes report NO
// to their completion, loads give empty dictionaries (the internal-metadata
// load gives nullopt); every failure is logged under
// "[Vevivide/RemoteConfig]".
//
// Thread safety: every method may be called from any thread. The store's own
// work runs on its serial queue "zoz.revavi.RevaviConfigService.database" in
// submission order, so a synchronous load sees every write queued before it;
// the synchronous loads must not be called from that queue. Write
// completions and the experiment and personalization loads complete on the
// main queue, the main-table load on the default global queue. The
// connection is opened serialized, so the direct personalization write may
// run on another queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "remoteconfig/RUDRemoteConfigValue.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace sqlite {
class Database;
class Statement;
class Transaction;
struct Failure;
}  // namespace sqlite

enum RCNDBSource : int {
  RCNDBSourceActive = 0,
  RCNDBSourceDefault = 1,
  RCNDBSourceFetched = 2,
};

enum RCNUpdateOption : int {
  RCNUpdateOptionApplyTime = 0,
  RCNUpdateOptionDefaultTime = 1,
  RCNUpdateOptionFetchStatus = 2,
};

inline constexpr const char* RCNExperimentTableKeyPayload = "experiment_payload";
inline constexpr const char* RCNExperimentTableKeyMetadata = "experiment_metadata";

// namespace -> key -> value.
using RCNConfigMap = std::map<std::string, std::map<std::string, RUDRemoteConfigValue>>;

using RCNDBCompletion = std::function<void(bool success, const foundation::Value& result)>;
using RCNDBLoadCompletion =
    std::function<void(bool success, RCNConfigMap fetched, RCNConfigMap active, RCNConfigMap defaults)>;
using RCNDBPersonalizationCompletion =
    std::function<void(bool success, foundation::Value fetched, foundation::Value active)>;

class RCNConfigDBManager : public std::enable_shared_from_this<RCNConfigDBManager> {
 public:
  static std::shared_ptr<RCNConfigDBManager> sharedInstance();
  // A manager over the file at `path`, opened at once (on its queue). What
  // holds no database in the file's place (a link, a FIFO, a folder, a file
  // where its folder belongs) is cleared first, each with one line
  // "I-RCN000020" naming it, what it was and what became of it.
  static std::shared_ptr<RCNConfigDBManager> createWithPath(std::string path);
  static std::string remoteConfigPathForDatabase();
  // Set when the database file did not exist when a manager opened it.
  static bool isNewDatabase();

  ~RCNConfigDBManager();
  RCNConfigDBManager(const RCNConfigDBManager&) = delete;
  RCNConfigDBManager& operator=(const RCNConfigDBManager&) = delete;

  // Queued writes; the completion (when given) runs on the main queue.
  void insertMetadataTableWithValues(foundation::Value values, RCNDBCompletion completionHandler);
  void insertMainTableWithValues(std::vector<foundation::Value> values, RCNDBSource fromSource,
                                 RCNDBCompletion completionHandler);
  // Many rows of one table, each written as insertMainTableWithValues
  // would, in one queued step; no completion.
  void insertMainTableWithRows(std::vector<std::vector<foundation::Value>> rows, RCNDBSource fromSource);
  void insertInternalMetadataTableWithValues(std::vector<foundation::Value> values, RCNDBCompletion completionHandler);
  void insertExperimentTableWithKey(std::string key, foundation::Value::Data value, RCNDBCompletion completionHandler);
  void updateMetadataWithOption(int option, std::vector<foundation::Value> values, RCNDBCompletion completionHandler);
  void deleteRecordFromMainTableWithNamespace(std::string namespaceName, std::string bundleIdentifier,
                                              RCNDBSource fromSource);
  void deleteRecordWithBundleIdentifier(std::string bundleIdentifier, bool isInternalDB);
  void deleteAllRecordsFromTableWithSource(RCNDBSource source);
  void deleteExperimentTableForKey(std::string key);
  // Queued: every queued statement between the two belongs to one SQLite
  // transaction, so a set of rows replaced in between is replaced whole or
  // not at all, even when the process dies half-way. Pairs nest: only the
  // outermost pair begins and commits. afterCommit (when given) runs on the
  // database queue once the pair has ended, committed or failed (and logged),
  // even when the manager is gone by then: for a caller that reports work
  // done only once it is on disk.
  void beginTransaction();
  void commitTransaction(std::function<void()> afterCommit = nullptr);

  // Queued loads.
  void loadMainWithBundleIdentifier(std::string bundleIdentifier, RCNDBLoadCompletion completionHandler);
  void loadPersonalizationWithCompletionHandler(RCNDBPersonalizationCompletion completionHandler);
  void loadExperimentWithCompletionHandler(RCNDBCompletion completionHandler);
  // Synchronous loads (not from the database queue).
  foundation::Value loadMetadataWithBundleIdentifier(const std::string& bundleIdentifier);
  std::optional<std::map<std::string, foundation::Value::Data>> loadInternalMetadataTable();

  // Runs on the caller's thread: one row per source.
  bool insertOrUpdatePersonalizationConfig(const foundation::Value& dataValue, RCNDBSource fromSource);

  // Waits until every operation queued so far has run (for callers that must
  // know the data is on disk).
  void waitUntilIdle();

  const std::string& databasePath() const { return path_; }

 private:
  explicit RCNConfigDBManager(std::string path);
  void createOrOpenDatabase();
  bool openAndCreateSchema();
  bool createTableSchema();
  void migrateV1NamespaceToV2Namespace();
  void removeDatabase(const std::string& path);
  // Clears the place of a file SQLite calls damaged or not a database: a
  // file this launch's open made (and nothing used since) is removed; any
  // other is moved aside whole with its journal, never deleted, and named in
  // one line (I-RCN000021). False when it could not be moved.
  bool replaceUnusableDatabase(bool madeByThisOpen);
  // The open's failure was not damage (a lock another process holds, a full
  // disk, a read-only file, an I/O failure), or a write in use was refused
  // (a read-only file, a full disk): the file stays as it is, one line
  // (I-RCN000023) says so with the reason, and this launch runs without a
  // database.
  void leaveDatabaseInPlace(const std::string& reason);
  // Whether the quick check of the open file passes; a check that finds
  // faults marks the file damaged.
  bool quickCheck();
  // A statement met a damaged file while the database was in use: moved
  // aside and made anew, once, after the operation under way (queued).
  void noteFailure(const sqlite::Failure& failure);
  void replaceDatabaseFoundDamaged();
  void closeDatabase();
  bool executeQuery(const char* sql);
  // An unprepared statement when there is no database or the SQL fails to
  // compile (logged either way).
  sqlite::Statement prepareSQL(const std::string& sql);

  bool insertMetadataTableWithValuesNow(const foundation::Value& values);
  bool insertMainTableWithValuesNow(const std::vector<foundation::Value>& values, RCNDBSource source);
  bool insertInternalMetadataWithValuesNow(const std::vector<foundation::Value>& values);
  bool insertExperimentTableWithKeyNow(const std::string& key, const foundation::Value::Data& value);
  bool updateMetadataTableWithOptionNow(int option, const std::vector<foundation::Value>& values);
  bool runWithTexts(const std::string& sql, const std::vector<std::string>& texts);
  RCNConfigMap loadMainTableWithBundleIdentifierNow(const std::string& bundleIdentifier, RCNDBSource source);
  std::optional<foundation::Value> loadMetadataTableWithBundleIdentifierNow(const std::string& bundleIdentifier);
  std::vector<foundation::Value::Data> loadExperimentTableFromKeyNow(const std::string& key);
  std::optional<foundation::Value::Data> loadPersonalizationTableFromKeyNow(int key);
  void completeOnMain(const RCNDBCompletion& completion, bool success);

  std::string path_;
  std::unique_ptr<sqlite::Database> database_;
  // The database's folder could not be made: no file can be opened there.
  bool folderRefused_ = false;
  // The last open found no file and made it (on the database queue).
  bool madeTheFile_ = false;
  // Since the last open: SQLite called the file damaged or not a database
  // (any thread: statements run on the caller's thread too), and why.
  std::atomic<bool> foundDamaged_{false};
  base::Mutex damageMutex_;
  std::string damage_ GUARDED_BY(damageMutex_);
  // Set once the open is done: later damage is put right on the queue.
  std::atomic<bool> inUse_{false};
  // A write was refused (read-only, full) in this launch: said once, with
  // the file left as it is (any thread).
  std::atomic<bool> refusedWrite_{false};
  // The open beginTransaction() pairs, innermost last; null for one begun
  // without a database. Declared after database_: they end before it closes.
  std::vector<std::unique_ptr<sqlite::Transaction>> transactions_;  // on the database queue
  std::shared_ptr<dispatch::Queue> databaseOperationQueue_;
};

}  // namespace tessera
