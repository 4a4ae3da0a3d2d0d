// Event sampling of APMMeasurement: of each sampled name one event in N is
// kept, and the first of a name on a new day always. The per-name state
// lives in the event-aggregates rows; everything runs on the worker queue
// inside the bundling transaction.
#include <cmath>
#include <map>

#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRandomSource.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMNameMaps.h"

namespace tessera {

using namespace tessera::measurement;

namespace {

using foundation::Value;
using measurement::APMPBEvent;
using measurement::APMPBEventParam;

// The day of a time in milliseconds, in the account's time zone.
int32_t samplingDay(int64_t milliseconds, int32_t offsetMinutes) {
  // The time-zone offset is added before dividing, so the day turns at local midnight. At
  // 82,800,000 ms (23:00) and an offset of 120 minutes, 82,800 + 7,200 = 90,000 seconds, which
  // gives day 1; with offset 0 it gives day 0.
  const double day = (static_cast<double>(milliseconds) / 1000.0 + offsetMinutes * 60.0) / 86400.0;
  return static_cast<int32_t>(std::trunc(day));
}

// The pointer returned belongs to an element of params, so it must not be used after that vector
// is gone.
const APMPBEventParam* findParam(const std::vector<std::unique_ptr<APMPBEventParam>>& params, const char* name) {
  for (const auto& param : params) {
    const Value paramName = measurement::NANOGetString(param.get(), kParamName);
    if (paramName.isString() && paramName.asString() == name) return param.get();
  }
  return nullptr;
}

// Adds name = value unless the event has a parameter of that name.
void addIntegerParam(APMPBEvent& event, const char* name, int64_t value, int64_t failureCode,
                     const char* failureMessage) {
  // This is a local vector: the added parameter reaches the event through NANOSetArray at the end.
  // The value already on the event wins, so a present "_sr" is left as it was.
  auto params = measurement::NANOGetArray<APMPBEventParam>(&event, kEventParams);
  if (findParam(params, name)) {
    APMMeasurement::monitor()->log(APMLogLevel::WarningSampled, 23156, "Event parameter already exists. Parameter name",
                                   std::string(name));
    return;
  }
  std::unique_ptr<APMPBEventParam> param = APMPBEventParam::createWithMessageInfo(nullptr);
  // A failed creation costs the event this one parameter, not its place in the batch. The code
  // passed in tells the log which parameter it was.
  if (!param) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, failureCode, failureMessage);
    return;
  }
  measurement::NANOSetString(param.get(), kParamName, Value(name));
  measurement::NANOSetInt64(param.get(), kParamInt, value);
  params.push_back(std::move(param));
  measurement::NANOSetArray(&event, kEventParams, params);
}

}  // namespace

