// The schema operations of APMSqliteStore: tables kept in the shape their
// owners declare.
#include <set>

#include "measurement/base/APMError.h"
#include "measurement/store/APMSqliteStore.h"

namespace tessera {

using foundation::Error;
using sqlite::Result;

namespace {

// A list entry with this name holds the table's key clause, not a column, so code that walks the
// column lists must treat it apart.
constexpr const char* kPrimaryKey = "PRIMARY KEY";

}  // namespace

// Works in two passes: the overload without modifyColumns makes the table exist with the
// definitions as given, then ensureSchemaOfTable compares it with the overridden definitions and
// rebuilds it on a difference. A table created a moment ago goes through the second pass too.
bool APMSqliteStore::ensureTable(const std::string& table, const ColumnPairs& elementary, const ColumnPairs& addOn,
                                 const std::map<std::string, std::string>& modifyColumns, Error* error) {
  if (!ensureTable(table, elementary, addOn, error)) return false;
  if (modifyColumns.empty()) return true;
  auto modified = [&](const ColumnPairs& pairs) {
    ColumnPairs result;
    for (const auto& [name, definition] : pairs) {
      if (name == kPrimaryKey) continue;
      auto changed = modifyColumns.find(name);
      // An override replaces the whole definition, constraints included. Overrides for names in
      // neither list have no effect, because only listed names are looked up.
      result.emplace_back(name, changed == modifyColumns.end() ? definition : changed->second);
    }
    return result;
  };
  return ensureSchemaOfTable(table, modified(elementary), modified(addOn), error);
}

// Turns the column lists into SQL for the next overload. Only the elementary columns go into
// CREATE; add-on columns get one ALTER each, so new and existing tables gain them by the same
// path.
bool APMSqliteStore::ensureTable(const std::string& table, const ColumnPairs& elementary, const ColumnPairs& addOn,
                                 Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for ensure table"))
    return false;
  if (!APMCheckTrue(!elementary.empty(), error, kAPMErrorBadArgument,
                    "Received empty elementary column info for ensure table"))
    return false;
  std::string create = "CREATE TABLE IF NOT EXISTS " + table + " ( ";
  std::vector<std::string> required;
  for (const auto& [name, definition] : elementary) {
    // For table t with a = INTEGER and a key entry of a, the finished text is "CREATE TABLE IF NOT
    // EXISTS t ( a INTEGER, PRIMARY KEY (a));".
    create += name == kPrimaryKey ? name + " (" + definition + "), " : name + " " + definition + ", ";
    // The key clause never shows up as a column in table_info, so requiring it would fail every
    // validation. A list with nothing but the key leaves this empty, and the next overload refuses
    // it.
    if (name != kPrimaryKey) required.push_back(name);
  }
  // Cuts the last ", ". The check for an empty list above guarantees there is one to cut.
  create.resize(create.size() - 2);
  create += ");";
  // Added in list order: a rebuild copies rows by position.
  ColumnPairs alters;
  for (const auto& [name, definition] : addOn) {
    if (name.empty()) continue;
    alters.emplace_back(name, "ALTER TABLE " + table + " ADD COLUMN " + name + " " + definition);
  }
  return ensureTable(table, create, required, alters, error);
}

bool APMSqliteStore::ensureTable(const std::string& table, const std::string& createSQL,
                                 const std::vector<std::string>& requiredColumnNames, const ColumnPairs& addOnColumns,
                                 Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for ensure table"))
    return false;
  if (!APMCheckTrue(!requiredColumnNames.empty(), error, kAPMErrorBadArgument,
                    "Received no table columns for ensure table"))
    return false;
  if (!APMCheckTrue(!createSQL.empty(), error, kAPMErrorBadArgument, "Received empty create statement for ensure table"))
    return false;
  if (!APMCheckTrue(sqliteHandle() != nullptr, error, kAPMErrorPrecondition, "Ensure table failed. Database not open."))
    return false;
  std::optional<bool> exists = tableExists(table, error);
  if (!exists) return false;
  // CREATE runs only for a missing table, but validation runs either way, since that is where
  // add-on columns are added.
  if (!*exists && !executeSQL(createSQL, error)) return false;
  return validateTable(table, requiredColumnNames, addOnColumns, error).value_or(false);
}

// Not a pure check: it also runs the ALTER of each absent add-on column. Gives nullopt when the
// columns can't be read or there are none, and false for a bad argument, a failed statement or a
// table that doesn't fit.
std::optional<bool> APMSqliteStore::validateTable(const std::string& table,
                                                  const std::vector<std::string>& requiredColumnNames,
                                                  const ColumnPairs& addOnColumns, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for validate table"))
    return false;
  if (!APMCheckTrue(!requiredColumnNames.empty(), error, kAPMErrorBadArgument,
                    "Received no table columns for validate table"))
    return false;
  if (!APMCheckTrue(sqliteHandle() != nullptr, error, kAPMErrorPrecondition,
                    "Validate table failed. Database not open."))
    return false;
  std::optional<std::vector<std::string>> columns = columnsForTable(table, error);
  if (!columns || columns->empty()) return std::nullopt;
  std::set<std::string> current(columns->begin(), columns->end());
  for (const std::string& name : requiredColumnNames) {
    if (!current.contains(name)) {
      APMSetError(error, kAPMErrorPrecondition, "Table is missing required columns");
      return false;
    }
    // Crossing off matched names leaves only undeclared columns in the set after both loops.
    // Required names must therefore be distinct: a repeated one would count as missing the second
    // time.
    current.erase(name);
  }
  for (const auto& [name, alter] : addOnColumns) {
    // A successful erase means the column is already there. Running its ALTER again would fail, as
    // SQLite refuses a duplicate column name.
    if (current.erase(name) > 0) continue;
    if (!executeSQL(alter, error)) return false;
  }
  // What is left was declared by nobody. Nullable leftovers are tolerated, but a NOT NULL one is
  // refused, since an insert that doesn't know the column could fail on it.
  if (!current.empty()) {
    const std::string sql = "PRAGMA table_info(" + table + ")";
    StatementPtr info = statementForQuery(sql, error);
    if (!info) return false;
    bool forbidsNull = false;
    while (!forbidsNull && info->step() == Result::kRow) {
      // In a table_info row, column 1 is the name and column 3 the NOT NULL flag. A default value
      // isn't looked at, so NOT NULL with a default is refused as well.
      forbidsNull = current.contains(info->columnText(1)) && info->columnInt64(3) != 0;
    }
    cleanUpStatement(info, sql);
    if (forbidsNull) {
      APMSetError(error, kAPMErrorPrecondition, "Table contains unknown non-optional columns");
      return false;
    }
  }
  return true;
}

// Compares declared names and types with the live table and, on a difference, rebuilds it: the old
// table is renamed away, a new one is made, the rows are copied and the old one is dropped.
bool APMSqliteStore::ensureSchemaOfTable(const std::string& table, const ColumnPairs& elementary,
                                         const ColumnPairs& addOn, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for ensure table schema"))
    return false;
  if (!APMCheckTrue(!elementary.empty() || !addOn.empty(), error, kAPMErrorBadArgument,
                    "Received empty column info for ensure table schema"))
    return false;
  // The read's own error is not collected; a failed read and a table without columns both end in
  // the precondition error below.
  std::optional<std::map<std::string, std::string>> current = columnInfoForTable(table, nullptr);
  if (!APMCheckTrue(current && !current->empty(), error, kAPMErrorPrecondition,
                    "Table does not exist for ensure table schema"))
    return false;
  std::map<std::string, std::string> expected;
  for (const auto& [name, definition] : elementary) {
    if (name == kPrimaryKey || name.empty() || definition.empty()) continue;
    // table_info reports the type without constraints, so only the first word is kept: "INTEGER
    // NOT NULL" becomes "INTEGER". A change to an elementary column's constraints alone thus
    // causes no rebuild.
    expected[name] = definition.substr(0, definition.find(' '));
  }
  for (const auto& [name, definition] : addOn) {
    if (name.empty() || definition.empty()) continue;
    expected[name] = definition;
  }
  // Both maps are sorted by name, so a different column order alone doesn't count as a difference.
  if (expected == *current) return true;
  Error stepError;
  Error transactionError;
  const std::string old = table + "_old";
  // The order matters: the rename frees the name so that ensureTable really creates a table, and
  // the old one must last until its rows are copied. The chain stops at the first failing step. An
  // existing table with the "_old" name makes the rename fail.
  const bool rebuilt = performTransaction(
      [&] {
        return renameTable(table, old, &stepError) && ensureTable(table, elementary, addOn, &stepError) &&
               copyContentsFromTable(old, table, &stepError) && dropTable(old, &stepError);
      },
      &transactionError);
  // An error from the transaction itself takes precedence over one from a step inside it.
  if (!rebuilt && error) *error = transactionError.isSet() ? transactionError : stepError;
  return rebuilt;
}

std::optional<bool> APMSqliteStore::tableExists(const std::string& table, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for table exists"))
    return std::nullopt;
  if (!APMCheckTrue(sqliteHandle() != nullptr, error, kAPMErrorPrecondition, "Table exists failed. Database not open."))
    return std::nullopt;
  // The name is a plain value here and can be bound. Elsewhere it is an identifier, which SQLite
  // doesn't accept as a parameter, so it is joined into the text.
  StatementPtr statement = prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement || !bindValues({Value(table)}, statement.get(), error)) return std::nullopt;
  return statement->step() == Result::kRow;
}

