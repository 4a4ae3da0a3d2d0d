// The storing unit of one event, called directly: what the engine writes for
// one event in one exclusive transaction (the user properties read, the
// event's counter row, the metadata stored once, the trimming, the raw-event
// row and the day's counts), with the metadata and its fingerprint made
// beforehand. The baseline of the benchmarks that time the database's part
// of an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measurement/store/APMDatabase.h"
#include "platform/foundation/Value.h"

namespace tessera::bench {

// False when any step failed. i numbers the event (the counters' values).
inline bool storeEvent(APMDatabase& database, const measurement::APMPBMeasurementBundle& metadata,
                       int64_t fingerprint, const APMEvent& event, int i) {
  using Record = APMDatabase::Record;
  using foundation::Value;
  return database.performTransaction([&] {
    auto properties = database.allDataTypesFromTable<Record>(
        "user_attributes", 1000, nullptr, [](const Record& row, foundation::Error*) { return std::optional(row); });
    if (!properties) return false;
    const Record counter = {{"name", Value(event.name())},
                            {"lifetime_count", Value(i)},
                            {"current_bundle_count", Value(i)},
                            {"last_fire_timestamp", Value(event.timestamp())}};
    if (!database.upsertDataType(counter, "events", "name", Value(event.name()), 1000, nullptr)) return false;
    if (!database.insertIfNotExistsRawEventMetadata(metadata, nullptr)) return false;
    if (!database.deleteRawEventsOverAbsoluteLimit(nullptr)) return false;
    if (!database.insertRawEvent(&event, fingerprint, false, nullptr)) return false;
    const Record daily = {{"day", Value(19723)}, {"daily_events_count", Value(i)}};
    return database.updateDataType(daily, "app_metadata", "rowid", Value(1), nullptr);
  });
}

}  // namespace tessera::bench
