/*
 * Runs one SQLite connection for a database file and offers record-level reads and writes over it.
 * Opening repairs the place, opens, checks integrity and probes for write access, and only a
 * corrupt file leads to a second try with a new one. Statements come fresh from prepareSQL or
 * through statementForQuery, which keeps reusable ones in a cache keyed by their SQL text;
 * cleanUpStatement makes those ready for the next use. SQLite failures reach the caller through
 * setDatabaseError, which reads the live connection or else lastFailure_. performTransaction uses
 * a real transaction, or a savepoint while a group is running.
 */
#include "measurement/store/APMSqliteStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMError.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "platform/foundation/FileManager.h"
#include "support/sqlite/DatabasePlace.h"

namespace tessera {

using foundation::Error;
using sqlite::Result;
using sqlite::Statement;

namespace {

// Raises only the text, so word has to be passed in capitals: with "WHERE", both "where" and
// "Where" are found.
bool containsIgnoringCase(const std::string& text, const std::string& word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

// Looks at the first six characters only: a query with a leading space or one starting with WITH
// is refused.
bool startsWithSelect(const std::string& query) {
  static const std::string kSelect = "SELECT";
  if (query.size() < kSelect.size()) return false;
  for (size_t i = 0; i < kSelect.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(query[i])) != kSelect[i]) return false;
  }
  return true;
}

// The kinds bindValues can bind. Record writers test every value with it first, so a wrong kind
// stops them before any SQL is prepared.
bool isStoreValue(const foundation::Value& value) {
  return value.isString() || value.isNumber() || value.isData() || value.isNull();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What a damaged database file still shows of its rows, read on a
// connection of its own: "name: rows" for each table, "name: unreadable"
// for a table whose rows cannot be counted, or "unreadable" when not even
// the list of tables can be read.
std::string describeDamagedFile(const std::string& path) {
  // Opened read-only and without creating, so that looking neither alters the damaged file nor
  // makes an empty one.
  std::unique_ptr<sqlite::Database> database =
      sqlite::Database::open(path, {.create = false, .readOnly = true}, nullptr);
  if (!database) return "unreadable";
  std::vector<std::string> tables;
  {
    Statement list = database->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    if (!list) return "unreadable";
    Result result = list.step();
    for (; result == Result::kRow; result = list.step()) tables.push_back(list.columnText(0));
    // A list that breaks off midway is discarded whole rather than passed off as complete.
    if (result != Result::kDone) return "unreadable";
  }
  std::string description;
  for (const std::string& table : tables) {
    std::string rows = "unreadable";
    // The quotes let table names with spaces or SQL keywords through. A count that fails marks
    // only its own table, as in "a: 120, b: unreadable".
    Statement count = database->prepare("SELECT count(*) FROM \"" + table + "\"");
    if (count && count.step() == Result::kRow) rows = std::to_string(count.columnInt64(0));
    description += (description.empty() ? "" : ", ") + table + ": " + rows;
  }
  return description.empty() ? "no tables" : description;
}

}  // namespace

const char* const APMSqliteStore::kDamagedFileReplaced =
    "Database file is damaged and is replaced. Path, lost contents, what became of it";

std::string APMSqliteStore::fileLeftWholeMessage(const std::string& consequence, const std::string& context) {
  return "Database file is not damaged and is left as it is; " + consequence + " (" + context + "). Path, reason";
}

APMSqliteStore::APMSqliteStore(std::string path) : databasePath_(std::move(path)) {}

APMSqliteStore::~APMSqliteStore() { closeDatabase(); }

// Makes at most two attempts, the second only after a corrupt file was cleared from the path. On
// nullptr, leftWholeBecause is filled only when the failure was not corruption and
// lastFailureLeavesTheFile agrees.
std::unique_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(const std::string& path, Error* error,
                                                                     std::string* leftWholeBecause) {
  if (!APMCheckTrue(!path.empty(), error, kAPMErrorBadArgument, "Received empty database path on init")) return nullptr;
  std::unique_ptr<APMSqliteStore> store(new APMSqliteStore(path));
  if (store->openAndValidateDatabase(error)) return store;
  // Only a damaged file, or one that is not a database, is replaced: a
  // locked database keeps its place. The damaged one is kept beside it, with
  // its journal, for whoever can still recover it: say where, and what it
  // showed of its rows.
  if (!store->openFoundCorruptFile_) {
    if (leftWholeBecause && store->lastFailureLeavesTheFile()) *leftWholeBecause = store->lastFailureMessage();
    return nullptr;
  }
  // If the path cannot be cleared, a second open would meet the same file, so it ends here with
  // the first attempt's error.
  if (!store->closeAndMoveDatabaseAside(34022, kDamagedFileReplaced)) return nullptr;
  if (store->openAndValidateDatabase(error)) return store;
  return nullptr;
}

// The order matters: the place is cleared first, an existing file loses its immutable flag or a
// missing folder is made, and only then is the file opened, checked and tested for writing. Each
// failure after the open leaves database_ empty, with lastFailure_ keeping whatever cause SQLite
// gave.
bool APMSqliteStore::openAndValidateDatabase(Error* error) {
  openFoundCorruptFile_ = false;
  lastFailure_.reset();
  // What holds no database (a link, a FIFO, a folder, a file in the folder's
  // place) would keep the store shut for this launch and every later one.
  for (const sqlite::PlaceRepair& repair : sqlite::repairDatabasePlace(databasePath_)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34023,
                             "Database place holds no database and is cleared. Path, found, what follows",
                             repair.path, repair.foundWhere(), repair.outcome);
  }
  auto files = foundation::FileManager::defaultManager();
  if (files->fileExists(databasePath_)) {
    if (!files->attributesOfItem(databasePath_, error)) return false;
    std::optional<bool> immutable = files->isImmutable(databasePath_, error);
    if (!immutable) return false;
    // SQLite cannot write to a file with the immutable flag, so a flag that cannot be lifted ends
    // the open.
    if (*immutable && !files->setImmutable(databasePath_, false, error)) return false;
  } else if (!files->createDirectory(foundation::deletingLastPathComponent(databasePath_), true, error)) {
    return false;
  }
  // Whether this launch made the file is the open's own answer: a file
  // another process made after the look above is not ours to remove.
  database_ = sqlite::Database::open(
      databasePath_, {.create = true, .serialized = true},
      [this](const sqlite::Failure& failure) { lastFailure_ = failure; }, &madeTheFile_);
  if (!database_) {
    openFoundCorruptFile_ = lastFailure_ && lastFailure_->result == Result::kCorrupt;
    setDatabaseError(error, "initialize sqlite handle");
    return false;
  }
  if (!validateDatabaseWithError(error)) {
    // Why the check failed outlives the connection: the owner tells a
    // whole file from a damaged one by it.
    const std::optional<sqlite::Failure> failure = lastFailure_;
    closeDatabase();
    lastFailure_ = failure;
    return false;
  }
  // A file that only reads (a read-only file system, a header that refuses
  // writers) opens and passes the check, and then every event's write would
  // fail on its own: it is refused here, once, as a whole file that cannot
  // be used in this launch.
  if (std::optional<sqlite::Failure> refusal = database_->writeRefusal()) {
    // Close first: closing would wipe the refusal from lastFailure_, and with the connection still
    // live setDatabaseError would read its last code instead of the refusal.
    closeDatabase();
    lastFailure_ = std::move(refusal);
    setDatabaseError(error, "open for writing");
    return false;
  }
  // A file that stays in backups is still usable, so this failure is logged and the open succeeds.
  Error backupError;
  if (!APMExcludeFromBackup(databasePath_, &backupError)) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 34017, "Failed to exclude database file from backup",
                             backupError);
  }
  return true;
}

