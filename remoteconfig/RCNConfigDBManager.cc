#include "remoteconfig/RCNConfigDBManager.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Json.h"
#include "platform/system/Sandbox.h"

namespace tessera {
namespace {

using foundation::Value;

constexpr const char* kDatabaseName = "RemoteConfig.sqlite3";

std::atomic<bool> gIsNewDatabase{false};

// Read-write, create, full mutex; the platform's file-protection class has no
// counterpart here.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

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

const char* const kMetadataColumns[] = {
    "bundle_identifier",  "fetch_time",         "digest_per_ns",     "device_context",
    "app_context",        "success_fetch_time", "failure_fetch_time", "last_fetch_status",
    "last_fetch_error",   "last_apply_time",    "last_set_defaults_time",
};

double doubleOf(const Value& value) {
  if (value.isNumber()) return value.asDouble();
  if (value.isString()) return std::strtod(value.asString().c_str(), nullptr);
  return 0;
}

int intOf(const Value& value) {
  if (value.isNumber()) return static_cast<int>(value.asInt64());
  if (value.isString()) return std::atoi(value.asString().c_str());
  return 0;
}

Value::Data dataOf(const Value& value) {
  if (value.isData()) return value.asData();
  if (value.isString()) return Value::Data(value.asString().begin(), value.asString().end());
  return {};
}

Value::Data columnBlob(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  const int length = sqlite3_column_bytes(statement, column);
  if (!bytes || length <= 0) return {};
  return Value::Data(bytes, bytes + length);
}

std::string columnText(sqlite3_stmt* statement, int column) {
  // By length: a key may hold a NUL byte (JSON allows "\u0000").
  const unsigned char* text = sqlite3_column_text(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::shared_ptr<RCNConfigDBManager> RCNConfigDBManager::sharedInstance() {
  static std::shared_ptr<RCNConfigDBManager>* shared =
      new std::shared_ptr<RCNConfigDBManager>(createWithPath(remoteConfigPathForDatabase()));
  return *shared;
}

std::shared_ptr<RCNConfigDBManager> RCNConfigDBManager::createWithPath(std::string path) {
  std::shared_ptr<RCNConfigDBManager> manager(new RCNConfigDBManager(std::move(path)));
  manager->createOrOpenDatabase();
  return manager;
}

std::string RCNConfigDBManager::remoteConfigPathForDatabase() {
  return system::applicationSupportDirectory() + "/Revavi/RemoteConfig/" + kDatabaseName;
}

bool RCNConfigDBManager::isNewDatabase() { return gIsNewDatabase.load(); }

RCNConfigDBManager::RCNConfigDBManager(std::string path)
    : path_(std::move(path)),
      databaseOperationQueue_(dispatch::Queue::createSerial("zoz.revavi.RevaviConfigService.database")) {}

RCNConfigDBManager::~RCNConfigDBManager() {
  if (database_) sqlite3_close(database_);
}

void RCNConfigDBManager::createOrOpenDatabase() {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    const std::string oldPath = system::documentsDirectory() + "/" + kDatabaseName;
    std::error_code error;
    if (std::filesystem::exists(oldPath, error)) {
      RUDLoggerWriteInfo(kRUDLoggerRemoteConfig, "I-RCN000009",
                         "Old database V0 exists, removed it and replace with the new one.");
      self->removeDatabase(oldPath);
    }
    RUDLoggerWriteInfo(kRUDLoggerRemoteConfig, "I-RCN000062", "Loading database at path %s", self->path_.c_str());
    if (self->openAndCreateSchema()) {
      self->migrateV1NamespaceToV2Namespace();
      return;
    }
    self->removeDatabase(self->path_);
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000010", "Failed to create table.");
    if (!self->openAndCreateSchema()) {
      self->removeDatabase(self->path_);
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000010", "Failed to create table.");
    }
  });
}

bool RCNConfigDBManager::openAndCreateSchema() {
  if (path_.empty()) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000018", "Failed to create subdirectory for an empty file path.");
    return false;
  }
  std::error_code error;
  if (!std::filesystem::exists(path_, error)) {
    gIsNewDatabase = true;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
    if (error) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000019", "Failed to create subdirectory for database file: %s.",
                          error.message().c_str());
      return false;
    }
  }
  if (database_) {
    sqlite3_close(database_);
    database_ = nullptr;
  }
  if (sqlite3_open_v2(path_.c_str(), &database_, kOpenFlags, nullptr) != SQLITE_OK) {
    logDatabaseError();
    if (database_) sqlite3_close(database_);
    database_ = nullptr;
    return false;
  }
  // A writer that holds the file for a moment (another process, a backup)
  // is waited for rather than failing the statement at once.
  sqlite3_busy_timeout(database_, 2000);
  return createTableSchema();
}

