// Connection: the state a Database shares with its Statements, and the
// helpers that turn SQLite's codes into Results and Failures. Internal to
// support/sqlite: the one place above platform/ that includes <sqlite3.h>.
//
// Thread safety: the fields are read and written under the connection's
// lock (Lock), which is SQLite's own connection mutex when the database is
// serialized and nothing otherwise (one thread at a time).
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/sqlite/Result.h"

namespace tessera::sqlite::internal {

// The Result for an SQLite result code (primary or extended).
Result resultOf(int code);

// Holds the connection's mutex for a scope, so a call and the reading of the
// error it left are one step even when other threads share the connection.
// The mutex is recursive; without one (not serialized) it does nothing.
class Lock {
 public:
  explicit Lock(sqlite3* handle) : mutex_(handle ? sqlite3_db_mutex(handle) : nullptr) { sqlite3_mutex_enter(mutex_); }
  ~Lock() { sqlite3_mutex_leave(mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

struct Connection {
  sqlite3* handle = nullptr;
  std::string path;
  ErrorHandler onError;
  int transactionDepth = 0;
  // Set when an inner transaction rolled back: the outermost must not commit.
  bool rollbackOnly = false;

  // The failure that code describes, with the connection's message when the
  // connection's last error is that code.
  // REQUIRES: the connection's lock is held since the failing call.
  Failure failure(Operation operation, int code, std::string_view sql) const;

  // Hands the failure to the owner's handler, if any.
  // REQUIRES: the connection's lock is not held, so a handler that uses
  // the database, or waits for a thread that does, cannot deadlock.
  void report(const Failure& failure) const {
    if (onError) onError(failure);
  }

  // Runs call (which returns an SQLite code) under the lock. A failing code
  // becomes a Failure read under the same lock and reported after it is let
  // go; the Result is returned either way.
  template <typename Call>
  Result run(Operation operation, std::string_view sql, Call&& call) {
    std::optional<Failure> failed;
    {
      Lock lock(handle);
      const int code = call();
      const Result result = resultOf(code);
      if (succeeded(result)) return result;
      failed = failure(operation, code, sql);
    }
    report(*failed);
    return failed->result;
  }
};

}  // namespace tessera::sqlite::internal
