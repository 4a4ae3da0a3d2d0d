/*
 * Stores config values, fetch metadata, experiments and personalization in one SQLite file, with
 * the SQL run on a serial queue the manager owns. Public methods mostly queue a block holding a
 * weak reference, and the methods ending in Now do the SQL inside it, so work runs in the order it
 * was queued. Opening is queued first, by createWithPath, so later blocks find the database either
 * ready or absent. Failures reach noteFailure, which may queue closing or replacing the file.
 * Results go to completions on the main queue, except the main tables' load, which uses a global
 * queue.
 */
#include "remoteconfig/RCNConfigDBManager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"
#include "platform/system/Sandbox.h"
#include "support/sqlite/Database.h"
#include "support/sqlite/DatabasePlace.h"

namespace tessera {
namespace {

using foundation::Value;
using sqlite::Result;

// Names both the file in use and the old one looked for in the documents folder.
constexpr const char* kDatabaseName = "RemoteConfig.sqlite3";

// Shared by the whole process and set only to true, when an open creates the file. That includes
// the fresh file made in place of a damaged one.
std::atomic<bool> gIsNewDatabase{false};

// Read-write, create, serialized (the personalization write comes from the
// caller's thread); the platform's file-protection class has no counterpart
// here. A writer that holds the file for a moment (another process, a
// backup) is waited for rather than failing the statement at once.
constexpr sqlite::OpenOptions kOpenOptions{.create = true, .serialized = true, .busyTimeoutMilliseconds = 2000};

// Run at every open, which IF NOT EXISTS makes harmless. An existing table keeps its old columns,
// so a column added here does not reach files already made. The key columns carry no UNIQUE
// constraint: INSERT OR REPLACE replaces a row only when the same _id is supplied.
const char* const kSchema[] = {
    "create TABLE IF NOT EXISTS main (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace TEXT, key TEXT, "
    "value BLOB)",
    "create TABLE IF NOT EXISTS main_active (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace TEXT, key "
    "TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS main_default (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace TEXT, key "
    "TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS fetch_metadata (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, fetch_time INTEGER, "
    "digest_per_ns BLOB, device_context BLOB, app_context BLOB, success_fetch_time BLOB, failure_fetch_time BLOB, "
    "last_fetch_status INTEGER, last_fetch_error INTEGER, last_apply_time INTEGER, last_set_defaults_time INTEGER)",
    "create TABLE IF NOT EXISTS internal_metadata (_id INTEGER PRIMARY KEY, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS experiment (_id INTEGER PRIMARY KEY, key TEXT, value BLOB)",
    "create TABLE IF NOT EXISTS personalization (_id INTEGER PRIMARY KEY, key INTEGER, value BLOB)",
};

// The result is joined into SQL text, since a table name cannot be a bound parameter; only these
// three fixed names can come out. Any source other than active or default means the fetched table.
const char* mainTable(RCNDBSource source) {
  switch (source) {
    case RCNDBSourceActive:
      return "main_active";
    case RCNDBSourceDefault:
      return "main_default";
    default:
      return "main";
  }
}

// The order must match the column list of the INSERT in insertMetadataTableWithValuesNow: entry i
// is bound to parameter i + 1.
const char* const kMetadataColumns[] = {
    "bundle_identifier",  "fetch_time",         "digest_per_ns",     "device_context",
    "app_context",        "success_fetch_time", "failure_fetch_time", "last_fetch_status",
    "last_fetch_error",   "last_apply_time",    "last_set_defaults_time",
};

// Text is read as far as it is a number, so "12.5s" gives 12.5 and "abc" gives 0. A missing value
// also gives 0, which means an absent time is stored as 0 and not as NULL.
double doubleOf(const Value& value) {
  if (value.isNumber()) return value.asDouble();
  if (value.isString()) return std::strtod(value.asString().c_str(), nullptr);
  return 0;
}

// A 64-bit number is narrowed to int, so only values within int's range come through unchanged.
// Text goes by its leading digits, and anything else counts as 0.
int intOf(const Value& value) {
  if (value.isNumber()) return static_cast<int>(value.asInt64());
  if (value.isString()) return std::atoi(value.asString().c_str());
  return 0;
}

// Numbers, dates and containers are not converted: they give no bytes, which bindBlob then stores
// as NULL.
Value::Data dataOf(const Value& value) {
  if (value.isData()) return value.asData();
  if (value.isString()) return Value::Data(value.asString().begin(), value.asString().end());
  return {};
}

// Keeps the store out of backups with the mark the other services' stores
// carry; the file exists, its schema has just been written.
void RemoteConfigAddSkipBackupAttributeToItemAtPath(const std::string& path) {
  foundation::Error error;
  // A failure here is only logged; the database is used all the same.
  if (!foundation::FileManager::defaultManager()->setExtendedAttribute(
          path, foundation::kBackupExclusionAttributeName, foundation::kBackupExclusionAttributeValue, &error)) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000017", "Error excluding %s from backup %s.",
                        foundation::lastPathComponent(path).c_str(), error.localizedDescription().c_str());
  }
}

void logDatabaseError(const char* message, int code) {
  RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000015", "Error message: %s. Error code: %d.", message, code);
}

// Every SQLite failure of the store, under the store's codes: plain SQL run
// whole (the schema, transactions) under one; a statement's SQL, then
// SQLite's message, under two more; opening and closing under the last.
void logFailure(const sqlite::Failure& failure) {
  switch (failure.operation) {
    case sqlite::Operation::kExecute:
    case sqlite::Operation::kBegin:
    case sqlite::Operation::kCommit:
    case sqlite::Operation::kRollback:
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000012", "Failed to execute query with error %s.",
                          failure.message.c_str());
      return;
    case sqlite::Operation::kPrepare:
    case sqlite::Operation::kBind:
    case sqlite::Operation::kStep:
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000016", "Failed with SQL: %s.", failure.sql.c_str());
      break;
    case sqlite::Operation::kOpen:
    case sqlite::Operation::kClose:
      break;
  }
  logDatabaseError(failure.message.c_str(), failure.code);
}

