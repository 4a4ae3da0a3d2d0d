#include "support/sqlite/Database.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/ExclusiveCreate.h"
#include "platform/foundation/FileManager.h"
#include "support/sqlite/Connection.h"

namespace tessera::sqlite {

namespace internal {

Result resultOf(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
      return Result::kOk;
    case SQLITE_ROW:
      return Result::kRow;
    case SQLITE_DONE:
      return Result::kDone;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Result::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Result::kCorrupt;
    default:
      return Result::kError;
  }
}

Failure Connection::failure(Operation operation, int code, std::string_view sql) const {
  Failure failure;
  failure.operation = operation;
  failure.result = resultOf(code);
  failure.code = code & 0xff;
  // The connection's own message names the table, column or constraint; it
  // describes this failure only when its code is this one.
  const bool current = handle && sqlite3_errcode(handle) == failure.code;
  failure.extendedCode = current ? sqlite3_extended_errcode(handle) : code;
  failure.message = current ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  failure.sql = std::string(sql);
  return failure;
}

}  // namespace internal

namespace {

const char* beginSQL(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::kDeferred:
      return "BEGIN DEFERRED";
    case TransactionMode::kExclusive:
      return "BEGIN EXCLUSIVE";
    case TransactionMode::kImmediate:
      break;
  }
  return "BEGIN IMMEDIATE";
}

}  // namespace

bool refusesWrites(const Failure& failure) {
  const int primary = failure.code & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_FULL;
}