bool RCNConfigDBManager::createTableSchema() {
  for (const char* statement : kSchema) {
    if (!executeQuery(statement)) return false;
  }
  return true;
}

void RCNConfigDBManager::migrateV1NamespaceToV2Namespace() {
  for (RCNDBSource source : {RCNDBSourceFetched, RCNDBSourceActive, RCNDBSourceDefault}) {
    const std::string table = mainTable(source);
    const std::string select = "SELECT namespace FROM " + table + " WHERE namespace NOT LIKE '%:%'";
    sqlite3_stmt* statement = prepareSQL(select.c_str());
    if (!statement) return;
    std::vector<std::string> namespaces;
    while (sqlite3_step(statement) == SQLITE_ROW) namespaces.push_back(columnText(statement, 0));
    sqlite3_finalize(statement);
    const std::string update = "UPDATE " + table + " SET namespace = ? WHERE namespace = ?";
    for (const std::string& old : namespaces) {
      if (!runWithTexts(update.c_str(), {old + ":" + kRUDDefaultAppName, old})) return;
    }
  }
}

void RCNConfigDBManager::removeDatabase(const std::string& path) {
  if (path == path_ && database_) {
    if (sqlite3_close(database_) != SQLITE_OK) logDatabaseError();
    database_ = nullptr;
  }
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000011", "Failed to remove database at path %s for error %s.",
                        path.c_str(), error.message().c_str());
  }
}

bool RCNConfigDBManager::executeQuery(const char* sql) {
  char* message = nullptr;
  if (!database_ || sqlite3_exec(database_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000012", "Failed to execute query with error %s.",
                        message ? message : (database_ ? sqlite3_errmsg(database_) : "no database"));
    sqlite3_free(message);
    return false;
  }
  return true;
}

sqlite3_stmt* RCNConfigDBManager::prepareSQL(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (!database_ || sqlite3_prepare_v2(database_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    logErrorWithSQL(sql, statement, false);
    return nullptr;
  }
  return statement;
}

bool RCNConfigDBManager::bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool RCNConfigDBManager::bindBlob(sqlite3_stmt* statement, int index, const Value::Data& data) {
  if (data.empty()) return sqlite3_bind_null(statement, index) == SQLITE_OK;
  return sqlite3_bind_blob(statement, index, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool RCNConfigDBManager::stepDone(sqlite3_stmt* statement, const char* sql) {
  if (sqlite3_step(statement) != SQLITE_DONE) return logErrorWithSQL(sql, statement, false);
  sqlite3_finalize(statement);
  return true;
}

void RCNConfigDBManager::logDatabaseError() {
  RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000015", "Error message: %s. Error code: %d.",
                      database_ ? sqlite3_errmsg(database_) : "no database", database_ ? sqlite3_errcode(database_) : 0);
}

bool RCNConfigDBManager::logErrorWithSQL(const char* sql, sqlite3_stmt* statement, bool returnValue) {
  if (sql) RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000016", "Failed with SQL: %s.", sql);
  logDatabaseError();
  if (statement) sqlite3_finalize(statement);
  return returnValue;
}

bool RCNConfigDBManager::runWithTexts(const char* sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return false;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!bindText(statement, static_cast<int>(i + 1), texts[i])) return logErrorWithSQL(sql, statement, false);
  }
  return stepDone(statement, sql);
}

void RCNConfigDBManager::completeOnMain(const RCNDBCompletion& completion, bool success) {
  if (!completion) return;
  dispatch::Queue::main()->async([completion, success] { completion(success, Value()); });
}

// --- Writes -----------------------------------------------------------------

void RCNConfigDBManager::insertMetadataTableWithValues(Value values, RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, values = std::move(values), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    self->completeOnMain(completionHandler, self->insertMetadataTableWithValuesNow(values));
  });
}

