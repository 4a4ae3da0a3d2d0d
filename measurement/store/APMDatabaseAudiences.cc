// APMDatabase: user attributes, audience filters and filter results.
#include <set>

#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseRows.h"
#include "measurement/store/APMNameMaps.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using namespace apm_rows;

namespace {

// One number caps both directions: userAttributesIncludingInternal hands it to the bulk read and
// updateUserAttribute hands it to the upsert. Raise or lower it for both together, so that reads
// and writes keep working to the same row limit.
constexpr int64_t kUserAttributesLimit = 1000;

// Row mapper handed to the table helpers and also called directly by
// allLifetimeValueUserAttributes. The error parameter is unnamed because the mapper never fills
// it: a row it can't use is just nullopt, and reporting that is left to the caller.
std::optional<APMUserAttribute> userAttributeFromRow(const APMDatabase::Record& row, Error*) {
  const Value* name = column(row, "name");
  const Value* object = column(row, "value");
  // The name must be a string, while the value only has to be present, since it may be text, an
  // integer or a double. valueFromObject decides whether the object can be used.
  if (!name || !name->isString() || !object) return std::nullopt;
  std::optional<APMValue> value = APMValue::valueFromObject(*object);
  if (!value) return std::nullopt;
  // A row written before origins were kept has none; it reads as "".
  const Value* origin = column(row, "origin");
  // An attribute that comes back with origin "" can be read but not stored again as it is, because
  // updateUserAttribute refuses an empty origin. A missing timestamp reads as 0.
  return APMUserAttribute::create(origin ? origin->asString() : std::string(), name->asString(), *value,
                                  doubleColumn(row, "set_timestamp", 0));
}

// The three flags of a filter message (all false when it does not decode).
struct FilterFlags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

// Reads the flags out of the encoded filter itself, not out of the row's columns. It relies on
// both message types keeping the three booleans in adjacent slots in the order dynamic, sequence,
// session scoped, so the caller passes only the first slot: 5 makes it read 5, 6 and 7, and 3
// makes it read 3, 4 and 5. If a message's field table is reordered, these numbers have to follow.
template <class Message>
FilterFlags flagsOf(const Value::Data& data, int32_t dynamicSlot) {
  FilterFlags flags;
  auto message = Message::createWithBuffer(Value(data));
  if (!message) return flags;
  flags.dynamic = measurement::NANOGetBool(message.get(), dynamicSlot);
  flags.sequence = measurement::NANOGetBool(message.get(), dynamicSlot + 1);
  flags.sessionScoped = measurement::NANOGetBool(message.get(), dynamicSlot + 2);
  return flags;
}

// Audience ID, filter ID, the name column and the data of a filter row.
struct FilterRow {
  int32_t audienceID;
  int32_t filterID;
  std::string name;
  Value::Data data;
};

// Shared first step of both filter mappers, which differ only in the name column and the message
// type. A row without either ID or the name is dropped, while one without data is kept with an
// empty buffer. The casts to 32 bits fit what the update methods write, since they store the IDs
// from 32-bit fields.
std::optional<FilterRow> filterRowFrom(const APMDatabase::Record& row, std::string_view nameColumn) {
  const Value* audience = column(row, "audience_id");
  const Value* filter = column(row, "filter_id");
  const Value* name = column(row, nameColumn);
  if (!audience || !filter || !name) return std::nullopt;
  const Value* data = column(row, "data");
  return FilterRow{static_cast<int32_t>(audience->asInt64()), static_cast<int32_t>(filter->asInt64()),
                   name->asString(), data ? data->asData() : Value::Data()};
}

std::optional<APMEventFilter> eventFilterFromRow(const APMDatabase::Record& row, Error*) {
  std::optional<FilterRow> parts = filterRowFrom(row, "event_name");
  if (!parts) return std::nullopt;
  FilterFlags flags = flagsOf<measurement::APMPBEventFilter>(parts->data, 5);
  // The session scope comes from the decoded data here, although the row also has a session_scoped
  // column. That column serves the SQL in allSessionScopedFilters, so the two must agree.
  return APMEventFilter(parts->audienceID, parts->filterID, std::move(parts->name), std::move(parts->data),
                        flags.sessionScoped, flags.dynamic, flags.sequence);
}

std::optional<APMPropertyFilter> propertyFilterFromRow(const APMDatabase::Record& row, Error*) {
  std::optional<FilterRow> parts = filterRowFrom(row, "property_name");
  if (!parts) return std::nullopt;
  FilterFlags flags = flagsOf<measurement::APMPBPropertyFilter>(parts->data, 3);
  return APMPropertyFilter(parts->audienceID, parts->filterID, std::move(parts->name), std::move(parts->data),
                           flags.sessionScoped, flags.dynamic, flags.sequence);
}

// Only the audience ID is required. Missing or non-blob current results become an empty buffer,
// while missing previous results become nullopt, so callers can tell "no earlier results" from
// results that exist.
std::optional<APMFilterResult> filterResultFromRow(const APMDatabase::Record& row, Error*) {
  const Value* audience = column(row, "audience_id");
  if (!audience) return std::nullopt;
  const Value* current = column(row, "current_results");
  const Value* previous = column(row, "previous_results");
  std::optional<Value::Data> previousData;
  if (previous && previous->isData()) previousData = previous->asData();
  return APMFilterResult(static_cast<int32_t>(audience->asInt64()),
                         current && current->isData() ? current->asData() : Value::Data(), std::move(previousData));
}

// "(audience_id=A AND filter_id=F) OR ..." for the filters.
template <class Filter>
std::string filterCondition(const std::vector<Filter>& filters) {
  // Two filters of audience 7 with IDs 1 and 2 give "(audience_id=7 AND filter_id=1) OR
  // (audience_id=7 AND filter_id=2)". Only integers go into the text, so nothing needs quoting or
  // binding and the callers pass no arguments. An empty list would give an empty condition, which
  // is why the delete methods reject it first.
  std::string condition;
  for (const Filter& filter : filters) {
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(filter.audienceID()) +
                 " AND filter_id=" + std::to_string(filter.filterID()) + ")";
  }
  return condition;
}

}  // namespace