// Passes only when the check's first row is the single column "ok"; a damaged database returns a
// description of a fault there instead. The connection stays open on failure, and the caller
// closes it.
bool APMSqliteStore::validateDatabaseWithError(Error* error) {
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition,
                    "Validate database failed. Database not open."))
    return false;
  // An older failure left here could make a busy check look like corruption below.
  lastFailure_.reset();
  Statement check = database_->prepare("PRAGMA integrity_check");
  bool valid = false;
  bool stepped = false;
  if (check) {
    const Result result = check.step();
    stepped = result == Result::kRow;
    valid = stepped && check.columnCount() == 1 && check.columnText(0) == "ok";
  }
  if (valid) return true;
  // A check that ran and found faults, or SQLite calling the file corrupt or
  // not a database, marks a file to recreate; busy or I/O failures do not.
  openFoundCorruptFile_ = stepped || (lastFailure_ && lastFailure_->result == Result::kCorrupt);
  setDatabaseError(error, "validate database");
  return false;
}

void APMSqliteStore::finalizeAndClearStatements() { statementCache_.clear(); }

// Tears down in dependency order: transaction, cached statements, connection. SQLite does not
// fully close a connection that still has unfinalised statements. Calling it again, or before any
// open, does nothing.
void APMSqliteStore::closeDatabase() {
  if (!database_) return;
  transaction_.reset();  // an open transaction is rolled back
  finalizeAndClearStatements();
  lastFailure_.reset();
  database_.reset();
  if (lastFailure_ && lastFailure_->operation == sqlite::Operation::kClose) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34018, "Failed to close database. Got error code",
                             lastFailure_->code);
  }
}

bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  return deleteDatabaseAtPath(databasePath_);
}