// Names come in the table's column order. A missing table gives an empty list rather than nullopt,
// because table_info then returns no rows.
std::optional<std::vector<std::string>> APMSqliteStore::columnsForTable(const std::string& table, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for get columns"))
    return std::nullopt;
  if (!APMCheckTrue(sqliteHandle() != nullptr, error, kAPMErrorPrecondition,
                    "Get table columns failed. Database not open."))
    return std::nullopt;
  const std::string sql = "PRAGMA table_info(" + table + ")";
  StatementPtr statement = statementForQuery(sql, error);
  if (!statement) return std::nullopt;
  std::vector<std::string> names;
  while (statement->step() == Result::kRow) {
    std::string name = statement->columnText(1);
    if (!name.empty()) names.push_back(std::move(name));
  }
  cleanUpStatement(statement, sql);
  return names;
}

// Maps name to declared type. Columns declared without a type are left out, and the column order
// is lost.
std::optional<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTable(const std::string& table,
                                                                                     Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for column info"))
    return std::nullopt;
  if (!APMCheckTrue(sqliteHandle() != nullptr, error, kAPMErrorPrecondition,
                    "Get table column info failed. Database not open."))
    return std::nullopt;
  const std::string sql = "PRAGMA table_info(" + table + ")";
  StatementPtr statement = statementForQuery(sql, error);
  if (!statement) return std::nullopt;
  std::map<std::string, std::string> info;
  while (statement->step() == Result::kRow) {
    std::string name = statement->columnText(1);
    std::string type = statement->columnText(2);
    if (!name.empty() && !type.empty()) info[name] = type;
  }
  cleanUpStatement(statement, sql);
  return info;
}

