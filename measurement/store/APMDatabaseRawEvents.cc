// APMDatabase: raw events and the metadata they were logged under.
#include <algorithm>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMTunables.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "platform/base/Clock.h"
#include "support/sqlite/Statement.h"

namespace tessera {

using namespace tessera::measurement;

using foundation::Error;
using foundation::Value;
using measurement::APMPBEvent;
using measurement::APMPBEventParam;
using measurement::APMPBMeasurementBundle;

namespace {

// The scalar a parameter message holds (string, then integer, then double),
// or nullopt when it holds none of them.
std::optional<Value> scalarOf(const APMPBEventParam& param) {
  if (NANOHasField(&param, kParamString)) {
    Value text = NANOGetString(&param, kParamString);
    // A string field that is set but does not read back as a string is passed over, so the integer
    // and double slots are still tried.
    if (text.isString()) return text;
  }
  if (NANOHasField(&param, kParamInt)) return Value(NANOGetInt64(&param, kParamInt));
  if (NANOHasField(&param, kParamDouble)) return Value(NANOGetDouble(&param, kParamDouble));
  return std::nullopt;
}

// One array item: its children are its named fields. A field without a name
// cannot be kept under a key, and one that is itself an array cannot be an
// item's field: both are left out.
Value itemFromProto(const APMPBEventParam& item) {
  Value fields = Value::dictionary();
  for (const auto& child : NANOGetArray<APMPBEventParam>(&item, kParamItems)) {
    const Value name = NANOGetString(child.get(), kParamName);
    if (!name.isString() || name.asString().empty()) continue;
    // A child without a scalar adds no key. An item left with no usable child still comes back as
    // an empty dictionary, so the array keeps its length and the positions of its items.
    if (std::optional<Value> value = scalarOf(*child)) fields.set(name.asString(), std::move(*value));
  }
  return fields;
}

}  // namespace

// A top-level parameter: name -> value, or nullopt with the reason.
std::optional<std::pair<std::string, APMValue>> APMEventParameterFromProto(const APMPBEventParam* param,
                                                                          Error* error) {
  if (!APMCheckNotNull(param, error, kAPMErrorBadArgument, "Failed to parse empty event params data"))
    return std::nullopt;
  const Value name = NANOGetString(param, kParamName);
  if (!APMCheckTrue(name.isString() && !name.asString().empty(), error, kAPMErrorBadArgument,
                    "Event parameter name is empty"))
    return std::nullopt;
  // A scalar wins over items: the array branch below is reached only when none of the three scalar
  // fields gives a value.
  if (std::optional<Value> scalar = scalarOf(*param)) {
    if (scalar->isString()) return std::pair(name.asString(), APMValue(scalar->asString()));
    if (scalar->isInteger()) return std::pair(name.asString(), APMValue(scalar->asInt64()));
    // scalarOf builds strings, integers and doubles only, so what is left here is a double.
    return std::pair(name.asString(), APMValue(scalar->asDouble()));
  }
  Value::Array items;
  for (const auto& item : NANOGetArray<APMPBEventParam>(param, kParamItems)) items.push_back(itemFromProto(*item));
  return std::pair(name.asString(), APMValue(std::move(items)));
}

std::optional<APMRawEventData> APMRawEventData::create(const APMEvent* rawEvent, int64_t rowID,
                                                       int64_t metadataFingerprint) {
  if (!rawEvent) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 28000,
                             "Failed to create raw event data. Received invalid raw event.");
    return std::nullopt;
  }
  // Copies the event, so the caller's stays as it was, and leaves the row ID check to the overload
  // that takes it by move.
  return create(APMEvent(*rawEvent), rowID, metadataFingerprint);
}

std::optional<APMRawEventData> APMRawEventData::create(APMEvent&& rawEvent, int64_t rowID,
                                                       int64_t metadataFingerprint) {
  // Zero passes on purpose: insertRawEvent builds its data with row ID 0, before the row exists.
  if (rowID < 0) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 28001,
                             "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
    return std::nullopt;
  }
  return APMRawEventData(std::move(rawEvent), rowID, metadataFingerprint);
}

// --- metadata ----------------------------------------------------------------

bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata, Error* error) {
  const Value encoding = metadata.protoBuffer();
  // The key is taken from the serialized bytes, so bundles that encode alike share one metadata
  // row, and a change in the encoding alone gives a new fingerprint and a new row.
  const int64_t fingerprint = apm_64LSBMD5(encoding.asData());
  // The lookup reports into an error of its own. A row that is missing, empty or unreadable counts
  // as absent and leads on to the upsert, without leaving a stale error with a caller whose insert
  // then succeeds.
  Error lookupError;
  if (queryRawEventsMetadataWithFingerprint(fingerprint, &lookupError)) return true;
  if (!APMCheckTrue(encoding.isData() && !encoding.asData().empty(), error, kAPMErrorOperationFailed,
                    "Received empty measurement bundle metadata for getting dictionary representation"))
    return false;
  const Record row = {{"metadata_fingerprint", Value(fingerprint)}, {"metadata", encoding}};
  return upsertDataType(row, kAPMRawEventsMetadataTable, "metadata_fingerprint", Value(fingerprint),
                        kAPMRawEventsMetadataLimit, error);
}