// Each helper below reports false once its failure has been logged.
bool bindText(sqlite::Statement& statement, int index, const std::string& text) {
  return statement.bindText(index, text) == Result::kOk;
}

// An empty value is stored as NULL, as it always has been.
bool bindBlob(sqlite::Statement& statement, int index, const Value::Data& data) {
  return (data.empty() ? statement.bindNull(index) : statement.bindBlob(index, data)) == Result::kOk;
}

// For statements that return no rows. A step that yields a row counts as failure here, so a SELECT
// must not go through it.
bool stepDone(sqlite::Statement& statement) { return statement.step() == Result::kDone; }

// Binds [bundle identifier, namespace, key, value bytes] to a main-table insert.
bool bindMainRow(sqlite::Statement& statement, const std::vector<Value>& values) {
  // Needs four values: nothing here checks the count, so callers do it first. SQLite numbers
  // parameters from 1, hence i + 1. A value that is not text is stored as an empty string, not
  // refused.
  for (int i = 0; i < 3; ++i) {
    const Value& text = values[static_cast<size_t>(i)];
    if (!bindText(statement, i + 1, text.isString() ? text.asString() : std::string())) return false;
  }
  return bindBlob(statement, 4, dataOf(values[3]));
}

}  // namespace

std::shared_ptr<RCNConfigDBManager> RCNConfigDBManager::sharedInstance() {
  // Not deleted, so queued blocks can still lock the manager while the process exits. The call
  // returns before the file is open, as createWithPath only queues the opening.
  static std::shared_ptr<RCNConfigDBManager>* shared =
      new std::shared_ptr<RCNConfigDBManager>(createWithPath(remoteConfigPathForDatabase()));
  return *shared;
}

std::shared_ptr<RCNConfigDBManager> RCNConfigDBManager::createWithPath(std::string path) {
  std::shared_ptr<RCNConfigDBManager> manager(new RCNConfigDBManager(std::move(path)));
  // Has to follow the shared_ptr's construction: the opening takes weak_from_this, which yields an
  // empty pointer inside the constructor and would turn the block into a no-op.
  manager->createOrOpenDatabase();
  return manager;
}

std::string RCNConfigDBManager::remoteConfigPathForDatabase() {
  return system::applicationSupportDirectory() + "/Revavi/RemoteConfig/" + kDatabaseName;
}

// Reads false until the queued opening has run, so a caller that needs the final answer waits for
// the queue first, for example with waitUntilIdle.
bool RCNConfigDBManager::isNewDatabase() { return gIsNewDatabase.load(); }

RCNConfigDBManager::RCNConfigDBManager(std::string path)
    : path_(std::move(path)),
      databaseOperationQueue_(dispatch::Queue::createSerial("zoz.revavi.RevaviConfigService.database")) {}

RCNConfigDBManager::~RCNConfigDBManager() = default;

void RCNConfigDBManager::createOrOpenDatabase() {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf] {
    // The same pattern serves the queued methods below: the weak pointer lets the manager go while
    // work is pending, the locked one keeps it alive while the block runs. When it is already
    // gone, the block returns without calling its completion.
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // Only a file can be the old database: anything else of that name in the
    // documents folder is the user's.
    const std::string oldPath = system::documentsDirectory() + "/" + kDatabaseName;
    const std::optional<foundation::FileAttributes> old =
        foundation::FileManager::defaultManager()->attributesOfItem(oldPath);
    if (old && old->isRegularFile) {
      // Not this program's to delete: it may be the user's own copy.
      const foundation::PlaceClearing cleared = foundation::clearStatePlace(oldPath);
      RUDLoggerWriteInfo(kRUDLoggerRemoteConfig, "I-RCN000009",
                         "Old database V0 exists, %s and replace with the new one.",
                         cleared.changedThePlace() ? cleared.outcome().c_str() : "gone meanwhile");
    }
    RUDLoggerWriteInfo(kRUDLoggerRemoteConfig, "I-RCN000062", "Loading database at path %s", self->path_.c_str());
    // A damaged file is replaced once: a second failure leaves the store
    // without a database for this launch.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A damaged file takes this path: the first pass finds the damage and moves the file aside,
      // the second opens a fresh one, and if its check passes the store goes into use. A healthy
      // file ends in the first pass.
      const bool schemaWritten = self->openAndCreateSchema();
      if (schemaWritten && self->quickCheck()) {
        // On the second pass the file is a new one without rows, so there is nothing to migrate.
        if (attempt == 0) self->migrateV1NamespaceToV2Namespace();
        RemoteConfigAddSkipBackupAttributeToItemAtPath(self->path_);
        // Set last: while it is false, noteFailure only records what it meets and leaves the
        // recovery to this loop. Setting it earlier would queue a second replacement beside this
        // one.
        self->inUse_ = true;
        return;
      }
      // No folder for the file (the home cannot be used): that was said
      // once, and a fresh file could not be made either. The store runs
      // without a database, silently.
      if (self->folderRefused_) return;
      if (!schemaWritten) RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000010", "Failed to create table.");
      // Without a sign of damage, as when another process holds the file locked, the data may be
      // whole, so the file stays where it is. The error text is copied into a string before the
      // call closes the connection it comes from.
      if (!self->foundDamaged_) {
        self->leaveDatabaseInPlace(self->database_ ? self->database_->lastErrorMessage() : "it cannot be opened");
        return;
      }
      // The replacement is evaluated first, so on the second pass too the unusable file is cleared
      // away before the store gives up. On that pass the file is normally this launch's own and is
      // simply removed.
      if (!self->replaceUnusableDatabase(self->madeTheFile_) || attempt == 1) {
        self->closeDatabase();
        return;
      }
    }
  });
}