// False means that the event skips the roll and is kept, not that it is dropped. A name without a
// configured rate leaves before the rate is read, so the warning is confined to configured rates
// of 1 or less.
bool APMMeasurement::canEventBeSampled(const APMPBEvent& event) {
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  if (!config->isEventSamplingEnabled()) return false;
  const Value name = measurement::NANOGetString(&event, kEventName);
  if (!name.isString() || !config->eventHasSamplingRate(name.asString())) return false;
  if (config->samplingRateForEvent(name.asString()) <= 1) {
    monitor()->log(APMLogLevel::WarningSilent, 23154, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

// A draw of 0 keeps the event. Rates of 1 or less return before the draw, so the cast to unsigned
// does not see a zero or negative bound.
bool APMMeasurement::isEventBundledAfterRoll(int32_t rate) {
  if (rate <= 1) return true;
  return APMRandomSource::defaultSource()->uniform(static_cast<uint32_t>(rate)) == 0;
}

// Decisions are made against a cache of all rows and written back after the loop, so a later event
// in the batch sees the marks left by an earlier one of the same name. Nullopt means that the
// database failed and the batch is lost; an empty list means that no event was kept.
std::optional<APMMeasurement::APMPBEventList> APMMeasurement::sampleEvents(APMPBEventList events,
                                                                          foundation::Error* error) {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return std::nullopt;
  foundation::Error readError;
  std::optional<std::vector<APMEventAggregates>> rows = database->allEventAggregates(&readError);
  if (!rows) {
    monitor()->log(APMLogLevel::ErrorSampled, 23157, "Unable to query all event aggregates for cache. error",
                   readError);
    foundation::setError(error, readError);
    return std::nullopt;
  }
  std::map<std::string, APMEventAggregates, std::less<>> cache;
  for (APMEventAggregates& row : *rows) {
    // The name is copied out before the row is moved into the map. Were two rows to share a name,
    // the later one would replace the earlier.
    std::string name = row.name();
    if (!name.empty()) cache.insert_or_assign(std::move(name), std::move(row));
  }

  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const int32_t offsetMinutes = config->analyticsAccountTimeZoneOffsetMinutes();
  APMPBEventList kept;
  for (std::unique_ptr<APMPBEvent>& event : events) {
    const Value nameValue = measurement::NANOGetString(event.get(), kEventName);
    if (!nameValue.isString() || nameValue.asString().empty()) {
      monitor()->log(APMLogLevel::ErrorSilent, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    const std::string& name = nameValue.asString();
    const int64_t milliseconds = measurement::NANOGetInt64(event.get(), kEventTimestamp);
    const int32_t day = samplingDay(milliseconds, offsetMinutes);
    const double seconds = static_cast<double>(milliseconds) / 1000.0;
    auto row = cache.find(name);
    // Null when the name has no row. Such an event is still sampled, but nothing about it is
    // remembered for the next one. The loop adds no entries to the cache.
    APMEventAggregates* aggregates = row == cache.end() ? nullptr : &row->second;
    auto markBundled = [&] {
      if (!aggregates) return;
      aggregates->setLastBundledTimestamp(seconds);
      aggregates->setLastBundledDay(day);
    };

    // Events outside sampling still mark their day. If their name gets a rate later that day, the
    // exemption for the first event of the day is already used up.
    if (!canEventBeSampled(*event)) {
      markBundled();
      kept.push_back(std::move(event));
      continue;
    }
    const int32_t rate = config->samplingRateForEvent(name);
    // The roll comes before the day check, so an event that wins it carries "_sr" but not "_efs".
    // Winning also clears the complex event ID left by an earlier dropped event.
    if (isEventBundledAfterRoll(rate)) {
      if (aggregates) {
        aggregates->setLastSamplingRate(rate);
        aggregates->setLastSampledComplexEventID(std::nullopt);
      }
      markBundled();
      addIntegerParam(*event, "_sr", rate, 23153, "Failed to create sampling rate parameter");
      kept.push_back(std::move(event));
      continue;
    }
    // Day 0 stands for "not known", as does a missing row. The event's own previous timestamp then
    // decides.
    int32_t lastDay = aggregates ? aggregates->lastBundledDay() : 0;
    if (lastDay == 0) {
      const int64_t previous = measurement::NANOHasField(event.get(), kEventPreviousTimestamp)
                                   ? measurement::NANOGetInt64(event.get(), kEventPreviousTimestamp)
                                   : 0;
      // With no previous timestamp this gives day 0, which differs from a present-day event's day,
      // so the event is kept. For example, with a last day of 19800 and an event on day 19801, a
      // lost roll still keeps the event; the next loser on 19801 is dropped if the name has a row.
      lastDay = samplingDay(previous, offsetMinutes);
    }
    if (aggregates) aggregates->setLastSamplingRate(rate);
    if (lastDay == day) {
      // One of this name was kept today: this one is dropped.
      if (aggregates) {
        // An event without "_eid" leaves the ID recorded earlier in place.
        auto params = measurement::NANOGetArray<APMPBEventParam>(event.get(), kEventParams);
        if (const APMPBEventParam* complexID = findParam(params, "_eid")) {
          aggregates->setLastSampledComplexEventID(measurement::NANOGetInt64(complexID, kParamInt));
        }
      }
      continue;
    }
    // The first of its name on a new day is kept whatever the roll said.
    markBundled();
    addIntegerParam(*event, "_sr", rate, 23153, "Failed to create sampling rate parameter");
    addIntegerParam(*event, "_efs", 1, 23158, "Failed to create exempt from sampling parameter");
    if (aggregates) aggregates->setLastExemptFromSampling(true);
    kept.push_back(std::move(event));
  }

  // Rows are read again so that fields other than the five set below keep their database values.
  // The loop covers all cached names, including those with no event in this batch.
  for (const auto& [name, cached] : cache) {
    foundation::Error rowError;
    std::optional<APMEventAggregates> fresh = database->eventAggregatesWithName(name, &rowError);
    // Rows written before a failure stay written as far as this loop is concerned; undoing them is
    // up to the surrounding transaction.
    if (!fresh) {
      monitor()->log(APMLogLevel::ErrorSampled, 23151,
                     "Unable to query event aggregates to update database. Name, error", APMEventNameDescription(name),
                     rowError);
      foundation::setError(error, rowError);
      return std::nullopt;
    }
    // A timestamp of 0 means that no bundling was recorded, so it must not overwrite the stored
    // one. The other four fields are copied as they are.
    if (cached.lastBundledTimestamp() != 0) fresh->setLastBundledTimestamp(cached.lastBundledTimestamp());
    fresh->setLastSamplingRate(cached.lastSamplingRate());
    fresh->setLastSampledComplexEventID(cached.lastSampledComplexEventID());
    fresh->setLastExemptFromSampling(cached.lastExemptFromSampling());
    fresh->setLastBundledDay(cached.lastBundledDay());
    foundation::Error updateError;
    if (!database->updateEventAggregates(*fresh, &updateError)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23152,
                     "Failed to update event aggregates after removing removing events due to sampling. Error",
                     updateError);
      foundation::setError(error, updateError);
      return std::nullopt;
    }
  }
  return kept;
}

}  // namespace tessera
