// Database: one connection to an SQLite file, the single layer over SQLite
// that every store of the service clients stands on. It opens (or makes) the
// file, prepares self-finalizing Statements, executes plain SQL and runs
// Transactions that roll back unless committed.
//
// Failures are never hidden: each call returns a Result (busy and corrupt
// apart from other failures) and, before returning, hands every failure to
// the ErrorHandler given at open, so the owner logs it under its own codes
// and turns it into its own error values.
//
// Thread safety: a Database is used by one thread at a time, unless it was
// opened with OpenOptions::serialized, in which case any thread may use it
// and its Statements at any time (SQLite serializes the calls). A
// transaction belongs to the connection, not to a thread: statements run on
// any thread while one is open are part of it.
//
// Typical use:
//   auto db = sqlite::Database::open(path, {.busyTimeoutMilliseconds = 2000}, logFailure);
//   sqlite::Transaction transaction(*db);
//   sqlite::Statement insert = db->prepare("INSERT INTO t (k, v) VALUES (?, ?)");
//   if (!insert || insert.bindText(1, key) != sqlite::Result::kOk || ...) return false;
//   if (insert.step() != sqlite::Result::kDone) return false;
//   return transaction.commit() == sqlite::Result::kOk;  // else rolled back
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/sqlite/Result.h"
#include "support/sqlite/Statement.h"

namespace tessera::sqlite {

namespace internal {
struct Connection;
}

struct OpenOptions {
  // Make the file when it is missing; otherwise a missing file fails to open.
  bool create = true;
  // Open for reading only (create is then ignored).
  bool readOnly = false;
  // Let several threads use the connection at once (see the thread-safety
  // note above).
  bool serialized = false;
  // How long a statement waits for another connection's lock before it
  // reports kBusy; 0 reports at once.
  int busyTimeoutMilliseconds = 0;
};

// How the outermost transaction of a nest begins.
enum class TransactionMode {
  kDeferred,   // takes locks as its statements need them
  kImmediate,  // takes the write lock at once, so a busy database shows at begin
  kExclusive,  // keeps other connections from reading too
};

class Database {
 public:
  // Opens the SQLite file at path (making it when options.create allows).
  // Returns nullptr when it cannot be opened, after reporting the failure
  // (Operation::kOpen) to onError. A file that exists but is not a database
  // opens; its first statement reports kCorrupt. A symbolic link at path is
  // not followed: the open fails (kError); one at the journal's path fails
  // the statements that need the journal. The folders above path are
  // resolved as usual (links among them followed). (repairDatabasePlace()
  // clears such places first.)
  // onError may be empty (failures are then only returned).
  // When madeTheFile is given, it tells whether this call made the file: a
  // missing file is made by an exclusive create before SQLite opens it, so
  // the answer comes from the making itself, never from a look before it
  // that another process could overtake. It holds also when SQLite then
  // fails to open what was made (the caller may remove it: it holds nothing).
  static std::unique_ptr<Database> open(const std::string& path, const OpenOptions& options, ErrorHandler onError,
                                        bool* madeTheFile = nullptr);

  // Closes the connection; a failure to close is reported (kClose).
  // REQUIRES: every Statement and Transaction of this database has been
  // destroyed.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const;

  // Compiles one SQL statement. On failure the Statement is not prepared,
  // its status() is the outcome and the failure has been reported
  // (kPrepare).
  Statement prepare(std::string_view sql);
  // The same, for a statement that will be kept and run many times: SQLite
  // is told so (SQLITE_PREPARE_PERSISTENT) where its version has the flag.
  Statement preparePersistent(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE that finished.
  int64_t changes() const;
  // The connection's current SQLite result code and message (the last
  // call's outcome).
  int lastErrorCode() const;
  std::string lastErrorMessage() const;

  // Whether the connection can write: nullopt when it can, else the failure
  // every write would meet (SQLITE_READONLY, "attempt to write a readonly
  // database"). A file on a read-only file system opens for reading alone
  // though read-write was asked for, and so does one whose header refuses
  // writers; both read as usual. Known once the file's header has been read
  // (after the first statement).
  std::optional<Failure> writeRefusal() const;

  // Runs every statement of sql, discarding rows. Returns kOk or the first
  // failure (reported as kExecute).
  Result execute(const std::string& sql);

  // Transactions open on this connection (0 outside any).
  int transactionDepth() const;

 private:
  friend class Transaction;
  explicit Database(std::unique_ptr<internal::Connection> connection);
  Statement prepareWithFlags(std::string_view sql, unsigned int flags);
  Result beginTransaction(TransactionMode mode, bool* outermost);
  Result endTransaction(bool outermost, bool commit);

  std::unique_ptr<internal::Connection> connection_;
};

// Transaction: a scope of work on a Database that is written whole or not at
// all. The constructor begins it; commit() makes it durable; destroying it
// uncommitted rolls it back.
//
// Transactions nest: one begun while another is open on the same database
// joins it. Only the outermost begins and commits in SQLite; an inner one
// that is rolled back (or destroyed uncommitted) makes the whole
// transaction roll back, and the outermost commit() then reports kError
// (code SQLITE_ABORT) instead of committing.
//
// Thread safety: used by one thread at a time, like its Database.
// REQUIRES: transactions of one database end in the reverse order of their
// beginning, and before the Database is destroyed.
class Transaction {
 public:
  // Begins (or joins) a transaction. A failure to begin (kBusy when another
  // connection holds the write lock) is reported (kBegin) and kept in
  // status(); the Transaction then does nothing.
  explicit Transaction(Database& database, TransactionMode mode = TransactionMode::kImmediate);
  // Rolls back unless committed.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // kOk when the transaction began (or joined one).
  Result status() const { return status_; }

  // The outermost commit writes the transaction and returns kOk only once
  // it is durable. A failed COMMIT (a deferred foreign key left violated, a
  // lock it cannot get, an inner rollback) is reported (kCommit), the
  // transaction is rolled back and the failure returned: no part of it is
  // written. An inner commit returns kOk and leaves the writing to the
  // outermost. A transaction that did not begin returns its status().
  // REQUIRES: neither commit() nor rollback() has been called.
  Result commit();
  // Rolls back now (the outermost) or marks the whole transaction for
  // rollback (an inner one). Returns kOk, or a reported kRollback failure;
  // kOk for a transaction that did not begin (it has nothing to undo).
  // REQUIRES: neither commit() nor rollback() has been called.
  Result rollback();

 private:
  Result end(bool commit);

  Database& database_;
  Result status_;
  bool outermost_ = false;
  bool ended_ = false;
};

}  // namespace tessera::sqlite