bool RCNConfigDBManager::openAndCreateSchema() {
  if (path_.empty()) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000018", "Failed to create subdirectory for an empty file path.");
    return false;
  }
  // What holds no database (a link, a FIFO, a folder, a file where the
  // folder belongs) would keep the settings from being kept in this launch
  // and every later one.
  for (const sqlite::PlaceRepair& repair : sqlite::repairDatabasePlace(path_)) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000020", "%s.", repair.sentence().c_str());
  }
  const std::string folder = foundation::deletingLastPathComponent(path_);
  foundation::Error error;
  if (!folder.empty() &&
      !foundation::FileManager::defaultManager()->createDirectory(folder, /*withIntermediates=*/true, &error)) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000019",
                        "Failed to create subdirectory for database file: %s. Remote settings are not kept.",
                        error.localizedDescription().c_str());
    // Tells the opening loop to stop without a further line; otherwise it would go on to report a
    // failed table.
    folderRefused_ = true;
    return false;
  }
  // On a second pass the earlier connection may still be held; it has to go before the path is
  // opened again.
  closeDatabase();
  // Reset after the close, so that a fault reported while closing the old connection does not
  // count against the file about to be opened.
  foundDamaged_ = false;
  // Whether this launch made the file is the open's own answer (an
  // exclusive create): a file another process made a moment before is
  // never taken for ours.
  database_ = sqlite::Database::open(
      path_, kOpenOptions, [this](const sqlite::Failure& failure) { noteFailure(failure); }, &madeTheFile_);
  if (madeTheFile_) gIsNewDatabase = true;
  // database_ is null when the open failed, and the schema step is then skipped.
  return database_ && createTableSchema();
}

bool RCNConfigDBManager::quickCheck() {
  // A file cut short or overwritten passes the schema step (its first page
  // is whole) and fails only the reads that reach the damage: it is found
  // here, before anything is read from it.
  sqlite::Statement check = prepareSQL("PRAGMA quick_check");
  // A prepare that hits damage has already been through noteFailure, which set foundDamaged_;
  // returning false is enough.
  if (!check) return false;
  const Result result = check.step();
  // A sound database answers with the single row "ok"; otherwise the rows describe what is wrong,
  // and the first is kept as the reason.
  if (result == Result::kRow && check.columnText(0) == "ok") return true;
  if (result == Result::kRow) {
    std::string found = check.columnText(0);
    // The finding may span several lines; spaces keep the log message on one.
    std::replace(found.begin(), found.end(), '\n', ' ');
    base::MutexLock lock(damageMutex_);
    damage_ = "the quick check found: " + found;
    foundDamaged_ = true;
  }
  return false;
}

void RCNConfigDBManager::noteFailure(const sqlite::Failure& failure) {
  // A write the file refuses (it only reads, or the disk is full) would be
  // refused again at every statement: the store lets the file be for this
  // launch, said in one line, instead of two lines per statement.
  if (sqlite::refusesWrites(failure)) {
    // The exchange lets only the first refusal through; later ones return without a log line, so a
    // batch of a hundred rows on a full disk gives one message.
    if (refusedWrite_.exchange(true)) return;
    // The open says it itself once it fails; in use, the store lets go
    // after the operation under way (queued).
    if (!inUse_) return;
    std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
    // Closing is queued because this handler runs from within a statement on the very connection
    // to be closed. The message is copied, as the failure object may be gone by the time the block
    // runs.
    databaseOperationQueue_->async([weakSelf, reason = failure.message] {
      if (std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock()) {
        // Cleared before the close, so a failure during it does not set off another recovery.
        self->inUse_ = false;
        self->leaveDatabaseInPlace(reason);
      }
    });
    return;
  }
  logFailure(failure);
  // Other failures, such as a busy file or a bad statement, are logged and the store carries on.
  if (failure.result != Result::kCorrupt) return;
  {
    base::MutexLock lock(damageMutex_);
    // The first message after a reset stands; later ones do not overwrite it, so the log names the
    // original damage and not a consequence of it. While foundDamaged_ is false, text left from an
    // earlier file is overwritten.
    if (damage_.empty() || !foundDamaged_) damage_ = failure.message;
  }
  // Only the first damage met in use queues the replacement; the open
  // puts right what it meets itself.
  if (foundDamaged_.exchange(true) || !inUse_) return;
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf] {
    if (std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock()) self->replaceDatabaseFoundDamaged();
  });
}

void RCNConfigDBManager::replaceDatabaseFoundDamaged() {
  // Work queued earlier may have closed the database or opened a new one by now; the first leaves
  // database_ null, the second clears foundDamaged_, and either way there is nothing left to
  // replace.
  if (!database_ || !foundDamaged_) return;
  // From here to the successful reopen, failures are only recorded; otherwise damage met during
  // the reopen would queue this method again.
  inUse_ = false;
  // What this launch wrote since the open is in the file too: it is kept
  // like any other, never removed.
  if (!replaceUnusableDatabase(/*madeByThisOpen=*/false)) {
    closeDatabase();
    return;
  }
  // One try only, unlike the opening loop. No migration is needed, since the path was just cleared
  // and the file starts without rows.
  if (openAndCreateSchema() && quickCheck()) {
    RemoteConfigAddSkipBackupAttributeToItemAtPath(path_);
    inUse_ = true;
    return;
  }
  RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000010", "Failed to create table.");
  closeDatabase();
}

