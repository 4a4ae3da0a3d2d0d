// The outcomes of the SQLite layer, and the failure report each database
// hands to its owner's error handler.
//
// A plain value vocabulary: safe to use from any thread.
#pragma once

#include <functional>
#include <string>

namespace tessera::sqlite {

// What a call of the layer came to. The failures a caller may want to treat
// apart (wait and retry, or remove the file and start again) have values of
// their own; everything else is kError, with SQLite's codes in the Failure.
enum class Result {
  kOk,       // done
  kRow,      // Statement::step: a row is ready to be read
  kDone,     // Statement::step: the statement has finished
  kBusy,     // another connection held a lock past the busy timeout
  kCorrupt,  // the file is damaged or is not a database
  kError,    // any other failure
};

// True for kOk, kRow and kDone.
inline bool succeeded(Result result) {
  return result == Result::kOk || result == Result::kRow || result == Result::kDone;
}

// The kind of call that failed.
enum class Operation {
  kOpen,      // opening the file
  kClose,     // closing it
  kPrepare,   // compiling a statement
  kBind,      // binding a parameter
  kStep,      // running a statement
  kExecute,   // Database::execute
  kBegin,     // beginning a transaction
  kCommit,    // committing one
  kRollback,  // rolling one back
};

// One failure, as the error handler receives it.
struct Failure {
  Operation operation = Operation::kExecute;
  Result result = Result::kError;
  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...) and
  // its extended code (SQLITE_CONSTRAINT_FOREIGNKEY, ...).
  int code = 0;
  int extendedCode = 0;
  // SQLite's description of the failure.
  std::string message;
  // The SQL that failed ("BEGIN IMMEDIATE", "COMMIT" and "ROLLBACK" for
  // transactions; the file's path for kOpen and kClose).
  std::string sql;
};

// Whether the failure says nothing against what the file holds: another
// connection's lock (busy, locked), a full disk, a read-only file or folder,
// an I/O failure, a file that cannot be opened, memory running out. A store
// leaves such a file where it is; only a damaged file (kCorrupt) or one it
// cannot bring to its shape is its to replace.
bool leavesTheFileWhole(const Failure& failure);
// Among those, a write the file refuses: it only reads (its flags, its
// header, its file system) or the disk is full. Every later write meets
// the same refusal until someone outside the process changes it.
bool refusesWrites(const Failure& failure);

// Called once for every failure, on the thread whose call failed, after the
// layer has let go of the connection (so it may use the database).
using ErrorHandler = std::function<void(const Failure& failure)>;

}  // namespace tessera::sqlite