bool leavesTheFileWhole(const Failure& failure) {
  switch (failure.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Database> Database::open(const std::string& path, const OpenOptions& options, ErrorHandler onError,
                                         bool* madeTheFile) {
  if (madeTheFile) *madeTheFile = false;
  int flags = options.readOnly ? SQLITE_OPEN_READONLY
                               : SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  flags |= options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  // A link at the path, or at its journal's, is refused rather than
  // followed: a store is never written through one to wherever it points.
  // SQLite refuses a link anywhere in the path, so the folder is opened by
  // its resolved path: the folders above the file are the process's own (a
  // home reached through a link is still a home).
  flags |= SQLITE_OPEN_NOFOLLOW;
  std::string resolved = path;
  const std::string folder = foundation::deletingLastPathComponent(path);
  if (!folder.empty()) {
    if (std::optional<std::string> canonical = foundation::FileManager::defaultManager()->canonicalPath(folder))
      resolved = foundation::appendingPathComponent(*canonical, foundation::lastPathComponent(path));
  }
  if (madeTheFile && !options.readOnly && options.create) {
    // SQLite takes an empty file for a new database. What stops this create
    // (a file already there, a folder that cannot be written) is left to
    // SQLite's open to meet and report.
    *madeTheFile = foundation::createFileExclusively(resolved, 0644);
  }
  auto connection = std::make_unique<internal::Connection>();
  connection->path = path;
  connection->onError = std::move(onError);
  const int code = sqlite3_open_v2(resolved.c_str(), &connection->handle, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite gives a handle even when it fails, to carry the message.
    const Failure failure = connection->failure(Operation::kOpen, code, path);
    sqlite3_close_v2(connection->handle);
    connection->handle = nullptr;
    connection->report(failure);
    return nullptr;
  }
  sqlite3_busy_timeout(connection->handle, options.busyTimeoutMilliseconds);
  return std::unique_ptr<Database>(new Database(std::move(connection)));
}

Database::Database(std::unique_ptr<internal::Connection> connection) : connection_(std::move(connection)) {}

Database::~Database() {
  // The close runs without our lock: it takes the connection's mutex itself
  // and frees it on success, so a lock held across it would be released in
  // freed memory. Nobody else can reach the connection while it is destroyed.
  // A statement still alive would keep the file open after this returns
  // (close_v2 defers to its finalize); REQUIRES rules that out.
  const int code = sqlite3_close_v2(connection_->handle);
  if (code == SQLITE_OK) return;
  // A failed close leaves the connection open, its mutex with it.
  std::optional<Failure> failed;
  {
    internal::Lock lock(connection_->handle);
    failed = connection_->failure(Operation::kClose, code, connection_->path);
  }
  connection_->report(*failed);
}

const std::string& Database::path() const { return connection_->path; }

Statement Database::prepare(std::string_view sql) { return prepareWithFlags(sql, 0); }

Statement Database::preparePersistent(std::string_view sql) {
  // The flag arrived with SQLite 3.20.0; older libraries compile without it.
  return prepareWithFlags(sql, sqlite3_libversion_number() >= 3020000 ? SQLITE_PREPARE_PERSISTENT : 0);
}

int64_t Database::changes() const {
  internal::Lock lock(connection_->handle);
  return sqlite3_changes(connection_->handle);
}

int Database::lastErrorCode() const {
  internal::Lock lock(connection_->handle);
  return sqlite3_errcode(connection_->handle);
}

std::optional<Failure> Database::writeRefusal() const {
  internal::Lock lock(connection_->handle);
  if (sqlite3_db_readonly(connection_->handle, "main") != 1) return std::nullopt;
  Failure failure;
  failure.operation = Operation::kOpen;
  failure.result = internal::resultOf(SQLITE_READONLY);
  failure.code = SQLITE_READONLY;
  failure.extendedCode = SQLITE_READONLY;
  failure.message = sqlite3_errstr(SQLITE_READONLY);
  failure.sql = connection_->path;
  return failure;
}

std::string Database::lastErrorMessage() const {
  internal::Lock lock(connection_->handle);
  return sqlite3_errmsg(connection_->handle);
}

Statement Database::prepareWithFlags(std::string_view sql, unsigned int flags) {
  internal::Connection* connection = connection_.get();
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  std::optional<Failure> failed;
  {
    internal::Lock lock(connection->handle);
    const int code = sqlite3_prepare_v3(connection->handle, sql.data(), static_cast<int>(sql.size()), flags,
                                        &statement, &tail);
    if (code == SQLITE_OK && statement) {
      Statement prepared(connection, statement, std::string(sql), Result::kOk);
      prepared.hasTail_ = tail && tail < sql.data() + sql.size();
      return prepared;
    }
    if (code == SQLITE_OK) {
      // Only blanks or comments: nothing to run is a mistake of the caller.
      failed = Failure{Operation::kPrepare, Result::kError, SQLITE_MISUSE, SQLITE_MISUSE, "no statement in the SQL",
                       std::string(sql)};
    } else {
      failed = connection->failure(Operation::kPrepare, code, sql);
    }
  }
  connection->report(*failed);
  return Statement(connection, nullptr, std::string(sql), failed->result);
}

Result Database::execute(const std::string& sql) {
  sqlite3* handle = connection_->handle;
  // exec leaves its message as the connection's, where failure() reads it.
  return connection_->run(Operation::kExecute, sql,
                          [&] { return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr); });
}

int Database::transactionDepth() const {
  internal::Lock lock(connection_->handle);
  return connection_->transactionDepth;
}

Result Database::beginTransaction(TransactionMode mode, bool* outermost) {
  internal::Connection* connection = connection_.get();
  const char* sql = beginSQL(mode);
  std::optional<Failure> failed;
  {
    internal::Lock lock(connection->handle);
    *outermost = connection->transactionDepth == 0;
    if (!*outermost) {
      ++connection->transactionDepth;
      return Result::kOk;
    }
    const int code = sqlite3_exec(connection->handle, sql, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) {
      connection->transactionDepth = 1;
      connection->rollbackOnly = false;
      return Result::kOk;
    }
    failed = connection->failure(Operation::kBegin, code, sql);
  }
  connection->report(*failed);
  return failed->result;
}

Result Database::endTransaction(bool outermost, bool commit) {
  internal::Connection* connection = connection_.get();
  std::vector<Failure> failures;
  Result result = Result::kOk;
  {
    internal::Lock lock(connection->handle);
    if (!outermost) {
      --connection->transactionDepth;
      if (!commit) connection->rollbackOnly = true;
      return Result::kOk;
    }
    connection->transactionDepth = 0;
    const bool doomed = std::exchange(connection->rollbackOnly, false);
    if (commit && !doomed) {
      const int code = sqlite3_exec(connection->handle, "COMMIT", nullptr, nullptr, nullptr);
      if (code == SQLITE_OK) return Result::kOk;
      failures.push_back(connection->failure(Operation::kCommit, code, "COMMIT"));
      result = failures.back().result;
    } else if (commit) {
      failures.push_back(Failure{Operation::kCommit, Result::kError, SQLITE_ABORT, SQLITE_ABORT,
                                 "an inner transaction rolled back", "COMMIT"});
      result = Result::kError;
    }
    // A failed COMMIT leaves the transaction open (a deferred foreign key
    // still violated, a reader in the way), while some failures have rolled
    // it back already: undo whatever is still open, so that nothing of it is
    // written and the connection is outside any transaction.
    if (!sqlite3_get_autocommit(connection->handle)) {
      const int code = sqlite3_exec(connection->handle, "ROLLBACK", nullptr, nullptr, nullptr);
      if (code != SQLITE_OK) {
        failures.push_back(connection->failure(Operation::kRollback, code, "ROLLBACK"));
        if (!commit) result = failures.back().result;
      }
    }
  }
  for (const Failure& failure : failures) connection->report(failure);
  return result;
}

Transaction::Transaction(Database& database, TransactionMode mode) : database_(database) {
  status_ = database_.beginTransaction(mode, &outermost_);
  // One that did not begin has nothing to end.
  ended_ = status_ != Result::kOk;
}

Transaction::~Transaction() {
  if (!ended_) end(false);
}

Result Transaction::commit() {
  if (status_ != Result::kOk) return status_;
  return end(true);
}

Result Transaction::rollback() {
  if (status_ != Result::kOk) return Result::kOk;
  return end(false);
}

Result Transaction::end(bool commit) {
  if (ended_) return Result::kError;
  ended_ = true;
  return database_.endTransaction(outermost_, commit);
}

}  // namespace tessera::sqlite