std::unique_ptr<APMPBMeasurementBundle> APMDatabase::queryRawEventsMetadataWithFingerprint(int64_t fingerprint,
                                                                                           Error* error) {
  using Bundle = std::unique_ptr<APMPBMeasurementBundle>;
  auto bundles = dataTypesFromTable<Bundle>(
      kAPMRawEventsMetadataTable, "metadata_fingerprint", Value(fingerprint), error,
      [](const Record& row, Error* rowError) -> std::optional<Bundle> {
        auto metadata = row.find("metadata");
        if (!APMCheckTrue(metadata != row.end() && metadata->second.isData() && !metadata->second.asData().empty(),
                          rowError, kAPMErrorOperationFailed,
                          "Event metadata should not be empty for getting measurement bundle"))
          return std::nullopt;
        Bundle bundle = APMPBMeasurementBundle::createWithBuffer(metadata->second);
        if (!bundle) return std::nullopt;
        return bundle;
      });
  // Null covers both a failed read and a fingerprint with no row, so the null alone does not tell
  // a caller which of the two happened.
  if (!bundles || bundles->empty()) return nullptr;
  return std::move(bundles->front());
}

// Deletes by fingerprint without looking at raw_events: events that still carry it would lose
// their metadata. deleteUnusedRawEventsMetadata is the variant that checks for such events first.
bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  // The delete answers with an optional count, and && tests only that there is one: removing zero
  // rows is a success, and only a failed statement gives false.
  return store && store->deleteRecordsFromTable(kAPMRawEventsMetadataTable, "metadata_fingerprint == ?",
                                                {Value(fingerprint)}, error);
}

// With raw_events empty, NOT IN holds for each metadata row and the whole table is cleared. The
// query relies on fingerprints being stored as numbers, as insertRawEvent does: a single NULL in
// the subquery would make NOT IN true for no row, and nothing would be deleted.
bool APMDatabase::deleteUnusedRawEventsMetadata(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store &&
         store->deleteRecordsFromTable(kAPMRawEventsMetadataTable,
                                       "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)",
                                       {}, error);
}

// --- raw events --------------------------------------------------------------

bool APMDatabase::insertRawEvent(const APMEvent* event, int64_t metadataFingerprint, bool isRealtime, Error* error) {
  if (!APMCheckNotNull(event, error, kAPMErrorBadArgument, "Received empty event for inserting in the database"))
    return false;
  // Built only to check that the event can become raw event data. The record below is filled from
  // the event itself and carries no row ID.
  std::optional<APMRawEventData> data = APMRawEventData::create(event, 0, metadataFingerprint);
  if (!APMCheckTrue(data.has_value(), error, kAPMErrorOperationFailed,
                    "Received empty raw event data for getting dictionary representation"))
    return false;
  // The name has a column of its own.
  std::unique_ptr<APMPBEvent> proto = event->protoEvent();
  // rawEventDataFromColumns takes the name from that column and does not look for it in the blob,
  // so the two methods have to change together.
  NANOClearField(proto.get(), kEventName);
  // The timestamp column keeps the event's seconds with their fraction, while the blob holds whole
  // milliseconds: 1.2345 s stays 1.2345 here and is 1234 there. Reading back uses the column for
  // this time and the blob for the previous timestamp.
  const Record row = {{"name", Value(event->name())},
                      {"timestamp", Value(event->timestamp())},
                      {"metadata_fingerprint", Value(metadataFingerprint)},
                      {"data", proto->protoBuffer()},
                      {"is_realtime", Value(isRealtime)}};
  return insertDataType(row, kAPMRawEventsTable, error);
}