bool APMSqliteStore::dropTable(const std::string& table, Error* error) {
  if (!APMCheckTrue(!table.empty(), error, kAPMErrorBadArgument, "Received empty table name for drop table"))
    return false;
  return executeSQL("DROP TABLE " + table, error);
}

bool APMSqliteStore::renameTable(const std::string& from, const std::string& to, Error* error) {
  if (!APMCheckTrue(!from.empty(), error, kAPMErrorBadArgument, "Received empty old name for rename table"))
    return false;
  if (!APMCheckTrue(!to.empty(), error, kAPMErrorBadArgument, "Received empty new name for rename table")) return false;
  if (!APMCheckTrue(from != to, error, kAPMErrorBadArgument, "Received duplicate name for rename table")) return false;
  return executeSQL("ALTER TABLE " + from + " RENAME TO " + to, error);
}

// Neither side names its columns, so values are matched by position: both tables need the same
// number of columns in the same order. SQLite rejects a different count but can't notice a swapped
// order.
bool APMSqliteStore::copyContentsFromTable(const std::string& source, const std::string& destination, Error* error) {
  if (!APMCheckTrue(!source.empty(), error, kAPMErrorBadArgument, "Received empty source name for copy table"))
    return false;
  if (!APMCheckTrue(!destination.empty(), error, kAPMErrorBadArgument,
                    "Received empty destination name for copy table"))
    return false;
  if (!APMCheckTrue(source != destination, error, kAPMErrorBadArgument, "Received duplicate name for copy table"))
    return false;
  return executeSQL("INSERT INTO " + destination + " SELECT * FROM " + source, error);
}

}  // namespace tessera
