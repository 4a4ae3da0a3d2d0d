// Reading the columns of a measurement database row: a row read back holds a
// column only when its value was not NULL, and a column may hold a value of
// another kind than declared (SQLite keeps what was written). These helpers
// answer the caller's default for both.
//
// Thread-safety: plain functions over values.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/foundation/Value.h"

namespace tessera::apm_rows {

using Row = foundation::Value::Dictionary;

// The column's value, or nullptr when the row lacks it or it is NULL.
inline const foundation::Value* column(const Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// A number column's value as 32 bits (truncated), else fallback.
inline int32_t int32Column(const Row& row, std::string_view name, int32_t fallback) {
  const foundation::Value* value = column(row, name);
  return value && value->isNumber() ? static_cast<int32_t>(value->asInt64()) : fallback;
}

inline double doubleColumn(const Row& row, std::string_view name, double fallback) {
  const foundation::Value* value = column(row, name);
  return value && value->isNumber() ? value->asDouble() : fallback;
}

}  // namespace tessera::apm_rows