void RCNConfigDBManager::leaveDatabaseInPlace(const std::string& reason) {
  // After this database_ is null, so later statements fail quietly and loads give empty results.
  closeDatabase();
  RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000023",
                      "Database file at %s cannot be used now (%s); it is left as it is, and remote settings are "
                      "not kept in this launch.",
                      path_.c_str(), reason.c_str());
}

bool RCNConfigDBManager::createTableSchema() {
  // Stops at the first failure. The statements do not share a transaction, so tables made before
  // it may remain; the next open skips those and creates the rest.
  for (const char* statement : kSchema) {
    if (!executeQuery(statement)) return false;
  }
  return true;
}

void RCNConfigDBManager::migrateV1NamespaceToV2Namespace() {
  // Gives namespaces without an app part the default app's: "settings" becomes "settings:"
  // followed by kRUDDefaultAppName. Converted rows contain a colon and no longer match the SELECT,
  // so running this at each launch changes nothing further.
  for (RCNDBSource source : {RCNDBSourceFetched, RCNDBSourceActive, RCNDBSourceDefault}) {
    const std::string table = mainTable(source);
    std::vector<std::string> namespaces;
    {
      // The names are collected first and the SELECT ends with this scope, so no row is updated
      // while it is being read. A namespace with three rows is listed three times; its first
      // UPDATE renames all three rows and the other two match none.
      sqlite::Statement select = prepareSQL("SELECT namespace FROM " + table + " WHERE namespace NOT LIKE '%:%'");
      if (!select) return;
      while (select.step() == Result::kRow) namespaces.push_back(select.columnText(0));
    }
    const std::string update = "UPDATE " + table + " SET namespace = ? WHERE namespace = ?";
    for (const std::string& old : namespaces) {
      // A failure ends the migration; rows still without a colon are picked up at the next launch.
      if (!runWithTexts(update, {old + ":" + kRUDDefaultAppName, old})) return;
    }
  }
}

void RCNConfigDBManager::removeDatabase(const std::string& path) {
  // The connection must be closed before its file is removed; for any other path it stays open.
  if (path == path_) closeDatabase();
  // Only the file this launch made comes here: one entry, never a folder's
  // contents, nor anything but the database's own file.
  const foundation::Removal removal =
      foundation::removeOwnFile(*foundation::FileManager::defaultManager(), path, sqlite::databaseFiles(path));
  if (!removal.isGone()) {
    const std::string why = removal.result == foundation::RemovalResult::kNotOwn
                                ? removal.found + " stands there, not the database"
                                : removal.error.localizedDescription();
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000011", "Failed to remove database at path %s for error %s.",
                        path.c_str(), why.c_str());
  }
}

bool RCNConfigDBManager::replaceUnusableDatabase(bool madeByThisOpen) {
  // The file this open made holds nothing of anyone's; keeping a copy of it
  // would only add one at every launch that meets the same fault.
  if (madeByThisOpen) {
    // A failed removal is logged there and still counts as success here, so the caller goes on to
    // open the path again.
    removeDatabase(path_);
    return true;
  }
  std::string reason;
  {
    base::MutexLock lock(damageMutex_);
    // Copied so that the lock is released before the close below: a close that fails can come back
    // into noteFailure, which takes the same lock.
    reason = damage_;
  }
  // Closed before the files are moved, so the connection does not go on writing to a file that has
  // been set aside.
  closeDatabase();
  const sqlite::DamagedDatabase aside = sqlite::setDamagedDatabaseAside(path_);
  if (!aside.isClear()) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000021",
                        "Database file at %s cannot be used (%s) and cannot be replaced: %s. "
                        "Remote settings are not kept.",
                        path_.c_str(), reason.c_str(), aside.outcome().c_str());
    return false;
  }
  RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000021",
                      "Database file at %s cannot be used (%s) and is replaced: %s.", path_.c_str(), reason.c_str(),
                      aside.outcome().c_str());
  return true;
}

// May be called with nothing open, as each opening does. Clearing the stack also means that
// commits already queued find no entry of their own and commit nothing.
void RCNConfigDBManager::closeDatabase() {
  // Open pairs roll back before the connection closes (a failed close is logged).
  transactions_.clear();
  // Last, because the transactions hold a reference to this object and need it for their rollback.
  database_.reset();
}

// Without a database every statement fails; why there is none was said
// when it was lost (its folder, its opening), not again per statement.
bool RCNConfigDBManager::executeQuery(const char* sql) {
  if (!database_) return false;
  return database_->execute(sql) == Result::kOk;
}

sqlite::Statement RCNConfigDBManager::prepareSQL(const std::string& sql) {
  // An empty statement tests as false, so callers handle a missing database and a failed prepare
  // with the same check.
  if (!database_) return sqlite::Statement();
  return database_->prepare(sql);
}

bool RCNConfigDBManager::runWithTexts(const std::string& sql, const std::vector<std::string>& texts) {
  sqlite::Statement statement = prepareSQL(sql);
  if (!statement) return false;
  // Texts are bound in order, the first to the first question mark, so their number has to match
  // the SQL's. An empty list suits SQL without parameters.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!bindText(statement, static_cast<int>(i + 1), texts[i])) return false;
  }
  return stepDone(statement);
}

void RCNConfigDBManager::completeOnMain(const RCNDBCompletion& completion, bool success) {
  if (!completion) return;
  // The completion is copied into the block and gets an empty value beside the success flag; it
  // runs after the statement has finished, not on the database queue.
  dispatch::Queue::main()->async([completion, success] { completion(success, Value()); });
}