// Logs every repair even when the deletion then succeeds; error is set only when it fails.
bool APMSqliteStore::deleteDatabaseAtPath(const std::string& path, Error* error) {
  auto files = foundation::FileManager::defaultManager();
  const std::optional<foundation::FileAttributes> info = files->attributesOfItem(path);  // not followed
  // An immutable file cannot be removed, so the flag is lifted first; anything but a regular file,
  // a link for one, is left alone here.
  if (info && info->isRegularFile) files->setImmutable(path, false);
  const sqlite::DatabaseDeletion deletion = sqlite::deleteDatabase(path);
  for (const sqlite::PlaceRepair& repair : deletion.repairs) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34023,
                             "Database place holds no database and is cleared. Path, found, what follows",
                             repair.path, repair.foundWhere(), repair.outcome);
  }
  if (deletion.deleted) return true;
  APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34019, "Failed to delete database. Error", deletion.error);
  foundation::setError(error, deletion.error);
  return false;
}

// True means the path is free for a new database, whether the old file was deleted or moved.
bool APMSqliteStore::closeAndMoveDatabaseAside(int code, const std::string& message) {
  // Made by this open, it holds nothing of anyone's: a copy of it would only
  // add one at every launch that meets the same fault (a full disk).
  if (madeTheFile_) return closeAndDeleteDatabase();
  closeDatabase();
  // Read after the connection is closed and before the move, while the path still names the
  // damaged file.
  const std::string contents = describeDamagedFile(databasePath_);
  const sqlite::DamagedDatabase aside = sqlite::setDamagedDatabaseAside(databasePath_);
  if (!aside.isClear()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34019,
                             "Failed to move the database file aside. Path, what became of it", databasePath_,
                             aside.outcome());
    return false;
  }
  APMProcessMonitor()->log(APMLogLevel::ErrorSampled, code, message, databasePath_, contents, aside.outcome());
  return true;
}

// Joins label, code, "A" or "NA" for a writable file or not, and free space. For "insert", code
// 13, a writable file and 5000 MiB free it gives "insert,13,A,3"; an unknown free space leaves the
// last field empty.
std::string APMSqliteStore::monitorContext(const std::string& label, int code) const {
  auto files = foundation::FileManager::defaultManager();
  std::string context = (label.empty() ? std::string("Unknown operation") : label) + "," + std::to_string(code) + ",";
  context += files->isWritableFile(databasePath_) ? "A" : "NA";
  context += ",";
  std::optional<uint64_t> free = files->freeSpaceOfFileSystem(foundation::deletingLastPathComponent(databasePath_));
  if (free) {
    const uint64_t mebibytes = *free / 1048576;
    // Reduced to a power of ten: 1 to 9 MiB gives 0 and 512 gives 2. Below 1 MiB the count is 0,
    // whose logarithm is minus infinity, so -1 stands for it.
    context += mebibytes < 1 ? std::string("-1")
                             : std::to_string(static_cast<int64_t>(std::floor(std::log10(static_cast<double>(mebibytes)))));
  }
  return context;
}

// Call it before the statement at fault is reset or finalised and before another runs, because
// SQLite keeps only the latest code. A null error makes it do nothing.
void APMSqliteStore::setDatabaseError(Error* error, const std::string& label) const {
  if (!error) return;
  int code = 0;
  std::string message;
  if (database_) {
    code = database_->lastErrorCode();
    message = database_->lastErrorMessage();
  } else if (lastFailure_) {
    // The connection is gone; the failure the layer handed over still says why.
    code = lastFailure_->code;
    message = lastFailure_->message;
  }
  std::string description;
  if (database_ || lastFailure_) {
    description = "Database operation \"" + label + "\" failed with sqlite code " + std::to_string(code) +
                  " and error message \"" + message + "\"";
  }
  *error = apm_errorWithCode(kAPMErrorOperationFailed, description, monitorContext(label, code));
}

// Compiles anew each time and leaves the cache alone; the statement lives as long as the pointers
// to it.
APMSqliteStore::StatementPtr APMSqliteStore::prepareSQL(const std::string& sql, Error* error) {
  if (!APMCheckTrue(!sql.empty(), error, kAPMErrorBadArgument, "Received empty SQL string to prepare")) return nullptr;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Prepare SQL failed. Database not open."))
    return nullptr;
  auto statement = std::make_shared<Statement>(database_->preparePersistent(sql));
  if (!*statement) {
    setDatabaseError(error, "prepare statement");
    return nullptr;
  }
  // SQLite compiles only the first statement of a text, so the second of "DELETE FROM a; DELETE
  // FROM b" would be dropped unnoticed; such a text is refused.
  if (statement->hasTail()) {
    APMSetError(error, kAPMErrorBadArgument, "Query contained more than one SQL statement.");
    return nullptr;
  }
  return statement;
}