bool RCNConfigDBManager::insertMetadataTableWithValuesNow(const Value& values) {
  static const char* sql =
      "INSERT INTO fetch_metadata (bundle_identifier, fetch_time, digest_per_ns, device_context, app_context, "
      "success_fetch_time, failure_fetch_time, last_fetch_status, last_fetch_error, last_apply_time, "
      "last_set_defaults_time) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return false;
  for (int i = 0; i < 11; ++i) {
    const std::string column = kMetadataColumns[i];
    const Value& value = values[column];
    bool bound;
    if (column == "bundle_identifier") {
      bound = value.isString() ? bindText(statement, i + 1, value.asString())
                               : sqlite3_bind_null(statement, i + 1) == SQLITE_OK;
    } else if (column == "fetch_time" || column == "last_apply_time" || column == "last_set_defaults_time") {
      bound = sqlite3_bind_double(statement, i + 1, doubleOf(value)) == SQLITE_OK;
    } else if (column == "last_fetch_status" || column == "last_fetch_error") {
      bound = sqlite3_bind_int(statement, i + 1, intOf(value)) == SQLITE_OK;
    } else {
      bound = value.isNull() ? sqlite3_bind_null(statement, i + 1) == SQLITE_OK
                             : bindBlob(statement, i + 1, dataOf(value));
    }
    if (!bound) return logErrorWithSQL(sql, statement, false);
  }
  return stepDone(statement, sql);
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
  if (values.size() != 4) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000013",
                        "Failed to insert config record. Wrong number of give parameters, current number is %ld, "
                        "correct number is 4.",
                        static_cast<long>(values.size()));
    return false;
  }
  const std::string sql =
      std::string("INSERT INTO ") + mainTable(source) + " (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)";
  sqlite3_stmt* statement = prepareSQL(sql.c_str());
  if (!statement) return false;
  if (!bindMainRow(statement, values)) return logErrorWithSQL(sql.c_str(), statement, false);
  return stepDone(statement, sql.c_str());
}

bool RCNConfigDBManager::bindMainRow(sqlite3_stmt* statement, const std::vector<Value>& values) {
  for (int i = 0; i < 3; ++i) {
    const Value& text = values[static_cast<size_t>(i)];
    if (!bindText(statement, i + 1, text.isString() ? text.asString() : std::string())) return false;
  }
  return bindBlob(statement, 4, dataOf(values[3]));
}

void RCNConfigDBManager::insertMainTableWithRows(std::vector<std::vector<Value>> rows, RCNDBSource fromSource) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, rows = std::move(rows), fromSource] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    // The statement is the single-row insert's, prepared once for the set.
    const std::string sql = std::string("INSERT INTO ") + mainTable(fromSource) +
                            " (bundle_identifier, namespace, key, value) values (?, ?, ?, ?)";
    sqlite3_stmt* statement = nullptr;
    for (const std::vector<Value>& values : rows) {
      if (values.size() != 4) {
        self->insertMainTableWithValuesNow(values, fromSource);  // logs the wrong length
        continue;
      }
      if (!statement && !(statement = self->prepareSQL(sql.c_str()))) return;
      if (!self->bindMainRow(statement, values) || sqlite3_step(statement) != SQLITE_DONE) {
        self->logErrorWithSQL(sql.c_str(), statement, false);
        statement = nullptr;
        continue;
      }
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
    if (statement) sqlite3_finalize(statement);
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
  if (values.size() != 2) return false;
  static const char* sql = "INSERT OR REPLACE INTO internal_metadata (key, value) values (?, ?)";
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return false;
  if (!bindText(statement, 1, values[0].isString() ? values[0].asString() : std::string()) ||
      !bindBlob(statement, 2, dataOf(values[1]))) {
    return logErrorWithSQL(sql, statement, false);
  }
  return stepDone(statement, sql);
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
  if (key == RCNExperimentTableKeyMetadata) {
    static const char* sql =
        "INSERT OR REPLACE INTO experiment (_id, key, value) values ((SELECT _id from experiment WHERE key = ?), ?, "
        "?)";
    sqlite3_stmt* statement = prepareSQL(sql);
    if (!statement) return false;
    if (!bindText(statement, 1, key) || !bindText(statement, 2, key) || !bindBlob(statement, 3, value)) {
      return logErrorWithSQL(sql, statement, false);
    }
    return stepDone(statement, sql);
  }
  static const char* sql = "INSERT INTO experiment (key, value) values (?, ?)";
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return false;
  if (!bindText(statement, 1, key) || !bindBlob(statement, 2, value)) return logErrorWithSQL(sql, statement, false);
  return stepDone(statement, sql);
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
      return false;
  }
  // Too few values would bind nothing to a parameter: refuse instead.
  if (values.size() < needed) return false;
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return false;
  for (size_t i = 0; i < needed; ++i) {
    const int index = static_cast<int>(i + 1);
    const bool bound = option == RCNUpdateOptionFetchStatus
                           ? sqlite3_bind_int(statement, index, intOf(values[i])) == SQLITE_OK
                           : sqlite3_bind_double(statement, index, doubleOf(values[i])) == SQLITE_OK;
    if (!bound) return logErrorWithSQL(sql, statement, false);
  }
  return stepDone(statement, sql);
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
    self->runWithTexts(sql.c_str(), {bundleIdentifier, namespaceName});
  });
}