// --- Writes -----------------------------------------------------------------

void RCNConfigDBManager::insertMetadataTableWithValues(Value values, RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, values = std::move(values), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // The SQL runs here, on the database queue; only the outcome travels to the main queue.
    self->completeOnMain(completionHandler, self->insertMetadataTableWithValuesNow(values));
  });
}

bool RCNConfigDBManager::insertMetadataTableWithValuesNow(const Value& values) {
  static const char* sql =
      "INSERT INTO fetch_metadata (bundle_identifier, fetch_time, digest_per_ns, device_context, app_context, "
      "success_fetch_time, failure_fetch_time, last_fetch_status, last_fetch_error, last_apply_time, "
      "last_set_defaults_time) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  sqlite::Statement statement = prepareSQL(sql);
  if (!statement) return false;
  // The count is the same eleven in three places: kMetadataColumns, the column list and the
  // question marks. A new column has to be added to each of them, and to the load's SELECT. Each
  // call adds a row and none is replaced, while the load reads a single row per bundle identifier.
  for (int i = 0; i < 11; ++i) {
    const std::string column = kMetadataColumns[i];
    const Value& value = values[column];
    bool bound;
    if (column == "bundle_identifier") {
      bound = value.isString() ? bindText(statement, i + 1, value.asString())
                               : statement.bindNull(i + 1) == Result::kOk;
    } else if (column == "fetch_time" || column == "last_apply_time" || column == "last_set_defaults_time") {
      // The columns are declared INTEGER, but SQLite's affinity converts only reals without a
      // fraction: 1700000000.0 is stored as an integer, 1700000000.5 stays real. Fractions of a
      // second therefore survive.
      bound = statement.bindDouble(i + 1, doubleOf(value)) == Result::kOk;
    } else if (column == "last_fetch_status" || column == "last_fetch_error") {
      bound = statement.bindInt64(i + 1, intOf(value)) == Result::kOk;
    } else {
      // Null is told apart for clarity only in the SQL: empty bytes end up as NULL as well,
      // through bindBlob.
      bound = value.isNull() ? statement.bindNull(i + 1) == Result::kOk : bindBlob(statement, i + 1, dataOf(value));
    }
    if (!bound) return false;
  }
  return stepDone(statement);
}

void RCNConfigDBManager::insertMainTableWithValues(std::vector<Value> values, RCNDBSource fromSource,
                                                   RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, values = std::move(values), fromSource, completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    self->completeOnMain(completionHandler, self->insertMainTableWithValuesNow(values, fromSource));
  });
}

bool RCNConfigDBManager::insertMainTableWithValuesNow(const std::vector<Value>& values, RCNDBSource source) {
  // Guards bindMainRow, which reads entries 0 to 3 without looking at the size.
  if (values.size() != 4) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000013",
                        "Failed to insert config record. Wrong number of give parameters, current number is %ld, "
                        "correct number is 4.",
                        static_cast<long>(values.size()));
    return false;
  }
  const std::string sql =
      std::string("INSERT INTO ") + mainTable(source) + " (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)";
  sqlite::Statement statement = prepareSQL(sql);
  // The chain stops at the first step that fails, so a row is not inserted with some of its values
  // unbound.
  return statement && bindMainRow(statement, values) && stepDone(statement);
}

void RCNConfigDBManager::insertMainTableWithRows(std::vector<std::vector<Value>> rows, RCNDBSource fromSource) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, rows = std::move(rows), fromSource] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // The statement is the single-row insert's, prepared once for the set.
    const std::string sql = std::string("INSERT INTO ") + mainTable(fromSource) +
                            " (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)";
    // Prepared at the first row of the right length, so an empty set costs no statement.
    sqlite::Statement statement;
    for (const std::vector<Value>& values : rows) {
      if (values.size() != 4) {
        self->insertMainTableWithValuesNow(values, fromSource);  // logs the wrong length
        continue;
      }
      if (!statement) {
        statement = self->prepareSQL(sql);
        // Without a statement the remaining rows cannot be written either, so the whole batch ends
        // here.
        if (!statement) return;
      }
      // A row that fails is logged and skipped; the rest are still written.
      if (bindMainRow(statement, values)) stepDone(statement);
      // A stepped statement must be reset before SQLite accepts new bindings. Clearing them as
      // well keeps a value of this row from reaching the next one.
      statement.reset();
      statement.clearBindings();
    }
  });
}

void RCNConfigDBManager::insertInternalMetadataTableWithValues(std::vector<Value> values,
                                                               RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, values = std::move(values), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    self->completeOnMain(completionHandler, self->insertInternalMetadataWithValuesNow(values));
  });
}

bool RCNConfigDBManager::insertInternalMetadataWithValuesNow(const std::vector<Value>& values) {
  // Expects exactly a key and its value; another count is refused without a log line.
  if (values.size() != 2) return false;
  static const char* sql = "INSERT OR REPLACE INTO internal_metadata (key, value) values (?, ?)";
  sqlite::Statement statement = prepareSQL(sql);
  return statement && bindText(statement, 1, values[0].isString() ? values[0].asString() : std::string()) &&
         bindBlob(statement, 2, dataOf(values[1])) && stepDone(statement);
}

void RCNConfigDBManager::insertExperimentTableWithKey(std::string key, Value::Data value,
                                                      RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, key = std::move(key), value = std::move(value), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    self->completeOnMain(completionHandler, self->insertExperimentTableWithKeyNow(key, value));
  });
}