APMSqliteStore::StatementPtr APMSqliteStore::statementForQuery(const std::string& sql, Error* error) {
  return statementForQuery(sql, {}, error);
}

// Finds the statement by its exact SQL text, or prepares and perhaps caches it, then binds the
// values. A cached statement is shared: running the same text again before the first use is
// cleaned up would disturb it. Each use therefore ends in cleanUpStatement.
APMSqliteStore::StatementPtr APMSqliteStore::statementForQuery(const std::string& sql, const Values& values,
                                                               Error* error) {
  StatementPtr statement;
  if (auto cached = statementCache_.find(sql); cached != statementCache_.end()) {
    statement = cached->second;
  } else {
    if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition,
                      "Statement for query failed. Database not open."))
      return nullptr;
    bool cacheable;
    if (sql.find('?') != std::string::npos) {
      if (!APMCheckTrue(!values.empty(), error, kAPMErrorBadArgument, "Received empty parameters")) return nullptr;
      // "WHERE id=?" is the same text for every id, so one cached statement serves them all;
      // "WHERE id=7" would add a cache entry per id.
      cacheable = true;
    } else {
      // Values written into a WHERE clause make a statement of one use.
      cacheable = !containsIgnoringCase(sql, "WHERE");
    }
    statement = prepareSQL(sql, error);
    if (!statement) return nullptr;
    if (cacheable) statementCache_[sql] = statement;
  }
  if (!values.empty() && !bindValues(values, statement.get(), error)) return nullptr;
  return statement;
}

// A cached statement is reset, which ends its read, and loses its bindings; an uncached one needs
// nothing. The sql must be the text the statement was requested with, or the lookup misses and a
// cached statement stays mid-read.
void APMSqliteStore::cleanUpStatement(const StatementPtr& statement, const std::string& sql) {
  auto cached = statementCache_.find(sql);
  if (cached == statementCache_.end()) return;  // the caller's pointer is the last: finalised with it
  if (cached->second != statement)
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 34016, "Statement is not the same one in the cache");
  if (statement) {
    statement->reset();
    statement->clearBindings();
  }
}

// For one-off statements that return no rows: a row counts as failure, because only kDone passes.
bool APMSqliteStore::executeSQL(const std::string& sql, Error* error) {
  if (!APMCheckTrue(!sql.empty(), error, kAPMErrorBadArgument, "Received empty SQL string to execute")) return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Execute SQL failed. Database not open."))
    return false;
  StatementPtr statement = prepareSQL(sql, error);
  if (!statement) return false;
  return executeSQLStatement(std::move(statement), error);
}

// Takes over the caller's pointer, so a statement passed with std::move is finalised here, after
// its error was read.
bool APMSqliteStore::executeSQLStatement(StatementPtr statement, Error* error) {
  if (!APMCheckTrue(statement != nullptr, error, kAPMErrorBadArgument,
                    "Execute SQL statement failed. Statement is NULL."))
    return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition,
                    "Execute SQL statement failed. Database not open."))
    return false;
  const Result result = statement->step();
  if (result != Result::kDone) setDatabaseError(error, "execute statement");
  statement.reset();
  return result == Result::kDone;
}

// Values fill the placeholders in order, starting at 1 as SQLite counts them. A failure does not
// stop the loop: the rest is still bound, but the answer is false and error tells of the last
// failure.
bool APMSqliteStore::bindValues(const Values& values, Statement* statement, Error* error) {
  if (!APMCheckTrue(statement != nullptr, error, kAPMErrorBadArgument, "Failed to bind to NULL statement"))
    return false;
  statement->clearBindings();
  bool bound = true;
  int index = 1;
  for (const Value& value : values) {
    Result result = Result::kError;
    if (value.isData()) {
      const Value::Data& bytes = value.asData();
      // SQLite gets only a pointer, so the bytes must stay alive and unchanged until the statement
      // has been stepped.
      result = statement->bindBlobWithoutCopy(index, bytes.data(), bytes.size());
    } else if (value.isDouble()) {
      // Tested before the general number case, which binds integers, so that 1.5 goes in as 1.5.
      result = statement->bindDouble(index, value.asDouble());
    } else if (value.isNumber()) {
      result = statement->bindInt64(index, value.asInt64());
    } else if (value.isString()) {
      result = statement->bindText(index, value.asString());
    } else if (value.isNull()) {
      result = statement->bindNull(index);
    }
    if (result != Result::kOk) {
      setDatabaseError(error, "bind values");
      bound = false;
    }
    ++index;
  }
  return bound;
}

