// APMSqliteStore: the measurement engine's wrapper of one SQLite database
// file, under the measurement database and the experiment database. It opens
// and checks the file (deleting and recreating it once when SQLite finds it
// corrupt or not a database), prepares and caches statements, binds and
// reads values, runs exclusive transactions, offers record operations
// (upsert, update, increase, delete, rows, one number, row counts) and keeps
// each table in the shape its owner declares (the schema operations).
//
// Values exchanged with the store are foundation::Values of four kinds:
// strings (TEXT), numbers (booleans and integers as INTEGER, doubles as
// REAL), data (BLOB) and null (NULL). A record or a row is a dictionary
// column name -> such a value. Every failure answers false, nullptr or
// nullopt and, when the caller passed an error, stores an engine error: code
// 1 a bad argument, 2 a missing precondition ("database not open"), 3 a
// failed SQLite call or transaction step.
//
// Thread safety: none of its own. Each owner uses its store from one serial
// queue; the connection is opened serialized, so a stray call from another
// thread cannot corrupt SQLite, but the statement cache is not guarded.
// Transactions are exclusive and never nested.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "support/sqlite/Database.h"

namespace tessera {

class APMSqliteStore {
 public:
  using Value = foundation::Value;
  using Values = std::vector<Value>;
  using Record = Value::Dictionary;
  using StatementPtr = std::shared_ptr<sqlite::Statement>;
  // An ordered (column name, SQL definition) pair; the name "PRIMARY KEY"
  // makes it a table constraint whose definition is the column list.
  using ColumnPair = std::pair<std::string, std::string>;
  using ColumnPairs = std::vector<ColumnPair>;
  // (row index among the accepted rows, row) -> keep the row and go on.
  using RowFilter = std::function<bool(int64_t index, const Record& row)>;

  // Opens (making it when missing) and checks the database at path. A file
  // that SQLite reports corrupt or not a database, or that fails the
  // integrity check, is moved aside whole with its journal
  // (sqlite::setDamagedDatabaseAside: "<path>.moved-aside-<n>") and made
  // afresh once; error line 34022 names the file, the rows each table still
  // counted and where the copy went (34019 when it could not be moved: the
  // file stays and the answer is nullptr). Any other failure (locked by
  // another process, a full disk) keeps the file and answers nullptr; when
  // it says nothing against the file (lastFailureLeavesTheFile), SQLite's
  // reason ("database is locked") goes to *leftWholeBecause. An empty path
  // fails with code 1.
  static std::unique_ptr<APMSqliteStore> initWithDatabasePath(const std::string& path, foundation::Error* error,
                                                              std::string* leftWholeBecause = nullptr);
  // Closes the database.
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  // Lifecycle. openAndValidateDatabase first clears the file's place of what
  // holds no database (sqlite::repairDatabasePlace: a link, a FIFO, a folder,
  // a file where the folder belongs), each with error line 34023 naming it,
  // what it was and what became of it; then it clears an immutable flag on
  // the file (or makes its folder), opens it read-write and serialized, excludes it
  // from backup (only logged on failure) and runs the integrity check. A
  // file the connection can only read fails the open, kept as it is
  // (lastFailureLeavesTheFile: "attempt to write a readonly database").
  bool openAndValidateDatabase(foundation::Error* error);
  // "PRAGMA integrity_check" answers one row "ok".
  bool validateDatabaseWithError(foundation::Error* error);
  // Whether the last open or validation found the file damaged or not a
  // database (the only reason an owner may replace it).
  bool foundCorruptFile() const { return openFoundCorruptFile_; }
  // After a failure of the open file's upkeep: whether the integrity check,
  // run again, finds the file damaged or not a database. A busy or locked
  // file, a full disk, a read-only file or an I/O failure is not.
  bool checksDamaged() { return !validateDatabaseWithError(nullptr) && foundCorruptFile(); }
  // Whether the last failure says nothing against the file (busy, locked,
  // full, read-only, I/O: sqlite::leavesTheFileWhole).
  bool lastFailureLeavesTheFile() const { return lastFailure_ && sqlite::leavesTheFileWhole(*lastFailure_); }
  // SQLite's description of the last failure ("database is locked"); empty
  // when there was none.
  std::string lastFailureMessage() const { return lastFailure_ ? lastFailure_->message : std::string(); }
  // The line of an owner whose file is whole but cannot be used at the
  // moment (another process holds it, it only reads, the disk is full or
  // failing): the file stays as it is, and `consequence` says what the owner
  // does without it ("experiments run without it in this launch"). Its
  // items are the path and the reason.
  static std::string fileLeftWholeMessage(const std::string& consequence, const std::string& context);
  // Finalises every cached statement and closes; nothing when closed.
  void closeDatabase();
  // Closes and deletes the database (deleteDatabaseAtPath); a missing file
  // counts as deleted. Only for a wipe the user asked for, or a file the
  // last open made itself: a file the store cannot use is moved aside.
  bool closeAndDeleteDatabase();
  // Deletes the store's database at path with its journal, write-ahead log
  // and shared-memory index (sqlite::deleteDatabase), after clearing the
  // file's immutable flag: each a regular file removed as one entry. What
  // stands there and is not the store's own (a folder, a link) is cleared
  // with line 34023, never deleted. False (logged 34019 with the error, and
  // set into *error) when something could not be removed.
  static bool deleteDatabaseAtPath(const std::string& path, foundation::Error* error = nullptr);
  // Closes and moves the file aside whole with its journal, never deleting
  // it (sqlite::setDamagedDatabaseAside): the place is free for a new
  // database. Logs one error line, `code` with `message` and three items:
  // the path, what the file still showed of its rows ("name: rows, ...",
  // "no tables", "unreadable") and where it went. False, logged 34019 and
  // the file left, when it could not be moved. A file the last open made
  // itself is deleted instead (closeAndDeleteDatabase), without a line.
  bool closeAndMoveDatabaseAside(int code, const std::string& message);
  // The message of line 34022: the file SQLite found damaged.
  static const char* const kDamagedFileReplaced;
  void finalizeAndClearStatements();
  // The open connection; nullptr while closed.
  sqlite::Database* sqliteHandle() const { return database_.get(); }
  const std::string& databasePath() const { return databasePath_; }