bool RCNConfigDBManager::insertExperimentTableWithKeyNow(const std::string& key, const Value::Data& value) {
  // Metadata keeps a single row: the inner SELECT finds its _id and the insert replaces that row.
  // On the first write it finds none, the _id is NULL and SQLite assigns a new one. That is why
  // the key is bound twice.
  if (key == RCNExperimentTableKeyMetadata) {
    static const char* sql =
        "INSERT OR REPLACE INTO experiment (_id, key, value) values ((SELECT _id from experiment WHERE key = ?), ?, "
        "?)";
    sqlite::Statement statement = prepareSQL(sql);
    return statement && bindText(statement, 1, key) && bindText(statement, 2, key) &&
           bindBlob(statement, 3, value) && stepDone(statement);
  }
  // Other keys gather rows: three payloads inserted under one key give three rows, and the load
  // returns them all.
  static const char* sql = "INSERT INTO experiment (key, value) values (?, ?)";
  sqlite::Statement statement = prepareSQL(sql);
  return statement && bindText(statement, 1, key) && bindBlob(statement, 2, value) && stepDone(statement);
}

void RCNConfigDBManager::updateMetadataWithOption(int option, std::vector<Value> values,
                                                  RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, option, values = std::move(values), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    self->completeOnMain(completionHandler, self->updateMetadataTableWithOptionNow(option, values));
  });
}

// The UPDATE statements have no WHERE clause, so they change every row of fetch_metadata, whatever
// its bundle identifier. With no row there, nothing changes and the result is still true.
bool RCNConfigDBManager::updateMetadataTableWithOptionNow(int option, const std::vector<Value>& values) {
  const char* sql;
  size_t needed;
  switch (option) {
    case RCNUpdateOptionApplyTime:
      sql = "UPDATE fetch_metadata SET last_apply_time = ?";
      needed = 1;
      break;
    case RCNUpdateOptionDefaultTime:
      sql = "UPDATE fetch_metadata SET last_set_defaults_time = ?";
      needed = 1;
      break;
    case RCNUpdateOptionFetchStatus:
      sql = "UPDATE fetch_metadata SET last_fetch_status = ?, last_fetch_error = ?";
      needed = 2;
      break;
    default:
      // An unknown option is refused before any SQL is prepared.
      return false;
  }
  // Too few values would bind nothing to a parameter: refuse instead.
  if (values.size() < needed) return false;
  sqlite::Statement statement = prepareSQL(sql);
  if (!statement) return false;
  // Values beyond the needed count are ignored.
  for (size_t i = 0; i < needed; ++i) {
    const int index = static_cast<int>(i + 1);
    // Status and error are whole codes; the two times are bound as doubles to keep their
    // fractions.
    const Result bound = option == RCNUpdateOptionFetchStatus ? statement.bindInt64(index, intOf(values[i]))
                                                              : statement.bindDouble(index, doubleOf(values[i]));
    if (bound != Result::kOk) return false;
  }
  return stepDone(statement);
}

void RCNConfigDBManager::deleteRecordFromMainTableWithNamespace(std::string namespaceName,
                                                                std::string bundleIdentifier, RCNDBSource fromSource) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, namespaceName = std::move(namespaceName),
                                  bundleIdentifier = std::move(bundleIdentifier), fromSource] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    const std::string sql =
        std::string("DELETE FROM ") + mainTable(fromSource) + " WHERE bundle_identifier = ? and namespace = ?";
    // The order follows the SQL, bundle identifier first, which is the reverse of the method's
    // parameters. Both are text, so a swap would compile and simply match no rows.
    self->runWithTexts(sql, {bundleIdentifier, namespaceName});
  });
}

void RCNConfigDBManager::deleteRecordWithBundleIdentifier(std::string bundleIdentifier, bool isInternalDB) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, bundleIdentifier = std::move(bundleIdentifier), isInternalDB] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // For the internal table the argument is a LIKE pattern: "app.one" matches that key alone,
    // ignoring ASCII case, while "app.one%" also matches "app.one:x". The metadata table is
    // compared exactly.
    self->runWithTexts(isInternalDB ? "DELETE FROM internal_metadata WHERE key LIKE ?"
                                    : "DELETE FROM fetch_metadata WHERE bundle_identifier = ?",
                       {bundleIdentifier});
  });
}

void RCNConfigDBManager::deleteAllRecordsFromTableWithSource(RCNDBSource source) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, source] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // Empties the table for every bundle identifier, not just this program's.
    const std::string sql = std::string("DELETE FROM ") + mainTable(source);
    self->runWithTexts(sql, {});
  });
}

void RCNConfigDBManager::deleteExperimentTableForKey(std::string key) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, key = std::move(key)] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // Removes all rows under the key, which for payloads can be many.
    self->runWithTexts("DELETE FROM experiment WHERE key = ?", {key});
  });
}

// Marks the start of a pair that commitTransaction ends. Since one connection and one queue serve
// all callers, whatever is queued between the two, from whichever thread, becomes part of the
// transaction.
void RCNConfigDBManager::beginTransaction() {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    if (!self->database_) {
      self->executeQuery("BEGIN IMMEDIATE");  // logs that there is no database
      // The null entry keeps the stack in step with the calls: this pair's commit pops it and not
      // the entry of an outer pair.
      self->transactions_.push_back(nullptr);
      return;
    }
    // An inner pair joins the outermost; a begin that fails is logged, and
    // its pair's commit then does nothing.
    self->transactions_.push_back(std::make_unique<sqlite::Transaction>(*self->database_));
  });
}