// Picks the column type from the value's own type: text, then double, and whatever is left is
// taken as an integer. A new kind of APMValue would need its own branch before the last line, or
// it would be stored through int64Value.
Value APMColumnObjectFromValue(const APMValue& value) {
  if (const std::string* string = value.stringValue()) return Value(*string);
  if (value.isDouble()) return Value(value.doubleValue());
  return Value(value.int64Value());
}

// --- user attributes ------------------------------------------------------------------

std::optional<int64_t> APMDatabase::publicUserAttributeCount(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // The escape makes the underscore literal, so "_ltv_USD" is left out and "level" is counted.
  // Unescaped, "_%" would match every name of one character or more, and NOT LIKE would then count
  // none of them.
  auto count =
      store->numberForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
  if (!count) return std::nullopt;
  return count->asInt64();
}

// Counts every attribute of the origin, internal names with a leading underscore included, unlike
// publicUserAttributeCount. Nullopt means the query could not be answered, and an origin without
// attributes gives 0.
std::optional<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin, Error* error) {
  if (!APMCheckTrue(!origin.empty(), error, kAPMErrorBadArgument, "Received empty user property origin for count query"))
    return std::nullopt;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto count = store->numberForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)}, error);
  if (!count) return std::nullopt;
  return count->asInt64();
}

// The result has three states: true, false, and nullopt for a bad name or a failed query. Callers
// must look at the value inside, since an optional holding false still tests as true.
std::optional<bool> APMDatabase::containsUserAttributeWithName(const std::string& name, Error* error) {
  if (!APMCheckTrue(!name.empty(), error, kAPMErrorBadArgument, "Received empty user property name for exists query"))
    return std::nullopt;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // EXISTS yields one row holding 0 or 1 even when nothing matches, so an unknown name arrives as
  // false and is not mistaken for a query without a result.
  auto exists = store->numberForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                                      {Value(name)}, error);
  if (!exists) return std::nullopt;
  return exists->asBool();
}