// Tells two kinds of nothing apart: SQL NULL gives a null Value, while nullopt means that no value
// could be read.
std::optional<foundation::Value> APMSqliteStore::valueAtColumn(int column, Statement* statement) {
  if (!statement || !*statement) return std::nullopt;
  switch (statement->columnType(column)) {
    case Statement::ColumnType::kInteger:
      return Value(statement->columnInt64(column));
    case Statement::ColumnType::kFloat:
      return Value(statement->columnDouble(column));
    case Statement::ColumnType::kText:
      return Value(statement->columnText(column));
    case Statement::ColumnType::kBlob: {
      Value::Data bytes = statement->columnBlob(column);
      if (bytes.empty()) return std::nullopt;  // SQLite gives no pointer for an empty blob
      return Value(std::move(bytes));
    }
    case Statement::ColumnType::kNull:
      return Value();
  }
  return std::nullopt;
}

// For a record of a and b it runs "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);". Values are
// bound, but table and column names enter the SQL as they stand. REPLACE deletes a conflicting row
// first, so columns missing from the record fall back to their defaults instead of keeping old
// values.
bool APMSqliteStore::upsertRecord(const Record& record, const std::string& table, Error* error) {
  if (!APMCheckTrue(!record.empty(), error, kAPMErrorBadArgument, "Received empty record for upsert")) return false;
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for upsert")) return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Upsert record failed. Database not open."))
    return false;
  std::string columns;
  std::string placeholders;
  Values values;
  for (const auto& [name, value] : record) {
    if (!isStoreValue(value)) {
      APMProcessMonitor()->log(APMLogLevel::WarningSampled, 34020, "Record has value of unexpected type");
      // Callers rely on an error for every failure.
      APMSetError(error, kAPMErrorBadArgument, "Record has value of unexpected type");
      return false;
    }
    columns += name + ", ";
    placeholders += "?, ";
    values.push_back(value);
  }
  // Cuts the last separator, turning "a, b, " into "a, b"; the check for an empty record keeps the
  // size from going below zero.
  columns.resize(columns.size() - 2);
  placeholders.resize(placeholders.size() - 2);
  const std::string sql = "INSERT OR REPLACE INTO " + table + " (" + columns + ") VALUES (" + placeholders + ");";
  StatementPtr statement = prepareSQL(sql, error);
  if (!statement) return false;
  if (!bindValues(values, statement.get(), error)) {
    cleanUpStatement(statement, sql);
    return false;
  }
  return executeSQLStatement(std::move(statement), error);
}

// Builds "UPDATE t SET a=?,b=? WHERE id=?", with columnValue bound last to match. Columns not in
// the record keep their values, and an update that matches no row is still a success.
bool APMSqliteStore::updateRecord(const Record& record, const std::string& table, const std::string& columnName,
                                  const std::optional<Value>& columnValue, Error* error) {
  if (!APMCheckTrue(!record.empty(), error, kAPMErrorBadArgument, "Empty record for update")) return false;
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Empty table name for update")) return false;
  if (!APMCheckTrue(!columnName.empty(), error, kAPMErrorBadArgument, "Empty column name for update")) return false;
  if (!APMCheckTrue(columnValue.has_value(), error, kAPMErrorBadArgument, "Nil column value for update")) return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Update record failed. Database not open."))
    return false;
  std::string assignments;
  Values values;
  for (const auto& [name, value] : record) {
    if (!isStoreValue(value)) {
      APMProcessMonitor()->log(APMLogLevel::WarningSampled, 34021, "Record has value of unexpected type (update)");
      APMSetError(error, kAPMErrorBadArgument, "Failed to bind parameter of unexpected type to update statement");
      return false;
    }
    assignments += name + "=?,";
    values.push_back(value);
  }
  assignments.pop_back();
  values.push_back(*columnValue);
  StatementPtr statement = prepareSQL("UPDATE " + table + " SET " + assignments + " WHERE " + columnName + "=?", error);
  if (!statement || !bindValues(values, statement.get(), error)) return false;
  return executeSQLStatement(std::move(statement), error);
}

// Without a WHERE every row gets the value. The text depends only on table and column, so its
// cached statement is reused for each new value.
bool APMSqliteStore::updateAllRecordsInTable(const std::string& table, const std::string& columnName,
                                             const std::optional<Value>& columnValue, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Empty table name for update")) return false;
  if (!APMCheckTrue(!columnName.empty(), error, kAPMErrorBadArgument, "Empty column name for update")) return false;
  if (!APMCheckTrue(columnValue.has_value(), error, kAPMErrorBadArgument, "Nil column value for update")) return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Update record failed. Database not open."))
    return false;
  const std::string sql = "UPDATE " + table + " SET " + columnName + "=?";
  StatementPtr statement = statementForQuery(sql, {*columnValue}, error);
  if (!statement) return false;
  const bool done = statement->step() == Result::kDone;
  if (!done) setDatabaseError(error, "update all records value");
  cleanUpStatement(statement, sql);
  return done;
}