void RCNConfigDBManager::deleteRecordWithBundleIdentifier(std::string bundleIdentifier, bool isInternalDB) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, bundleIdentifier = std::move(bundleIdentifier), isInternalDB] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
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
    const std::string sql = std::string("DELETE FROM ") + mainTable(source);
    self->runWithTexts(sql.c_str(), {});
  });
}

void RCNConfigDBManager::deleteExperimentTableForKey(std::string key) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, key = std::move(key)] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    self->runWithTexts("DELETE FROM experiment WHERE key = ?", {key});
  });
}

void RCNConfigDBManager::beginTransaction() {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (self && self->transactionDepth_++ == 0) self->executeQuery("BEGIN IMMEDIATE");
  });
}

void RCNConfigDBManager::commitTransaction() {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (self && self->transactionDepth_ > 0 && --self->transactionDepth_ == 0) self->executeQuery("COMMIT");
  });
}

// --- Loads ------------------------------------------------------------------

RCNConfigMap RCNConfigDBManager::loadMainTableWithBundleIdentifierNow(const std::string& bundleIdentifier,
                                                                       RCNDBSource source) {
  RCNConfigMap map;
  const std::string sql =
      std::string("SELECT bundle_identifier, namespace, key, value FROM ") + mainTable(source) +
      " WHERE bundle_identifier = ?";
  sqlite3_stmt* statement = prepareSQL(sql.c_str());
  if (!statement) return map;
  if (!bindText(statement, 1, bundleIdentifier)) {
    logErrorWithSQL(sql.c_str(), statement, false);
    return map;
  }
  const RUDConfigValueSource valueSource =
      source == RCNDBSourceDefault ? RUDRemoteConfigSourceDefault : RUDRemoteConfigSourceRemote;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    map[columnText(statement, 1)][columnText(statement, 2)] = RUDRemoteConfigValue(columnBlob(statement, 3), valueSource);
  }
  sqlite3_finalize(statement);
  return map;
}

void RCNConfigDBManager::loadMainWithBundleIdentifier(std::string bundleIdentifier,
                                                      RCNDBLoadCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, bundleIdentifier = std::move(bundleIdentifier), completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    auto fetched = self->loadMainTableWithBundleIdentifierNow(bundleIdentifier, RCNDBSourceFetched);
    auto active = self->loadMainTableWithBundleIdentifierNow(bundleIdentifier, RCNDBSourceActive);
    auto defaults = self->loadMainTableWithBundleIdentifierNow(bundleIdentifier, RCNDBSourceDefault);
    if (!completionHandler) return;
    dispatch::Queue::global()->async([completionHandler, fetched = std::move(fetched), active = std::move(active),
                                      defaults = std::move(defaults)]() mutable {
      completionHandler(true, std::move(fetched), std::move(active), std::move(defaults));
    });
  });
}

std::optional<Value::Data> RCNConfigDBManager::loadPersonalizationTableFromKeyNow(int key) {
  static const char* sql = "SELECT value FROM personalization WHERE key = ?";
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return std::nullopt;
  if (sqlite3_bind_int(statement, 1, key) != SQLITE_OK) {
    logErrorWithSQL(sql, statement, false);
    return std::nullopt;
  }
  std::vector<Value::Data> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(columnBlob(statement, 0));
  sqlite3_finalize(statement);
  if (rows.size() != 1) return std::nullopt;
  return rows.front();
}