std::optional<std::vector<APMRawEventData>> APMDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, Error* error, const APMSqliteStore::RowFilter& eventFilter) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // SQLite leaves the implicit rowid out of *, so it is selected by name; without it
  // rawEventDataFromColumns would refuse each row. Ascending order means that the limit cuts off
  // the newest events, which stay for a later read.
  std::optional<std::vector<Record>> rows = store->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(fingerprint), Value(kAPMRawEventsReadLimit)}, error, eventFilter);
  if (!rows) return std::nullopt;
  std::vector<APMRawEventData> events;
  Error rowError;
  for (const Record& row : *rows) {
    if (std::optional<APMRawEventData> event = rawEventDataFromDictionary(row, &rowError)) {
      events.push_back(std::move(*event));
    }
  }
  // Rows that cannot be parsed are skipped, and the read fails only if none is left. Of three rows
  // with one damaged, two events come back and the caller's error is not set from rowError; with
  // all three damaged the result is nullopt. No rows at all is a success with an empty vector.
  if (!rows->empty() && events.empty()) {
    foundation::setError(error, rowError);
    return std::nullopt;
  }
  return events;
}

std::optional<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const Record& row, Error* error) {
  if (!APMCheckTrue(!row.empty(), error, kAPMErrorBadArgument, "Received empty dictionary for getting raw event data"))
    return std::nullopt;
  // A column that is not in the record becomes a null Value, so the checks in
  // rawEventDataFromColumns handle an absent column and a NULL in the same way.
  auto column = [&](const char* name) {
    auto it = row.find(name);
    return it == row.end() ? Value() : it->second;
  };
  return rawEventDataFromColumns(
      {column("rowid"), column("data"), column("name"), column("timestamp"), column("metadata_fingerprint")}, error);
}

// Reads the row the statement stands on and does not step it. The query must select rowid, name,
// timestamp, metadata_fingerprint and data in exactly this order, since the columns are picked by
// index; the last line rearranges them into the field order of RawEventColumns.
std::optional<APMRawEventData> APMDatabase::rawEventDataFromRow(const sqlite::Statement& row, Error* error) {
  using Type = sqlite::Statement::ColumnType;
  // As a record would hold them: a NULL, or an empty blob, is no value.
  auto value = [&](int column) {
    switch (row.columnType(column)) {
      case Type::kInteger:
        return Value(row.columnInt64(column));
      case Type::kFloat:
        return Value(row.columnDouble(column));
      case Type::kText:
        return Value(row.columnText(column));
      case Type::kBlob: {
        std::vector<uint8_t> bytes = row.columnBlob(column);
        return bytes.empty() ? Value() : Value(std::move(bytes));
      }
      case Type::kNull:
        break;
    }
    return Value();
  };
  return rawEventDataFromColumns({value(0), value(4), value(1), value(2), value(3)}, error);
}

std::optional<APMRawEventData> APMDatabase::rawEventDataFromColumns(const RawEventColumns& columns, Error* error) {
  const Value& rowID = columns.rowID;
  const Value& data = columns.data;
  const Value& fingerprint = columns.fingerprint;
  if (!APMCheckTrue(rowID.isNumber(), error, kAPMErrorBadArgument, "Unable to find row ID in the database dictionary"))
    return std::nullopt;
  if (!APMCheckTrue(!data.isNull(), error, kAPMErrorBadArgument, "Unable to find event data in the database dictionary"))
    return std::nullopt;
  if (!APMCheckTrue(fingerprint.isNumber(), error, kAPMErrorBadArgument,
                    "Unable to find event metadata in the database dictionary"))
    return std::nullopt;
  // Text where bytes belong is no stored event either.
  std::unique_ptr<APMPBEvent> proto = data.isData() ? APMPBEvent::createWithBuffer(data) : nullptr;
  if (!APMCheckNotNull(proto.get(), error, kAPMErrorOperationFailed, "Failed to parse event from data"))
    return std::nullopt;
  const Value& name = columns.name;
  const double timestamp = columns.timestamp.asDouble();
  // The blob holds milliseconds and APMEvent works in seconds. The divisor is a double to keep the
  // fraction: 1500 gives 1.5, where integer division would give 1.
  const double previousTimestamp = NANOGetInt64(proto.get(), kEventPreviousTimestamp) / 1000.0;
  std::string origin;
  APMRawParameters parameters;
  // The message is read only to be taken apart: its parameters move out.
  for (const auto& param : NANOTakeArray<APMPBEventParam>(proto.get(), kEventParams)) {
    const Value paramName = NANOGetString(param.get(), kParamName);
    // The origin is taken out before the general conversion because APMEvent::create wants it as a
    // separate argument and writes "_o" into the parameters itself.
    if (paramName.isString() && paramName.asString() == "_o") {
      const Value text = NANOHasField(param.get(), kParamString) ? NANOGetString(param.get(), kParamString) : Value();
      if (!APMCheckTrue(text.isString(), error, kAPMErrorPrecondition,
                        "Cannot create an event from database. Origin parameter is not a string"))
        return std::nullopt;
      origin = text.asString();
      continue;
    }
    Error paramError;
    auto parameter = APMEventParameterFromProto(param.get(), &paramError);
    // One bad top-level parameter rejects the whole event, unlike a bad field inside an array
    // item, which itemFromProto just leaves out. The detailed reason in paramError is replaced by
    // one general message.
    if (!parameter) {
      APMSetError(error, kAPMErrorPrecondition, "Failed to parse event params from data");
      return std::nullopt;
    }
    // If a name occurs twice, the later parameter wins.
    parameters.insert_or_assign(parameter->first, std::move(parameter->second));
  }
  // Catches both a message without "_o" and one whose "_o" is an empty string.
  if (!APMCheckTrue(!origin.empty(), error, kAPMErrorPrecondition,
                    "Cannot create an event from database. Missing origin parameter"))
    return std::nullopt;
  // Passed as not public, so the name has to satisfy only the check for internal event names. The
  // parameters go through the sanitizer again here, and a refused origin or name makes the row
  // unreadable.
  std::optional<APMEvent> event =
      APMEvent::create(origin, false, name.asString(), timestamp, previousTimestamp, parameters);
  std::optional<APMRawEventData> result =
      event ? APMRawEventData::create(std::move(*event), rowID.asInt64(), fingerprint.asInt64()) : std::nullopt;
  if (!APMCheckTrue(result.has_value(), error, kAPMErrorPrecondition,
                    "Failed to initialize raw event data from dictionary"))
    return std::nullopt;
  return result;
}