  // Statements. prepareSQL compiles one statement (persistent where SQLite
  // has the flag) and refuses text holding more than one (code 1).
  StatementPtr prepareSQL(const std::string& sql, foundation::Error* error);
  // A statement for sql from the cache, or prepared and cached when allowed
  // (SQL with "?" needs values; SQL without "?" is cached only without a
  // WHERE), with values bound. Hand it back with cleanUpStatement.
  StatementPtr statementForQuery(const std::string& sql, foundation::Error* error);
  StatementPtr statementForQuery(const std::string& sql, const Values& values, foundation::Error* error);
  // Resets and unbinds a cached statement; lets an uncached one go.
  void cleanUpStatement(const StatementPtr& statement, const std::string& sql);
  bool executeSQL(const std::string& sql, foundation::Error* error);
  // Steps once; success is SQLITE_DONE. The statement is finalised after.
  bool executeSQLStatement(StatementPtr statement, foundation::Error* error);
  // Clears the bindings and binds values to parameters 1, 2, ... Data is
  // bound without copying. A value of another kind or a failed bind makes
  // the result false; binding goes on, the last error stands.
  // REQUIRES: values outlive the statement's next run.
  bool bindValues(const Values& values, sqlite::Statement* statement, foundation::Error* error);
  // The column of the current row; nullopt for a missing statement, NULL
  // text or blob pointers (a zero-length blob included).
  static std::optional<Value> valueAtColumn(int column, sqlite::Statement* statement);

  // Records.
  bool upsertRecord(const Record& record, const std::string& table, foundation::Error* error);
  bool updateRecord(const Record& record, const std::string& table, const std::string& columnName,
                    const std::optional<Value>& columnValue, foundation::Error* error);
  bool updateAllRecordsInTable(const std::string& table, const std::string& columnName,
                               const std::optional<Value>& columnValue, foundation::Error* error);
  bool increaseColumn(const std::string& column, int64_t value, const std::string& table,
                      const std::string& condition, const Values& parameterValues, foundation::Error* error);
  bool deleteRecordFromTable(const std::string& table, const std::string& columnName,
                             const std::optional<Value>& columnValue, foundation::Error* error);
  // The number of rows deleted (0 when nothing matched); nullopt on failure.
  std::optional<int64_t> deleteRecordsFromTable(const std::string& table, const std::string& condition,
                                                const Values& parameterValues, foundation::Error* error);
  bool deleteAllRecordsFromTable(const std::string& table, foundation::Error* error);
  // The rows of a query that starts with "select" (any case, nothing
  // before it); the filter may end the scan early. nullopt when a step
  // fails, even after some rows were read.
  std::optional<std::vector<Record>> recordsForQuery(const std::string& query, const Values& parameterValues,
                                                     foundation::Error* error, const RowFilter& filter = {});
  // The rows of a select handed to reader one at a time, on the statement
  // itself: the reader takes the columns it knows by position and type,
  // with no record built per row. false from the reader ends the scan
  // early. False (error set) when a step fails.
  bool forEachRowOfQuery(const std::string& query, const Values& parameterValues, foundation::Error* error,
                         const std::function<bool(const sqlite::Statement& row)>& reader);
  // Column 0 of the first row: nullopt without an error for NULL, code 1
  // for a non-number, code 3 when there is no row.
  std::optional<Value> numberForQuery(const std::string& query, const Values& parameterValues,
                                      foundation::Error* error);
  std::optional<int64_t> rowCountForTable(const std::string& table, foundation::Error* error,
                                          const std::string& columnName = {},
                                          const std::optional<Value>& columnValue = std::nullopt);