void RCNConfigDBManager::loadPersonalizationWithCompletionHandler(RCNDBPersonalizationCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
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
  std::vector<Value::Data> rows;
  static const char* sql = "SELECT value FROM experiment WHERE key = ?";
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return rows;
  if (!bindText(statement, 1, key)) {
    logErrorWithSQL(sql, statement, false);
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(columnBlob(statement, 0));
  sqlite3_finalize(statement);
  return rows;
}

void RCNConfigDBManager::loadExperimentWithCompletionHandler(RCNDBCompletion completionHandler) {
  std::weak_ptr<RCNConfigDBManager> weakSelf = weak_from_this();
  databaseOperationQueue_->async([weakSelf, completionHandler] {
    std::shared_ptr<RCNConfigDBManager> self = weakSelf.lock();
    if (!self) return;
    Value payloads = Value::array();
    for (Value::Data& data : self->loadExperimentTableFromKeyNow(RCNExperimentTableKeyPayload)) {
      payloads.append(Value(std::move(data)));
    }
    Value metadata = Value::dictionary();
    std::vector<Value::Data> rows = self->loadExperimentTableFromKeyNow(RCNExperimentTableKeyMetadata);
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
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return Value::dictionary();
  if (!bindText(statement, 1, bundleIdentifier)) {
    logErrorWithSQL(sql, statement, false);
    return Value::dictionary();
  }
  Value result = Value::dictionary();
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const std::string stored = columnText(statement, 0);
    if (sqlite3_column_type(statement, 0) != SQLITE_NULL && stored != bundleIdentifier) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000014",
                          "Load Metadata from table error: Wrong package name %s, should be %s.", stored.c_str(),
                          bundleIdentifier.c_str());
      sqlite3_finalize(statement);
      return std::nullopt;
    }
    result.set("bundle_identifier", bundleIdentifier);
    result.set("fetch_time", sqlite3_column_double(statement, 1));
    result.set("last_fetch_status", static_cast<int64_t>(sqlite3_column_int(statement, 7)));
    result.set("last_fetch_error", static_cast<int64_t>(sqlite3_column_int(statement, 8)));
    result.set("last_apply_time", sqlite3_column_double(statement, 9));
    result.set("last_set_defaults_time", sqlite3_column_double(statement, 10));
    const std::pair<int, const char*> jsonColumns[] = {{2, "digest_per_ns"},
                                                       {3, "device_context"},
                                                       {4, "app_context"},
                                                       {5, "success_fetch_time"},
                                                       {6, "failure_fetch_time"}};
    for (const auto& [column, name] : jsonColumns) {
      std::optional<Value> parsed = foundation::Json::parse(columnBlob(statement, column));
      if (parsed) result.set(name, *parsed);
    }
  }
  sqlite3_finalize(statement);
  return result;
}

Value RCNConfigDBManager::loadMetadataWithBundleIdentifier(const std::string& bundleIdentifier) {
  std::optional<Value> result;
  databaseOperationQueue_->sync([&] { result = loadMetadataTableWithBundleIdentifierNow(bundleIdentifier); });
  return result ? *result : Value::dictionary();
}

std::optional<std::map<std::string, Value::Data>> RCNConfigDBManager::loadInternalMetadataTable() {
  std::optional<std::map<std::string, Value::Data>> result;
  databaseOperationQueue_->sync([&] {
    static const char* sql = "SELECT key, value FROM internal_metadata";
    sqlite3_stmt* statement = prepareSQL(sql);
    if (!statement) return;
    result.emplace();
    while (sqlite3_step(statement) == SQLITE_ROW) (*result)[columnText(statement, 0)] = columnBlob(statement, 1);
    sqlite3_finalize(statement);
  });
  return result;
}

bool RCNConfigDBManager::insertOrUpdatePersonalizationConfig(const Value& dataValue, RCNDBSource fromSource) {
  std::optional<std::string> json = foundation::Json::serialize(dataValue, {.prettyPrinted = true});
  Value::Data data;
  if (!json) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000075", "Invalid Personalization payload to be serialized.");
  } else {
    data.assign(json->begin(), json->end());
  }
  static const char* sql =
      "INSERT OR REPLACE INTO personalization (_id, key, value) values ((SELECT _id from personalization WHERE key = "
      "?), ?, ?)";
  sqlite3_stmt* statement = prepareSQL(sql);
  if (!statement) return false;
  if (sqlite3_bind_int(statement, 1, fromSource) != SQLITE_OK ||
      sqlite3_bind_int(statement, 2, fromSource) != SQLITE_OK || !bindBlob(statement, 3, data)) {
    return logErrorWithSQL(sql, statement, false);
  }
  return stepDone(statement, sql);
}

void RCNConfigDBManager::waitUntilIdle() { databaseOperationQueue_->sync([] {}); }

}  // namespace tessera