void RCNConfigDBManager::commitTransaction(std::function<void()> afterCommit) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, afterCommit = std::move(afterCommit)] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    // The stack can be empty although a begin was queued: closing the database in between clears
    // it, and the rows of that pair are then rolled back.
    if (self && !self->transactions_.empty()) {
      // Takes the innermost entry. The local pointer destroys the transaction at the end of this
      // block, before afterCommit runs.
      std::unique_ptr<sqlite::Transaction> transaction = std::move(self->transactions_.back());
      self->transactions_.pop_back();
      // A failed commit is logged and leaves the old rows whole.
      if (transaction) transaction->commit();
    }
    // Runs on the database queue, not the main one, and also when the commit failed or the manager
    // is gone: it tells that the attempt is over, not that it succeeded.
    if (afterCommit) afterCommit();
  });
}

// --- Loads ------------------------------------------------------------------

RCNConfigMap RCNConfigDBManager::loadMainTableWithBundleIdentifierNow(const std::string& bundleIdentifier,
                                                                       RCNDBSource source) {
  RCNConfigMap map;
  const std::string sql =
      std::string("SELECT bundle_identifier, namespace, key, value FROM ") + mainTable(source) +
      " WHERE bundle_identifier = ?";
  sqlite::Statement statement = prepareSQL(sql);
  // An empty map comes back on failure too, so the caller cannot tell it from a table without
  // rows.
  if (!statement || !bindText(statement, 1, bundleIdentifier)) return map;
  // Fetched and active values both came from the service and are tagged remote; only the default
  // table's are tagged default.
  const RUDConfigValueSource valueSource =
      source == RCNDBSourceDefault ? RUDRemoteConfigSourceDefault : RUDRemoteConfigSourceRemote;
  while (statement.step() == Result::kRow) {
    // Column 0 is the identifier already filtered on and is not read. If a namespace holds the
    // same key twice, the row read later wins.
    map[statement.columnText(1)][statement.columnText(2)] = RUDRemoteConfigValue(statement.columnBlob(3), valueSource);
  }
  return map;
}

void RCNConfigDBManager::loadMainWithBundleIdentifier(std::string bundleIdentifier,
                                                      RCNDBLoadCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, bundleIdentifier = std::move(bundleIdentifier), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // The three reads share one block, so no queued write can fall between them and the maps
    // belong to the same moment.
    auto fetched = self->loadMainTableWithBundleIdentifierNow(bundleIdentifier, RCNDBSourceFetched);
    auto active = self->loadMainTableWithBundleIdentifierNow(bundleIdentifier, RCNDBSourceActive);
    auto defaults = self->loadMainTableWithBundleIdentifierNow(bundleIdentifier, RCNDBSourceDefault);
    if (!completionHandler) return;
    // A global queue and not the main one: RCNConfigContent may block the main thread until this
    // completion signals, and a block on the main queue would then wait for itself.
    dispatch::Queue::global()->async([completionHandler, fetched = std::move(fetched), active = std::move(active),
                                      defaults = std::move(defaults)]() mutable {
      // The success flag is true even without a database; the maps are then empty. The lambda is
      // mutable so that they can be moved out instead of copied.
      completionHandler(true, std::move(fetched), std::move(active), std::move(defaults));
    });
  });
}

std::optional<Value::Data> RCNConfigDBManager::loadPersonalizationTableFromKeyNow(int key) {
  static const char* sql = "SELECT value FROM personalization WHERE key = ?";
  sqlite::Statement statement = prepareSQL(sql);
  if (!statement || statement.bindInt64(1, key) != Result::kOk) return std::nullopt;
  std::vector<Value::Data> rows;
  while (statement.step() == Result::kRow) rows.push_back(statement.columnBlob(0));
  // Writes keep one row per key, so any other count is treated as nothing stored; with two rows
  // there is no telling which is current.
  if (rows.size() != 1) return std::nullopt;
  return rows.front();
}

void RCNConfigDBManager::loadPersonalizationWithCompletionHandler(RCNDBPersonalizationCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // A missing row, bytes that are not JSON, or JSON that is not an object all give an empty
    // dictionary, so the completion receives dictionaries in every case.
    auto decode = [](const std::optional<Value::Data>& data) {
      if (data) {
        std::optional<Value> parsed = foundation::Json::parse(*data);
        if (parsed && parsed->isDictionary()) return *parsed;
      }
      return Value::dictionary();
    };
    Value active = decode(self->loadPersonalizationTableFromKeyNow(RCNDBSourceActive));
    Value fetched = decode(self->loadPersonalizationTableFromKeyNow(RCNDBSourceFetched));
    if (!completionHandler) return;
    dispatch::Queue::main()->async([completionHandler, fetched, active] { completionHandler(true, fetched, active); });
  });
}

std::vector<Value::Data> RCNConfigDBManager::loadExperimentTableFromKeyNow(const std::string& key) {
  // Empty when the key has no rows and equally when the query could not be run.
  std::vector<Value::Data> rows;
  static const char* sql = "SELECT value FROM experiment WHERE key = ?";
  sqlite::Statement statement = prepareSQL(sql);
  if (!statement || !bindText(statement, 1, key)) return rows;
  while (statement.step() == Result::kRow) rows.push_back(statement.columnBlob(0));
  return rows;
}