  // Runs block inside one exclusive transaction. true from the block
  // commits; a failed commit rolls back ("Failed to end transaction", code
  // 3). false rolls back ("Transaction failed", code 3). An exception from
  // the block rolls back and is thrown on.
  // REQUIRES: block starts no transaction of its own.
  bool performTransaction(const std::function<bool()>& block, foundation::Error* error);
  // The same steps for an owner whose transaction spans several calls.
  // beginTransaction starts an exclusive transaction: false (code 2 when
  // not open, 3 "Failed to begin transaction") when the database is not
  // open, a transaction begun here is still open, or BEGIN fails.
  // endTransaction commits it; a commit that fails rolls the transaction
  // back and reports "Failed to end transaction" (code 3), so the next
  // beginTransaction can succeed. rollbackTransaction undoes it. Both are
  // false when no transaction was begun here.
  bool beginTransaction(foundation::Error* error = nullptr);
  bool endTransaction(foundation::Error* error = nullptr);
  bool rollbackTransaction();
  // Runs block inside one exclusive transaction in which every
  // performTransaction is a savepoint: each still keeps or undoes its own
  // work whole, and all that were kept reach the file with one commit (one
  // round of disk syncs instead of one per call). A failed commit rolls
  // everything back; false then, or when the transaction cannot begin (the
  // block does not run).
  bool performTransactionGroup(const std::function<void()>& block, foundation::Error* error);

  // Schema upkeep: the table is created from its elementary pairs when
  // missing, its add-on columns are added in list order when missing, and
  // columns whose declared type changed (modifyColumns) make it be rebuilt
  // with its rows copied, all inside one transaction.
  bool ensureTable(const std::string& table, const ColumnPairs& elementary, const ColumnPairs& addOn,
                   const std::map<std::string, std::string>& modifyColumns, foundation::Error* error);
  bool ensureTable(const std::string& table, const ColumnPairs& elementary, const ColumnPairs& addOn,
                   foundation::Error* error);
  // addOnColumns: (name, its ALTER statement) in the order to add them.
  bool ensureTable(const std::string& table, const std::string& createSQL,
                   const std::vector<std::string>& requiredColumnNames, const ColumnPairs& addOnColumns,
                   foundation::Error* error);
  std::optional<bool> validateTable(const std::string& table, const std::vector<std::string>& requiredColumnNames,
                                    const ColumnPairs& addOnColumns, foundation::Error* error);
  bool ensureSchemaOfTable(const std::string& table, const ColumnPairs& elementary, const ColumnPairs& addOn,
                           foundation::Error* error);
  std::optional<bool> tableExists(const std::string& table, foundation::Error* error);
  std::optional<std::vector<std::string>> columnsForTable(const std::string& table, foundation::Error* error);
  std::optional<std::map<std::string, std::string>> columnInfoForTable(const std::string& table,
                                                                       foundation::Error* error);
  bool dropTable(const std::string& table, foundation::Error* error);
  bool renameTable(const std::string& from, const std::string& to, foundation::Error* error);
  bool copyContentsFromTable(const std::string& source, const std::string& destination, foundation::Error* error);

 private:
  // performTransaction's steps as a savepoint of the open group.
  bool performSavepoint(const std::function<bool()>& block, foundation::Error* error);
  explicit APMSqliteStore(std::string path);
  // Stores the code-3 error of a failed SQLite call labelled label.
  void setDatabaseError(foundation::Error* error, const std::string& label) const;
  std::string monitorContext(const std::string& label, int code) const;

  std::unique_ptr<sqlite::Database> database_;
  std::map<std::string, StatementPtr, std::less<>> statementCache_;
  // The open transaction begun by beginTransaction; declared after the
  // database so that it ends first.
  std::unique_ptr<sqlite::Transaction> transaction_;
  // Whether transaction_ is a group's, whose members are savepoints.
  bool grouping_ = false;
  std::string databasePath_;
  // The last failure the SQLite layer reported, and whether opening failed
  // because the file is damaged or not a database (worth recreating).
  std::optional<sqlite::Failure> lastFailure_;
  bool openFoundCorruptFile_ = false;
  // The last open found no file and made it.
  bool madeTheFile_ = false;
};

}  // namespace tessera
