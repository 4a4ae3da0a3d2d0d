// APMDatabase: the app-metadata row (bundling state, the day's counters and
// the stored configuration) and the per-event aggregates.
#include <limits>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseRows.h"
#include "platform/base/Clock.h"

namespace tessera {

using namespace tessera::measurement;

using foundation::Error;
using foundation::Value;
using namespace apm_rows;

namespace {

// Passed as the limit both when all aggregates are read and when one is upserted, so the two stay
// in step through this one constant.
constexpr int64_t kEventsLimit = 1000;

// Turns a row into aggregates for both event readers below. The name must be a string, since it
// identifies the row; the other columns fall back to a default when they cannot be read. The error
// parameter is unnamed and stays untouched, so a nullopt from here carries no reason.
std::optional<APMEventAggregates> aggregatesFromRow(const APMDatabase::Record& row, Error*) {
  const Value* name = column(row, "name");
  if (!name || !name->isString()) return std::nullopt;
  std::optional<APMEventAggregates> aggregates =
      APMEventAggregates::create(name->asString(), int32Column(row, "lifetime_count", 0),
                                 int32Column(row, "current_bundle_count", 0),
                                 int32Column(row, "current_session_count", 0),
                                 doubleColumn(row, "last_fire_timestamp", 0));
  if (!aggregates) return std::nullopt;
  aggregates->setLastBundledTimestamp(doubleColumn(row, "last_bundled_timestamp", 0));
  // The ID stays unset unless the column holds a number, which keeps "no event sampled yet" apart
  // from an ID of 0.
  if (const Value* id = column(row, "last_sampled_complex_event_id"); id && id->isNumber()) {
    aggregates->setLastSampledComplexEventID(id->asInt64());
  }
  // The fallback is 1 here, while the counters and timestamps fall back to 0.
  aggregates->setLastSamplingRate(int32Column(row, "last_sampling_rate", 1));
  aggregates->setLastExemptFromSampling(int32Column(row, "last_exempt_from_sampling", 0) != 0);
  aggregates->setLastBundledDay(int32Column(row, "last_bundled_day", 0));
  return aggregates;
}

}  // namespace

// Reads the three bundling columns of row 1. A failed read and a row that does not exist both come
// back as nullopt.
std::optional<APMAppMetadata> APMDatabase::queryAppMetadata(Error* error) {
  CreateDataTypeBlock<APMAppMetadata> block = [](const Record& row, Error*) -> std::optional<APMAppMetadata> {
    return APMAppMetadata::create(int32Column(row, "last_bundle_index", 0),
                                  doubleColumn(row, "last_bundle_start_timestamp", 0),
                                  doubleColumn(row, "last_bundle_end_timestamp", 0));
  };
  auto rows = dataTypesFromTable<APMAppMetadata>(kAPMAppMetadataTable, "rowid", Value(1), error, block);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The record names just the bundling columns. The day counters and the remote config share row 1
// but are written by updateDailyCounts and updateRemoteConfig, so each writer supplies its own
// columns.
bool APMDatabase::updateAppMetadata(const APMAppMetadata& metadata, Error* error) {
  const Record record = {{"rowid", Value(1)},
                         {"last_bundle_index", Value(metadata.lastBundleIndex())},
                         {"last_bundle_start_timestamp", Value(metadata.lastBundleStartTimestamp())},
                         {"last_bundle_end_timestamp", Value(metadata.lastBundleEndTimestamp())}};
  return updateDataType(record, kAPMAppMetadataTable, "rowid", Value(1), error);
}

// Returns the counters together with the day they were stored for, which may lie in the past;
// nothing is reset here. With day 100 and 5 events stored, a call on day 101 still yields day 100
// and 5 events, so a caller has to compare the day before it adds to a count.
std::optional<APMDailyCounts> APMDatabase::dailyCounts(Error* error) {
  const double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  // Today's index serves as the fallback for a row without a day. Without a persisted config the
  // midnight offset is 0.
  const int32_t today = APMDayIndex(base::Clock::current()->wallTime(), offset);
  CreateDataTypeBlock<APMDailyCounts> block = [today](const Record& row, Error*) -> std::optional<APMDailyCounts> {
    return APMDailyCounts(int32Column(row, "day", today), int32Column(row, "daily_conversions_count", 0),
                          int32Column(row, "daily_events_count", 0), int32Column(row, "daily_public_events_count", 0),
                          int32Column(row, "daily_error_events_count", 0),
                          int32Column(row, "daily_real_time_conversion_events_count", 0));
  };
  auto rows = dataTypesFromTable<APMDailyCounts>(kAPMAppMetadataTable, "rowid", Value(1), error, block);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// The day goes into the same record as the counters, because dailyCounts hands both back and the
// numbers mean nothing without the day they belong to.
bool APMDatabase::updateDailyCounts(const APMDailyCounts& counts, Error* error) {
  const Record record = {{"day", Value(counts.day())},
                         {"daily_conversions_count", Value(counts.conversionsCount())},
                         {"daily_events_count", Value(counts.allEventsCount())},
                         {"daily_public_events_count", Value(counts.publicEventsCount())},
                         {"daily_error_events_count", Value(counts.errorEventsCount())},
                         {"daily_real_time_conversion_events_count", Value(counts.realtimeCount())}};
  return updateDataType(record, kAPMAppMetadataTable, "rowid", Value(1), error);
}

std::optional<int64_t> APMDatabase::publicEventCount(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // In LIKE a bare underscore matches any one character, so '_%' would match every non-empty name.
  // The escape makes it a literal underscore: "_ab" is left out, "ab_c" is counted. An aggregate
  // count yields a row even for an empty table, so no events gives 0 and not a missing result.
  std::optional<Value> count =
      store->numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error);
  if (!count) return std::nullopt;
  return count->asInt64();
}

std::optional<std::vector<APMEventAggregates>> APMDatabase::allEventAggregates(Error* error) {
  return allDataTypesFromTable<APMEventAggregates>(kAPMEventsTable, kEventsLimit, error, aggregatesFromRow);
}

// An event that has no row yet and a query that failed both give nullopt.
std::optional<APMEventAggregates> APMDatabase::eventAggregatesWithName(const std::string& name, Error* error) {
  auto rows = dataTypesFromTable<APMEventAggregates>(kAPMEventsTable, "name", Value(name), error, aggregatesFromRow);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The name is the key of the upsert and the column eventAggregatesWithName searches by, so an
// empty one is refused before anything is written.
bool APMDatabase::updateEventAggregates(const APMEventAggregates& aggregates, Error* error) {
  if (aggregates.name().empty()) {
    APMSetError(error, kAPMErrorBadArgument,
                "Received event aggregates object with empty name for getting dictionary representation");
    return false;
  }
  Record record = {{"name", Value(aggregates.name())},
                   {"lifetime_count", Value(aggregates.lifetimeCount())},
                   {"current_bundle_count", Value(aggregates.currentBundleCount())},
                   {"current_session_count", Value(aggregates.currentSessionCount())},
                   {"last_sampling_rate", Value(aggregates.lastSamplingRate())},
                   {"last_bundled_day", Value(aggregates.lastBundledDay())},
                   {"last_fire_timestamp", Value(aggregates.lastFireTimestamp())},
                   {"last_bundled_timestamp", Value(aggregates.lastBundledTimestamp())},
                   {"last_exempt_from_sampling", Value(aggregates.lastExemptFromSampling())}};
  // Without an ID the column is left out of the record. Writing 0 in its place would make
  // aggregatesFromRow read back a real ID of 0.
  if (aggregates.lastSampledComplexEventID()) {
    record["last_sampled_complex_event_id"] = Value(*aggregates.lastSampledComplexEventID());
  }
  return upsertDataType(record, kAPMEventsTable, "name", Value(aggregates.name()), kEventsLimit, error);
}

// Zeroes one column across the events table in a single call; lifetime and bundle counts are not
// named and keep their values.
bool APMDatabase::clearCurrentSessionCounts(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->updateAllRecordsInTable(kAPMEventsTable, "current_session_count", Value(0), error);
}

// Both checks come before the write, so a config that is empty or lacks an app ID leaves the
// stored one in place.
bool APMDatabase::updateRemoteConfig(const measurement::APMPBMeasurementConfig& config, Error* error) {
  Value bytes = config.protoBuffer();
  if (!bytes.isData() || bytes.empty()) {
    APMSetError(error, kAPMErrorBadArgument, "Invalid measurement config data");
    return false;
  }
  if (measurement::NANOGetString(&config, kConfigAppIDSlot).asString().empty()) {
    APMSetError(error, kAPMErrorBadArgument, "Missing Revavi app ID in measurement configuration");
    return false;
  }
  // The bytes and the time they were stored travel in one record, so a new config does not sit
  // beside the timestamp of the one before.
  const Record record = {{"remote_config_data", std::move(bytes)},
                         {"remote_config_timestamp", Value(base::Clock::current()->wallTime())}};
  return updateDataType(record, kAPMAppMetadataTable, "rowid", Value(1), error);
}

// Moves the timestamp without touching the config bytes. It is the same column that
// updateRemoteConfig fills, so the later of the two calls decides what
// lastRemoteConfigUpdateTimestamp returns.
bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error) {
  return updateDataType({{"remote_config_timestamp", Value(timestamp)}}, kAPMAppMetadataTable, "rowid", Value(1),
                        error);
}

std::unique_ptr<measurement::APMPBMeasurementConfig> APMDatabase::queryMeasurementConfigWithError(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return nullptr;
  // The query names no row, although the writers address row 1; it relies on the table holding
  // that single row.
  auto rows = store->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return nullptr;
  const Value* data = column(rows->front(), "remote_config_data");
  // No stored config is an ordinary state and sets no error at this point, whereas bytes that fail
  // to parse are reported as corrupted below. A caller that gets nullptr needs the error to tell
  // the two apart.
  if (!data || !data->isData() || data->empty()) return nullptr;
  auto config = measurement::APMPBMeasurementConfig::createWithBuffer(*data);
  if (!config) APMSetError(error, kAPMErrorPrecondition, "Remote config data is corrupted");
  return config;
}

std::optional<double> APMDatabase::lastRemoteConfigUpdateTimestamp(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  std::optional<Value> timestamp =
      store->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
  if (!timestamp) return std::nullopt;
  return timestamp->asDouble();
}

}  // namespace tessera