// Nullopt covers both a failed read and a name that isn't stored, so the return value alone can't
// tell them apart.
std::optional<APMUserAttribute> APMDatabase::userAttributeWithName(const std::string& name, Error* error) {
  auto rows = dataTypesFromTable<APMUserAttribute>(kAPMUserAttributesTable, "name", Value(name), error,
                                                   userAttributeFromRow);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

std::optional<std::vector<APMUserAttribute>> APMDatabase::allLifetimeValueUserAttributes(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // The prefix is compared as it is written: under LIKE its underscores
  // would match any character, and a property such as "altvalue" would pass
  // for a currency total.
  auto rows = store->recordsForQuery(
      "SELECT * FROM user_attributes WHERE substr(name, 1, 5) = ? ORDER BY set_timestamp DESC", {Value("_ltv_")},
      error);
  if (!rows) return std::nullopt;
  std::vector<APMUserAttribute> attributes;
  for (const Record& row : *rows) {
    std::optional<APMUserAttribute> attribute = userAttributeFromRow(row, error);
    // One unusable row fails the whole call instead of being skipped, so a caller never gets a
    // partial list of totals. The error is set here because the mapper leaves it untouched.
    if (!attribute) {
      APMSetError(error, kAPMErrorOperationFailed, "Received empty dictionary for getting user property");
      return std::nullopt;
    }
    attributes.push_back(std::move(*attribute));
  }
  return attributes;
}

// Reads the attributes up to the limit and, unless internal ones are wanted, filters them in
// memory. The two modes report failure differently: with internal ones included a failed read
// stays nullopt, otherwise it becomes an empty list.
std::optional<std::vector<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(bool includeInternal,
                                                                                          Error* error) {
  auto all = allDataTypesFromTable<APMUserAttribute>(kAPMUserAttributesTable, kUserAttributesLimit, error,
                                                     userAttributeFromRow);
  if (includeInternal) return all;
  std::vector<APMUserAttribute> publicOnes;
  if (!all) return publicOnes;
  const APMNameMap& publicNames = APMUserPropertyNameMap();
  for (APMUserAttribute& attribute : *all) {
    const std::string& name = attribute.name();
    // Stricter than the SQL in publicUserAttributeCount, which looks only at the leading
    // underscore. Names with a reserved prefix and names listed in the map are dropped here as
    // well, so this list can be shorter than that count.
    if (name.empty() || name.front() == '_' || APMDataTypeValidator::hasReservedPrefixes(name) ||
        publicNames.contains(name)) {
      continue;
    }
    // The name reference above points into the attribute, so the move has to stay after the last
    // use of the name.
    publicOnes.push_back(std::move(attribute));
  }
  return publicOnes;
}

// Checks the attribute before touching the table, then upserts it with its name as the key. The
// checks use different error codes: an empty origin is a failed operation, while an empty name or
// string value is a bad argument.
bool APMDatabase::updateUserAttribute(const APMUserAttribute& attribute, Error* error) {
  if (attribute.origin().empty()) {
    APMSetError(error, kAPMErrorOperationFailed,
                "Received user property with empty origin for getting dictionary representation");
    return false;
  }
  if (attribute.name().empty()) {
    APMSetError(error, kAPMErrorBadArgument,
                "Received user property with empty name for getting dictionary representation");
    return false;
  }
  // Only text can fail this test. For a number stringValue gives null, so a value of 0 is stored
  // like any other.
  if (const std::string* string = attribute.value().stringValue(); string && string->empty()) {
    APMSetError(error, kAPMErrorBadArgument, "Received empty string value for user property");
    return false;
  }
  const Record record = {{"origin", Value(attribute.origin())},
                         {"name", Value(attribute.name())},
                         {"value", APMColumnObjectFromValue(attribute.value())},
                         {"set_timestamp", Value(attribute.lastSetTimestamp())}};
  return upsertDataType(record, kAPMUserAttributesTable, "name", Value(attribute.name()), kUserAttributesLimit, error);
}

bool APMDatabase::deleteUserAttributeWithName(const std::string& name, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordFromTable(kAPMUserAttributesTable, "name", Value(name), error);
}

// --- audience filters -----------------------------------------------------------------

std::optional<std::vector<APMEventFilter>> APMDatabase::eventFiltersForEventName(const std::string& eventName,
                                                                                 Error* error) {
  if (!APMCheckTrue(!eventName.empty(), error, kAPMErrorBadArgument, "Received empty event name for getting event filters"))
    return std::nullopt;
  return dataTypesFromTable<APMEventFilter>(kAPMEventFiltersTable, "event_name", Value(eventName), error,
                                            eventFilterFromRow);
}

std::optional<std::vector<APMPropertyFilter>> APMDatabase::propertyFiltersForPropertyName(
    const std::string& propertyName, Error* error) {
  if (!APMCheckTrue(!propertyName.empty(), error, kAPMErrorBadArgument,
                    "Received empty property name for getting property filters"))
    return std::nullopt;
  return dataTypesFromTable<APMPropertyFilter>(kAPMPropertyFiltersTable, "property_name", Value(propertyName), error,
                                               propertyFilterFromRow);
}

// Filters are checked and written one at a time, and the loop stops at the first failure. With
// three filters of which the second has empty data, the first is already upserted and the third is
// never reached. Nothing in this method undoes the earlier rows, so a caller that needs all or
// nothing must arrange that around the call.
bool APMDatabase::updateEventFilters(const std::vector<APMEventFilter>& filters, Error* error) {
  if (!APMCheckTrue(!filters.empty(), error, kAPMErrorBadArgument, "Received empty event filters to update"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  for (const APMEventFilter& filter : filters) {
    if (!APMCheckTrue(!filter.eventName().empty(), error, kAPMErrorOperationFailed,
                      "Received event filter with empty event name for getting dictionary representation") ||
        !APMCheckTrue(!filter.data().empty(), error, kAPMErrorOperationFailed,
                      "Received event filter with empty data for getting dictionary representation")) {
      return false;
    }
    // The session flag is also inside the encoded data, but it gets its own column so that
    // allSessionScopedFilters can select on it in SQL without decoding each message.
    const Record record = {{"audience_id", Value(filter.audienceID())},
                           {"filter_id", Value(filter.filterID())},
                           {"event_name", Value(filter.eventName())},
                           {"data", Value(filter.data())},
                           {"session_scoped", Value(filter.isSessionScoped())}};
    if (!store->upsertRecord(record, kAPMEventFiltersTable, error)) return false;
  }
  return true;
}

// Works like updateEventFilters, with the property name in place of the event name, and likewise
// leaves rows written before a failing filter in place.
bool APMDatabase::updatePropertyFilters(const std::vector<APMPropertyFilter>& filters, Error* error) {
  if (!APMCheckTrue(!filters.empty(), error, kAPMErrorBadArgument, "Received empty property filters to update"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  for (const APMPropertyFilter& filter : filters) {
    if (!APMCheckTrue(!filter.propertyName().empty(), error, kAPMErrorOperationFailed,
                      "Received property filter with empty property name for getting dictionary representation") ||
        !APMCheckTrue(!filter.data().empty(), error, kAPMErrorOperationFailed,
                      "Received property filter with empty data for getting dictionary representation")) {
      return false;
    }
    const Record record = {{"audience_id", Value(filter.audienceID())},
                           {"filter_id", Value(filter.filterID())},
                           {"property_name", Value(filter.propertyName())},
                           {"data", Value(filter.data())},
                           {"session_scoped", Value(filter.isSessionScoped())}};
    if (!store->upsertRecord(record, kAPMPropertyFiltersTable, error)) return false;
  }
  return true;
}

// Rows are matched by audience ID and filter ID alone. The event name and data of the filters
// passed in play no part, so a filter built with just the right IDs is enough.
bool APMDatabase::deleteEventFilters(const std::vector<APMEventFilter>& filters, Error* error) {
  if (!APMCheckTrue(!filters.empty(), error, kAPMErrorBadArgument, "Received empty event filters to delete"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  // The result tells whether the delete went through, not whether a row matched.
  return store && store->deleteRecordsFromTable(kAPMEventFiltersTable, filterCondition(filters), {}, error);
}

bool APMDatabase::deletePropertyFilters(const std::vector<APMPropertyFilter>& filters, Error* error) {
  if (!APMCheckTrue(!filters.empty(), error, kAPMErrorBadArgument, "Received empty property filters to delete"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordsFromTable(kAPMPropertyFiltersTable, filterCondition(filters), {}, error);
}

// Empties the event filter table only. Property filters and stored filter results have their own
// tables and need their own calls.
bool APMDatabase::deleteAllEventFilters(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteAllRecordsFromTable(kAPMEventFiltersTable, error);
}

bool APMDatabase::deleteAllPropertyFilters(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteAllRecordsFromTable(kAPMPropertyFiltersTable, error);
}

std::optional<std::vector<int32_t>> APMDatabase::allAudienceIDs(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // UNION drops duplicates across the two tables: event filters for audiences 3 and 5 with
  // property filters for 5 and 9 give 3, 5 and 9 once each. UNION ALL would repeat 5. No order is
  // requested, so callers should not count on one.
  auto rows = store->recordsForQuery(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {}, error);
  if (!rows) return std::nullopt;
  std::vector<int32_t> ids;
  for (const Record& row : *rows) {
    const Value* id = column(row, "audience_id");
    if (!id) {
      APMSetError(error, kAPMErrorBadArgument, "Received nil audience ID for querying all audience IDs");
      return std::nullopt;
    }
    ids.push_back(static_cast<int32_t>(id->asInt64()));
  }
  return ids;
}

// Groups the filter IDs by audience. An audience without session-scoped filters has no entry at
// all, because entries are created only when a first filter is added.
std::optional<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // UNION merges equal pairs, so an event filter and a property filter that share audience 4 and
  // filter 1 yield a single 1 under key 4. The result doesn't say which table an ID came from.
  auto rows = store->recordsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION "
      "SELECT audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, std::vector<int32_t>> filters;
  for (const Record& row : *rows) {
    const Value* audience = column(row, "audience_id");
    const Value* filter = column(row, "filter_id");
    // A row lacking either ID is skipped and the rest are still returned, whereas allAudienceIDs
    // fails the whole call on a missing ID.
    if (!audience || !filter) continue;
    filters[static_cast<int32_t>(audience->asInt64())].push_back(static_cast<int32_t>(filter->asInt64()));
  }
  return filters;
}

// --- filter results -------------------------------------------------------------------

std::optional<APMFilterResult> APMDatabase::filterResultForAudienceID(int32_t audienceID, Error* error) {
  auto rows = dataTypesFromTable<APMFilterResult>(kAPMAudienceFilterValuesTable, "audience_id", Value(audienceID),
                                                  error, filterResultFromRow);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// Returns a plain map, so a failed read and an empty table both look like an empty map, and
// callers that care must look at the error.
std::map<int32_t, APMFilterResult> APMDatabase::allFilterResults(Error* error) {
  std::map<int32_t, APMFilterResult> results;
  auto all = allDataTypesFromTable<APMFilterResult>(kAPMAudienceFilterValuesTable, -1, error, filterResultFromRow);
  if (!all) return results;
  // std::move is only a cast here. The result is moved from inside insert_or_assign, after its
  // audience ID has been read for the key. Should two rows share an audience, the later one wins.
  for (APMFilterResult& result : *all) results.insert_or_assign(result.audienceID(), std::move(result));
  return results;
}

// Writes one row per audience and stops at the first result with empty current data. Results
// before it have been upserted by then and are not undone here.
bool APMDatabase::updateFilterResults(const std::vector<APMFilterResult>& results, Error* error) {
  if (!APMCheckTrue(!results.empty(), error, kAPMErrorBadArgument, "Received empty filter results to update"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  for (const APMFilterResult& result : results) {
    if (!APMCheckTrue(!result.currentResults().empty(), error, kAPMErrorOperationFailed,
                      "Received filter result with empty data for getting dictionary representation")) {
      return false;
    }
    const auto& previous = result.previousResults();
    const Record record = {{"audience_id", Value(result.audienceID())},
                           {"current_results", Value(result.currentResults())},
                           {"previous_results", previous && !previous->empty() ? Value(*previous) : Value()}};
    if (!store->upsertRecord(record, kAPMAudienceFilterValuesTable, error)) return false;
  }
  return true;
}

bool APMDatabase::deleteFilterResults(const std::vector<APMFilterResult>& results, Error* error) {
  if (!APMCheckTrue(!results.empty(), error, kAPMErrorBadArgument, "Received empty filter results to delete"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  // The set removes repeated audiences and sorts the rest, so results for 9, 2 and 9 produce
  // "audience_id IN (2,9)". The IDs are integers and can go straight into the text without bound
  // arguments.
  std::set<int32_t> ids;
  for (const APMFilterResult& result : results) ids.insert(result.audienceID());
  std::string list;
  for (int32_t id : ids) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  // Whatever the delete returns inside the optional is dropped. True means it ran, even when none
  // of the audiences had a stored row.
  return store->deleteRecordsFromTable(kAPMAudienceFilterValuesTable, "audience_id IN (" + list + ")", {}, error)
      .has_value();
}

}  // namespace tessera