// SQLite does the addition itself, so no read of the old number comes first: a value of -3 gives
// "SET n = n + -3". A NULL in the column stays NULL. parameterValues fill only placeholders in
// condition, since the amount is written into the text.
bool APMSqliteStore::increaseColumn(const std::string& column, int64_t value, const std::string& table,
                                    const std::string& condition, const Values& parameterValues, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Empty table name for increase column")) return false;
  if (!APMCheckTrue(!column.empty(), error, kAPMErrorBadArgument, "Empty column name for increase column"))
    return false;
  if (!APMCheckTrue(!condition.empty(), error, kAPMErrorBadArgument, "Empty condition for increase column"))
    return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Increase column failed. Database not open."))
    return false;
  // The column's declared type comes from the table itself; its error is not passed on because the
  // next check reports a missing table and a missing column alike.
  auto types = columnInfoForTable(table, nullptr);
  auto type = types ? types->find(column) : std::map<std::string, std::string>::iterator();
  if (!APMCheckTrue(types && type != types->end(), error, kAPMErrorBadArgument, "Invalid column or table name"))
    return false;
  // Compares the declared type as a whole: "integer" passes, "INT" and "BIGINT" do not.
  if (!APMCheckTrue(upper(type->second) == "INTEGER", error, kAPMErrorBadArgument, "Column type is not integer."))
    return false;
  const std::string sql = "UPDATE " + table + " SET " + column + " = " + column + " + " + std::to_string(value) +
                          " WHERE " + condition;
  StatementPtr statement = statementForQuery(sql, parameterValues, error);
  if (!statement) return false;
  const bool done = statement->step() == Result::kDone;
  if (!done) setDatabaseError(error, "increase records value");
  cleanUpStatement(statement, sql);
  return done;
}

// True means the statement ran, not that a row was there. A null Value deletes nothing, as "=
// NULL" matches no row.
bool APMSqliteStore::deleteRecordFromTable(const std::string& table, const std::string& columnName,
                                           const std::optional<Value>& columnValue, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for delete record"))
    return false;
  if (!APMCheckTrue(!columnName.empty(), error, kAPMErrorBadArgument, "Received empty column for delete record"))
    return false;
  if (!APMCheckTrue(columnValue.has_value(), error, kAPMErrorBadArgument, "Received nil value for delete record"))
    return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Delete record failed. Database not open."))
    return false;
  const std::string sql = "DELETE FROM " + table + " WHERE " + columnName + "=?";
  StatementPtr statement = prepareSQL(sql, error);
  if (!statement || !bindValues({*columnValue}, statement.get(), error)) return false;
  const bool done = statement->step() == Result::kDone;
  if (!done) setDatabaseError(error, "delete record");
  cleanUpStatement(statement, sql);
  return done;
}

// Answers 0 when nothing matched and nullopt only for a failure, so callers can tell the two
// apart.
std::optional<int64_t> APMSqliteStore::deleteRecordsFromTable(const std::string& table, const std::string& condition,
                                                              const Values& parameterValues, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for delete record"))
    return std::nullopt;
  if (!APMCheckTrue(!condition.empty(), error, kAPMErrorBadArgument, "Received empty condition for delete record"))
    return std::nullopt;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition,
                    "Delete records with condition failed. Database not open."))
    return std::nullopt;
  const std::string sql = "DELETE FROM " + table + " WHERE " + condition;
  StatementPtr statement = statementForQuery(sql, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<int64_t> deleted;
  if (statement->step() == Result::kDone) {
    deleted = database_->changes();
  } else {
    setDatabaseError(error, "delete records with condition");
  }
  cleanUpStatement(statement, sql);
  return deleted;
}

bool APMSqliteStore::deleteAllRecordsFromTable(const std::string& table, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for delete all records"))
    return false;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition,
                    "Delete all records failed. Database not open."))
    return false;
  const std::string sql = "DELETE FROM " + table;
  StatementPtr statement = statementForQuery(sql, error);
  if (!statement) return false;
  const bool done = statement->step() == Result::kDone;
  if (!done) setDatabaseError(error, "delete all records");
  cleanUpStatement(statement, sql);
  return done;
}

