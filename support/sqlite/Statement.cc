/*
 * Wraps one sqlite3_stmt handle: binds parameters, steps through rows and reads columns. Binding
 * and stepping go through the connection's run() together with the SQL text, while resets and
 * column reads call SQLite directly. The object owns the handle but not the connection, so a move
 * must empty its source. Without a handle, bind and step calls return the stored status, and
 * column reads give empty, zero or null values.
 */
#include "support/sqlite/Statement.h"

#include <utility>

#include "support/sqlite/Connection.h"

namespace tessera::sqlite {

Statement::Statement(internal::Connection* connection, sqlite3_stmt* statement, std::string sql, Result status)
    : connection_(connection), statement_(statement), sql_(std::move(sql)), status_(status) {}

Statement::~Statement() {
  // Finalizing reports the last step's failure again; it was reported then.
  if (statement_) sqlite3_finalize(statement_);
}

// Taking the handle out of the source keeps two destructors from finalizing it; the source is left
// with kError, like a default-constructed Statement.
Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      sql_(std::move(other.sql_)),
      status_(std::exchange(other.status_, Result::kError)),
      hasTail_(std::exchange(other.hasTail_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far must be finalized before it is overwritten, or it would leak. The
    // self-assignment test above keeps this from destroying the handle about to be moved.
    if (statement_) sqlite3_finalize(statement_);
    connection_ = std::exchange(other.connection_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    sql_ = std::move(other.sql_);
    status_ = std::exchange(other.status_, Result::kError);
    hasTail_ = std::exchange(other.hasTail_, false);
  }
  return *this;
}

Result Statement::bindInt64(int index, int64_t value) {
  // This guard also protects connection_, which is null in a default-constructed or moved-from
  // Statement.
  if (!statement_) return status_;
  return connection_->run(Operation::kBind, sql_, [&] { return sqlite3_bind_int64(statement_, index, value); });
}

Result Statement::bindDouble(int index, double value) {
  if (!statement_) return status_;
  return connection_->run(Operation::kBind, sql_, [&] { return sqlite3_bind_double(statement_, index, value); });
}

Result Statement::bindText(int index, std::string_view text) {
  if (!statement_) return status_;
  return connection_->run(Operation::kBind, sql_, [&] {
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  });
}

Result Statement::bindBlob(int index, const void* bytes, size_t length) {
  if (!statement_) return status_;
  return connection_->run(Operation::kBind, sql_, [&] {
    // SQLite binds NULL for a null pointer: an empty blob needs its own call.
    if (length == 0) return sqlite3_bind_zeroblob(statement_, index, 0);
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller may free them on
    // return.
    return sqlite3_bind_blob64(statement_, index, bytes, length, SQLITE_TRANSIENT);
  });
}

Result Statement::bindNull(int index) {
  if (!statement_) return status_;
  return connection_->run(Operation::kBind, sql_, [&] { return sqlite3_bind_null(statement_, index); });
}

Result Statement::step() {
  if (!statement_) return status_;
  return connection_->run(Operation::kStep, sql_, [&] { return sqlite3_step(statement_); });
}

void Statement::reset() {
  // The code reset returns is the last step's, already reported.
  if (statement_) sqlite3_reset(statement_);
}

void Statement::clearBindings() {
  // reset() keeps the bindings, so a run with fresh parameters needs both calls.
  if (statement_) sqlite3_clear_bindings(statement_);
}

bool Statement::columnIsNull(int column) const {
  return !statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

int64_t Statement::columnInt64(int column) const {
  // SQLite converts other types: NULL reads as 0 and the text "12abc" as 12. columnIsNull() tells
  // a stored 0 from NULL.
  return statement_ ? sqlite3_column_int64(statement_, column) : 0;
}

double Statement::columnDouble(int column) const {
  return statement_ ? sqlite3_column_double(statement_, column) : 0;
}

Result Statement::bindBlobWithoutCopy(int index, const void* bytes, size_t length) {
  if (!statement_) return status_;
  return connection_->run(Operation::kBind, sql_, [&] {
    if (length == 0) return sqlite3_bind_zeroblob(statement_, index, 0);
    // SQLITE_STATIC makes SQLite keep the caller's pointer, so step() reads the caller's memory.
    return sqlite3_bind_blob64(statement_, index, bytes, length, SQLITE_STATIC);
  });
}

int Statement::columnCount() const { return statement_ ? sqlite3_column_count(statement_) : 0; }

std::optional<std::string> Statement::columnName(int column) const {
  const char* name = statement_ ? sqlite3_column_name(statement_, column) : nullptr;
  if (!name) return std::nullopt;
  // Copied because SQLite's pointer can become invalid at the next request for this name or when
  // the statement is finalized.
  return std::string(name);
}

Statement::ColumnType Statement::columnType(int column) const {
  if (!statement_) return ColumnType::kNull;
  // Ask for the type before columnText(): once a read has converted the value, SQLite leaves the
  // reported type undefined.
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::string Statement::columnText(int column) const {
  if (!statement_) return {};
  // The text first, then its length: reading a number as text converts it,
  // and the length must be the converted value's.
  const unsigned char* text = sqlite3_column_text(statement_, column);
  const int length = sqlite3_column_bytes(statement_, column);
  if (!text || length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::vector<uint8_t> Statement::columnBlob(int column) const {
  if (!statement_) return {};
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
  const int length = sqlite3_column_bytes(statement_, column);
  // SQLite returns a null pointer for a zero-length blob as well, so an empty blob and NULL both
  // give an empty vector; columnType() tells them apart.
  if (!bytes || length <= 0) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

size_t Statement::columnBytes(int column) const {
  if (!statement_) return 0;
  // A number is measured as text: the integer 1234 gives 4.
  const int length = sqlite3_column_bytes(statement_, column);
  return length > 0 ? static_cast<size_t>(length) : 0;
}

}  // namespace tessera::sqlite