void RCNConfigDBManager::loadExperimentWithCompletionHandler(RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    Value payloads = Value::array();
    // Payloads are handed on as raw bytes, one array element per row, without being parsed; only
    // the metadata below is decoded.
    for (Value::Data& data : self->loadExperimentTableFromKeyNow(RCNExperimentTableKeyPayload)) {
      payloads.append(Value(std::move(data)));
    }
    Value metadata = Value::dictionary();
    std::vector<Value::Data> rows = self->loadExperimentTableFromKeyNow(RCNExperimentTableKeyMetadata);
    // Only the first row counts, as metadata is written to a single row. If it is absent or not a
    // JSON object, the empty dictionary stays.
    if (!rows.empty()) {
      std::optional<Value> parsed = foundation::Json::parse(rows.front());
      if (parsed && parsed->isDictionary()) metadata = *parsed;
    }
    if (!completionHandler) return;
    Value result = Value::dictionary(
        {{RCNExperimentTableKeyPayload, payloads}, {RCNExperimentTableKeyMetadata, metadata}});
    dispatch::Queue::main()->async([completionHandler, result] { completionHandler(true, result); });
  });
}

std::optional<Value> RCNConfigDBManager::loadMetadataTableWithBundleIdentifierNow(const std::string& bundleIdentifier) {
  static const char* sql =
      "SELECT bundle_identifier, fetch_time, digest_per_ns, device_context, app_context, success_fetch_time, "
      "failure_fetch_time , last_fetch_status, last_fetch_error, last_apply_time, last_set_defaults_time FROM "
      "fetch_metadata WHERE bundle_identifier = ?";
  sqlite::Statement statement = prepareSQL(sql);
  // A missing database looks like a missing row: both give an empty dictionary.
  if (!statement || !bindText(statement, 1, bundleIdentifier)) return Value::dictionary();
  Value result = Value::dictionary();
  if (statement.step() == Result::kRow) {
    const std::string stored = statement.columnText(0);
    if (!statement.columnIsNull(0) && stored != bundleIdentifier) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000014",
                          "Load Metadata from table error: Wrong package name %s, should be %s.", stored.c_str(),
                          bundleIdentifier.c_str());
      return std::nullopt;
    }
    result.set("bundle_identifier", bundleIdentifier);
    result.set("fetch_time", statement.columnDouble(1));
    result.set("last_fetch_status", statement.columnInt64(7));
    result.set("last_fetch_error", statement.columnInt64(8));
    result.set("last_apply_time", statement.columnDouble(9));
    result.set("last_set_defaults_time", statement.columnDouble(10));
    // The numbers are positions in the SELECT above, counted from 0, so reordering its columns
    // means changing them too.
    const std::pair<int, const char*> jsonColumns[] = {{2, "digest_per_ns"},
                                                       {3, "device_context"},
                                                       {4, "app_context"},
                                                       {5, "success_fetch_time"},
                                                       {6, "failure_fetch_time"}};
    for (const auto& [column, name] : jsonColumns) {
      std::optional<Value> parsed = foundation::Json::parse(statement.columnBlob(column));
      // A column that does not parse leaves its name out of the result, so readers must expect it
      // to be absent.
      if (parsed) result.set(name, *parsed);
    }
  }
  return result;
}

Value RCNConfigDBManager::loadMetadataWithBundleIdentifier(const std::string& bundleIdentifier) {
  std::optional<Value> result;
  // Blocks the caller until earlier work and this read are done, which is why the lambda may
  // capture locals by reference. Calling it from the database queue would deadlock, the queue
  // waiting for itself.
  databaseOperationQueue_->sync([&] { result = loadMetadataTableWithBundleIdentifierNow(bundleIdentifier); });
  return result ? *result : Value::dictionary();
}

std::optional<std::map<std::string, Value::Data>> RCNConfigDBManager::loadInternalMetadataTable() {
  std::optional<std::map<std::string, Value::Data>> result;
  databaseOperationQueue_->sync([&] {
    static const char* sql = "SELECT key, value FROM internal_metadata";
    sqlite::Statement statement = prepareSQL(sql);
    if (!statement) return;
    // Made only once the statement is ready: no value means the table could not be read, an empty
    // map means it holds no rows.
    result.emplace();
    while (statement.step() == Result::kRow) (*result)[statement.columnText(0)] = statement.columnBlob(1);
  });
  return result;
}

bool RCNConfigDBManager::insertOrUpdatePersonalizationConfig(const Value& dataValue, RCNDBSource fromSource) {
  std::optional<std::string> json = foundation::Json::serialize(dataValue, {.prettyPrinted = true});
  Value::Data data;
  // When serializing fails, data stays empty and the write still goes ahead, storing NULL in place
  // of the earlier value.
  if (!json) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000075", "Invalid Personalization payload to be serialized.");
  } else {
    data.assign(json->begin(), json->end());
  }
  // The inner SELECT supplies the existing row's _id so that the insert replaces it; without a row
  // it gives NULL and a new one is added. The key is the source's number, bound once for the
  // search and once for the row.
  static const char* sql =
      "INSERT OR REPLACE INTO personalization (_id, key, value) values ((SELECT _id from personalization WHERE key = "
      "?), ?, ?)";
  // On the database queue: a damaged file met meanwhile is replaced there,
  // which closes the connection this write would use.
  bool written = false;
  const auto write = [&] {
    sqlite::Statement statement = prepareSQL(sql);
    written = statement && statement.bindInt64(1, fromSource) == Result::kOk &&
              statement.bindInt64(2, fromSource) == Result::kOk && bindBlob(statement, 3, data) &&
              stepDone(statement);
  };
  // Code already on the database queue writes directly, since a sync onto the serial queue it
  // occupies would never return. Other threads wait, so the result is known on return.
  if (databaseOperationQueue_->isCurrent()) {
    write();
  } else {
    databaseOperationQueue_->sync(write);
  }
  return written;
}

// Returns once everything queued before it has run. Completions already passed on to the main or a
// global queue may still be pending. Not to be called from the database queue, which would wait
// for itself.
void RCNConfigDBManager::waitUntilIdle() { databaseOperationQueue_->sync([] {}); }

}  // namespace tessera