// Streams rows without building records. The row passed to reader is the live statement, valid
// only during the call, and reader must not run the same query, which would use the same cached
// statement.
bool APMSqliteStore::forEachRowOfQuery(const std::string& query, const Values& parameterValues, Error* error,
                                       const std::function<bool(const sqlite::Statement& row)>& reader) {
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Query records failed. Database not open."))
    return false;
  if (!APMCheckTrue(startsWithSelect(query), error, kAPMErrorBadArgument, "Received invalid select query"))
    return false;
  StatementPtr statement = statementForQuery(query, parameterValues, error);
  if (!statement) return false;
  Result stepped;
  while ((stepped = statement->step()) == Result::kRow) {
    if (!reader(*statement)) break;
  }
  // kRow here means that reader ended the loop early, which is a success; the clean-up then ends
  // the unfinished read.
  const bool ok = stepped == Result::kRow || stepped == Result::kDone;
  if (!ok) setDatabaseError(error, "query records");
  cleanUpStatement(statement, query);
  return ok;
}

// Collects rows as records keyed by column name; of two columns with the same name the later one
// stays. An empty list means that nothing was kept, nullopt that the read failed, and rows read
// before a failure are discarded.
std::optional<std::vector<APMSqliteStore::Record>> APMSqliteStore::recordsForQuery(const std::string& query,
                                                                                   const Values& parameterValues,
                                                                                   Error* error,
                                                                                   const RowFilter& filter) {
  if (!APMCheckTrue(!query.empty(), error, kAPMErrorBadArgument, "Received empty query for records for query"))
    return std::nullopt;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Query records failed. Database not open."))
    return std::nullopt;
  if (!APMCheckTrue(startsWithSelect(query), error, kAPMErrorBadArgument, "Received invalid select query"))
    return std::nullopt;
  StatementPtr statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::vector<Record> rows;
  int64_t read = 0;
  Result stepped;
  while ((stepped = statement->step()) == Result::kRow) {
    ++read;
    Record row;
    const int count = statement->columnCount();
    for (int column = 0; column < count; ++column) {
      std::optional<std::string> name = statement->columnName(column);
      if (!name) {
        APMProcessMonitor()->log(APMLogLevel::WarningSampled, 34003, "Failed to get column name");
        continue;
      }
      std::optional<Value> value = valueAtColumn(column, statement.get());
      // Only the column is left out, not the row, so a user of the record may find the key
      // missing. SQL NULL does not come here: it is stored as a null Value.
      if (!value) {
        APMProcessMonitor()->log(APMLogLevel::WarningSampled, 34004, "Value is nil for column", *name);
        continue;
      }
      row[*name] = std::move(*value);
    }
    // The filter gets the number of rows kept so far and the new row. A refusal ends the reading
    // and does not merely skip the row.
    if (filter && !filter(static_cast<int64_t>(rows.size()), row)) break;
    rows.push_back(std::move(row));
  }
  // A step that fails (a busy or damaged file, a table gone under a cached
  // statement) is a failed read, not the end of the rows.
  if (stepped != Result::kRow && stepped != Result::kDone) {
    setDatabaseError(error, "query records");
    cleanUpStatement(statement, query);
    return std::nullopt;
  }
  // Since a refusal ends the loop, this means that the filter turned down the very first row.
  if (read > 0 && rows.empty())
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 34005,
                             "Database contains records that were all filtered out");
  cleanUpStatement(statement, query);
  return rows;
}

// Takes the first column of the first row. NULL, as from max() over no rows, gives nullopt without
// an error; text or a blob, and a query without a row, give nullopt with one.
std::optional<foundation::Value> APMSqliteStore::numberForQuery(const std::string& query, const Values& parameterValues,
                                                                Error* error) {
  if (!APMCheckTrue(!query.empty(), error, kAPMErrorBadArgument, "Received empty query to get numeric result"))
    return std::nullopt;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition,
                    "Query numeric result failed. Database not open."))
    return std::nullopt;
  StatementPtr statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<Value> number;
  if (statement->step() == Result::kRow) {
    std::optional<Value> value = valueAtColumn(0, statement.get());
    if (value && value->isNumber()) {
      number = std::move(value);
    } else if (!value || !value->isNull()) {
      APMSetError(error, kAPMErrorBadArgument, "Found result that was not numeric");
    }
  } else {
    setDatabaseError(error, "query numeric result");
  }
  cleanUpStatement(statement, query);
  return number;
}

// Counts all rows unless both a column and a value are given. A null Value for a column counts 0,
// since "= NULL" is true for no row.
std::optional<int64_t> APMSqliteStore::rowCountForTable(const std::string& table, Error* error,
                                                        const std::string& columnName,
                                                        const std::optional<Value>& columnValue) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for row count"))
    return std::nullopt;
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Row count failed. Database not open."))
    return std::nullopt;
  std::string query = "SELECT count(1) FROM " + table;
  Values values;
  if (!columnName.empty() && columnValue) {
    query += " WHERE " + columnName + "=?";
    values.push_back(*columnValue);
  }
  std::optional<Value> count = numberForQuery(query, values, error);
  if (!count) return std::nullopt;
  return count->asInt64();
}

