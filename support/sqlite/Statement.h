// Statement: one prepared SQL statement of a Database, finalized when the
// Statement is destroyed. Bind parameters by index, step through its rows,
// read the current row's columns, reset it to run again.
//
// Every failure (of binding or stepping) is reported to the database's error
// handler with Operation::kBind or kStep and the statement's SQL before the
// method returns it, so a caller only branches on the Result.
//
// Thread safety: a Statement is used by one thread at a time. Statements of
// one database opened with OpenOptions::serialized may be used on different
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sqlite/Result.h"

struct sqlite3_stmt;

namespace tessera::sqlite {

namespace internal {
struct Connection;
}

class Statement {
 public:
  // An empty statement: status() kError, every other call fails or reads
  // nothing. Database::prepare gives prepared ones.
  Statement() = default;
  // Finalizes the statement.
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True when the statement was prepared and can run.
  bool isPrepared() const { return statement_ != nullptr; }
  explicit operator bool() const { return isPrepared(); }
  // kOk for a prepared statement; otherwise the outcome of the failed
  // prepare (kBusy, kCorrupt or kError).
  Result status() const { return status_; }
  const std::string& sql() const { return sql_; }

  // Bind a value to the parameter at index (the first is 1). Text and
  // bytes are copied. Return kOk, or the failure (kError for an index out
  // of range).
  // REQUIRES: the statement is not between a kRow step and its reset().
  Result bindInt64(int index, int64_t value);
  Result bindDouble(int index, double value);
  Result bindText(int index, std::string_view text);
  // A zero length binds an empty blob, not NULL.
  Result bindBlob(int index, const void* bytes, size_t length);
  Result bindBlob(int index, const std::vector<uint8_t>& bytes) { return bindBlob(index, bytes.data(), bytes.size()); }
  // Binds the bytes without copying them.
  // REQUIRES: the bytes stay alive and unchanged until the statement has
  // been reset, rebound or destroyed.
  Result bindBlobWithoutCopy(int index, const void* bytes, size_t length);
  Result bindNull(int index);

  // Runs the statement to its next row. Returns kRow when a row is ready to
  // be read, kDone when the statement has finished (a write has been made),
  // or the failure: kBusy when another connection held a lock past the busy
  // timeout, kCorrupt for a damaged file or one that is not a database,
  // kError otherwise. After kDone or a failure, reset() before stepping
  // again.
  Result step();
  // Rewinds the statement so it can run again; the bindings are kept.
  void reset();
  // Sets every parameter back to NULL.
  void clearBindings();

  // True when text followed the one statement that was compiled (a second
  // statement, or anything after the semicolon); it was not compiled.
  bool hasTail() const { return hasTail_; }

  // The number of result columns (0 for a statement that returns none).
  int columnCount() const;
  // The name of the result column; nullopt when it cannot be read.
  std::optional<std::string> columnName(int column) const;

  // The storage class of a column of the current row.
  enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };
  ColumnType columnType(int column) const;

  // Read a column (the first is 0) of the current row.
  // REQUIRES: the last step() returned kRow; column < the column count.
  bool columnIsNull(int column) const;
  int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  // The text, whole (NUL bytes included); "" for NULL.
  std::string columnText(int column) const;
  // The bytes; empty for NULL.
  std::vector<uint8_t> columnBlob(int column) const;
  // The size in bytes of a text (UTF-8) or blob column; 0 for NULL.
  size_t columnBytes(int column) const;

 private:
  friend class Database;
  Statement(internal::Connection* connection, sqlite3_stmt* statement, std::string sql, Result status);
  Result bindResult(int code);

  internal::Connection* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::string sql_;
  Result status_ = Result::kError;
  bool hasTail_ = false;
};

}  // namespace tessera::sqlite