std::optional<int64_t> APMDatabase::nextMetadataFingerprintToProcess(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // In SQLite a bare column beside a single MIN() comes from the row that holds the minimum, so
  // this is the fingerprint of the oldest stored event. Another aggregate added to the query could
  // break that link.
  auto rows = store->recordsForQuery("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (!APMCheckTrue(rows->size() == 1, error, kAPMErrorPrecondition, "Only one event metadata should be processed"))
    return std::nullopt;
  auto fingerprint = rows->front().find("metadata_fingerprint");
  // An aggregate without GROUP BY gives one row even for an empty table, with NULL in it. No
  // events to process therefore ends here: nullopt, with no error set by this check.
  if (fingerprint == rows->front().end() || !fingerprint->second.isNumber()) return std::nullopt;
  return fingerprint->second.asInt64();
}

namespace {

// Takes a null store so that callers can pass sqliteStore(error) straight in. The result has three
// states: nullopt means that the question could not be answered and must not be read as false.
std::optional<bool> booleanFor(APMSqliteStore* store, const std::string& query, const APMSqliteStore::Values& values,
                               Error* error) {
  if (!store) return std::nullopt;
  std::optional<Value> number = store->numberForQuery(query, values, error);
  if (!number) return std::nullopt;
  return number->asBool();
}

}  // namespace

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint, Error* error) {
  return booleanFor(sqliteStore(error),
                    "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                    {Value(fingerprint)}, error);
}

// The bound is inclusive and ignores fingerprints: events logged under other metadata go too if
// their row ID is not above it.
bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordsFromTable(kAPMRawEventsTable, "rowid <= ?", {Value(rowID)}, error);
}

std::optional<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // The row about to be written is the newest of maxEventsStored.
  const int64_t keep = static_cast<int64_t>(APMCurrentTunables()->maxEventsStored()) - 1;
  return store->deleteRecordsFromTable(
      kAPMRawEventsTable, "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(keep)}, error);
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, Error* error) {
  if (!APMCheckTrue(maxAge >= 0, error, kAPMErrorBadArgument,
                    "Cannot delete stale raw events given negative time period"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  // The distance is absolute, so events stamped too far in the future, as after the clock was set
  // back, go as well. At time 1000 with a maximum age of 100, rows at 899 and 1101 are deleted,
  // while 900 and 1100 stay.
  std::optional<int64_t> deleted =
      store->deleteRecordsFromTable(kAPMRawEventsTable, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
                                    {Value(base::Clock::current()->wallTime()), Value(maxAge)}, error);
  if (!deleted) return false;
  // Metadata can lose its last event only if events were deleted, so the sweep is skipped
  // otherwise. If the sweep fails the result is false, although the delete of the events has
  // already run.
  if (*deleted > 0 && !deleteUnusedRawEventsMetadata(error)) return false;
  return true;
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(Error* error) {
  return booleanFor(sqliteStore(error), "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(Error* error) {
  // Looks at the is_realtime column, which is the flag passed to insertRawEvent, and not at the
  // "_r" parameter inside the blob.
  return booleanFor(sqliteStore(error), "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {},
                    error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // This is the highest timestamp, which need not belong to the row inserted last.
  std::optional<Value> latest = store->numberForQuery("SELECT MAX(timestamp) FROM raw_events", {}, error);
  if (!latest) return std::nullopt;
  return latest->asDouble();
}

}  // namespace tessera