// Only one transaction can be open on the store; a second begin is refused rather than nested.
bool APMSqliteStore::beginTransaction(Error* error) {
  if (!APMCheckTrue(database_ != nullptr, error, kAPMErrorPrecondition, "Database not open")) return false;
  if (transaction_) {
    APMSetError(error, kAPMErrorOperationFailed, "Failed to begin transaction");
    return false;
  }
  // Exclusive mode takes the lock at the start, so a busy database fails here and not halfway
  // through the writes. transaction_ is set only once that has worked.
  auto transaction = std::make_unique<sqlite::Transaction>(*database_, sqlite::TransactionMode::kExclusive);
  if (transaction->status() != Result::kOk) {
    APMSetError(error, kAPMErrorOperationFailed, "Failed to begin transaction");
    return false;
  }
  transaction_ = std::move(transaction);
  return true;
}

bool APMSqliteStore::endTransaction(Error* error) {
  if (!transaction_) {
    APMSetError(error, kAPMErrorOperationFailed, "Failed to end transaction");
    return false;
  }
  // A commit that fails is rolled back by the transaction: left open, every
  // later BEGIN would fail and nothing would be stored again.
  Result committed = transaction_->commit();
  transaction_.reset();
  if (committed != Result::kOk) {
    APMSetError(error, kAPMErrorOperationFailed, "Failed to end transaction");
    return false;
  }
  return true;
}

bool APMSqliteStore::rollbackTransaction() {
  if (!transaction_) return false;
  Result rolledBack = transaction_->rollback();
  transaction_.reset();
  return rolledBack == Result::kOk;
}

// Commits when block answers true, rolls back when it answers false, and on an exception rolls
// back and lets the same exception go on to the caller.
bool APMSqliteStore::performTransaction(const std::function<bool()>& block, Error* error) {
  if (!APMCheckTrue(static_cast<bool>(block), error, kAPMErrorBadArgument, "Received nil transaction block"))
    return false;
  // The group's transaction is already open and beginTransaction would refuse a second one.
  if (grouping_) return performSavepoint(block, error);
  if (!beginTransaction(error)) return false;
  bool succeeded;
  try {
    succeeded = block();
  } catch (...) {
    if (!rollbackTransaction())
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34009, "Failed to rollback transaction after exception");
    throw;
  }
  if (!succeeded) {
    APMSetError(error, kAPMErrorOperationFailed, "Transaction failed");
    if (!rollbackTransaction())
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34011, "Failed to rollback transaction");
    return false;
  }
  return endTransaction(error);
}

// Runs only while grouping_ is set, which takes a begun transaction and so an open database; that
// is why database_ is not checked here.
bool APMSqliteStore::performSavepoint(const std::function<bool()>& block, Error* error) {
  // The name may repeat in nested calls: SQLite applies ROLLBACK TO and RELEASE to the most recent
  // savepoint of that name.
  if (database_->execute("SAVEPOINT apm_member") != Result::kOk) {
    APMSetError(error, kAPMErrorOperationFailed, "Failed to begin transaction");
    return false;
  }
  // Undone alone: the group's other members stay.
  auto undo = [this] {
    // ROLLBACK TO undoes the changes but leaves the savepoint standing; RELEASE is what removes
    // it.
    return database_->execute("ROLLBACK TO apm_member") == Result::kOk &&
           database_->execute("RELEASE apm_member") == Result::kOk;
  };
  bool succeeded;
  try {
    succeeded = block();
  } catch (...) {
    if (!undo())
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34009, "Failed to rollback transaction after exception");
    throw;
  }
  if (!succeeded) {
    APMSetError(error, kAPMErrorOperationFailed, "Transaction failed");
    if (!undo()) APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 34011, "Failed to rollback transaction");
    return false;
  }
  // Nothing is final yet: the changes last only if the group's own commit succeeds.
  if (database_->execute("RELEASE apm_member") != Result::kOk) {
    APMSetError(error, kAPMErrorOperationFailed, "Failed to end transaction");
    undo();
    return false;
  }
  return true;
}

// Each performTransaction call inside block becomes a savepoint in one shared transaction, so
// three members cost one commit. A member that fails loses only its own changes, while a failed
// final commit loses those of all members. Groups do not nest, as the inner beginTransaction is
// refused.
bool APMSqliteStore::performTransactionGroup(const std::function<void()>& block, Error* error) {
  if (!beginTransaction(error)) return false;
  grouping_ = true;
  try {
    block();
  } catch (...) {
    // Reset on both ways out; left set, a later performTransaction would open a savepoint with no
    // group transaction around it.
    grouping_ = false;
    rollbackTransaction();
    throw;
  }
  grouping_ = false;
  return endTransaction(error);
}

}  // namespace tessera
