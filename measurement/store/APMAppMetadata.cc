/*
 * Keeps bundle, daily and per-event counters in memory and wraps them past the int32 maximum
 * instead of failing. The create functions refuse negative counts, and the increments go through
 * two shared helpers that log each wrap. Daily increments first compare the caller's day index, as
 * computed by APMDayIndex, with the stored one and zero the counters when it differs. Nothing here
 * reads or writes storage.
 */
#include "measurement/store/APMAppMetadata.h"

#include <cmath>
#include <limits>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"

namespace tessera {
namespace {

constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();

// count + 1, or 0 (with the monitor line) at the top: a counter never fails.
void incrementWrapping(int32_t& count, int64_t code, const char* message) {
  // Tested before adding, because signed overflow is undefined behaviour.
  if (count == kMaxCount) {
    count = 0;
    APMProcessMonitor()->log(5, code, message);
    return;
  }
  ++count;
}

// count + n the same way; n >= 0.
void addWrapping(int32_t& count, int32_t n, int64_t code, const char* message) {
  // Subtracting n from the maximum can't overflow, whereas count + n could.
  if (n > 0 && count > kMaxCount - n) {
    // Wraps as n single steps would, keeping what lies past 0: 2147483646 plus 3 gives 1. The sum
    // needs 64 bits.
    count = static_cast<int32_t>(static_cast<int64_t>(count) + n - kMaxCount - 1);
    APMProcessMonitor()->log(5, code, message);
    return;
  }
  count += n;
}

constexpr int64_t kDailyOverflowCode = 4002;
constexpr const char* kDailyOverflowMessage = "Daily count overflow. Daily count reset to 0.";

}  // namespace

int32_t APMDayIndex(double now, double midnightOffset) {
  // Floor, not truncation, keeps days before the offset apart: now 3600 with offset 7200 gives -1,
  // where truncation would give 0 and merge two days.
  double day = std::floor((now - midnightOffset) / 86400.0);
  // The negated test also catches NaN. Both clamps come before the cast, which is undefined for
  // values outside int32.
  if (!(day >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (day > kMaxCount) return kMaxCount;
  return static_cast<int32_t>(day);
}

std::optional<APMAppMetadata> APMAppMetadata::create(int32_t lastBundleIndex, double lastBundleStartTimestamp,
                                                     double lastBundleEndTimestamp) {
  if (lastBundleIndex < 0) {
    APMProcessMonitor()->log(2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return std::nullopt;
  }
  return APMAppMetadata(lastBundleIndex, lastBundleStartTimestamp, lastBundleEndTimestamp);
}

void APMAppMetadata::incrementLastBundleIndex() {
  incrementWrapping(lastBundleIndex_, 4001, "Bundle index overflow. Bundle index reset to 0.");
}

void APMDailyCounts::startDayIfNew(int32_t day) {
  // An earlier day resets the counters too, for instance after the clock is set back.
  if (day != day_) resetWithNewDay(day);
}

void APMDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion, int32_t count) {
  // Must come before the additions, or the reset would wipe what was just counted.
  startDayIfNew(day);
  // addWrapping needs n >= 0. A negative count adds no events, but a conversion is still counted.
  count = count < 0 ? 0 : count;
  if (isConversion) incrementWrapping(conversionsCount_, kDailyOverflowCode, kDailyOverflowMessage);
  addWrapping(allEventsCount_, count, kDailyOverflowCode, kDailyOverflowMessage);
  if (isPublicEvent) addWrapping(publicEventsCount_, count, kDailyOverflowCode, kDailyOverflowMessage);
}

void APMDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
  startDayIfNew(day);
  incrementWrapping(allEventsCount_, kDailyOverflowCode, kDailyOverflowMessage);
  incrementWrapping(errorEventsCount_, kDailyOverflowCode, kDailyOverflowMessage);
}

void APMDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
  startDayIfNew(day);
  incrementWrapping(realtimeCount_, kDailyOverflowCode, kDailyOverflowMessage);
}

// Stops at 0, so a decrement arriving after a day's reset can't make the count negative.
void APMDailyCounts::decrementAllEventsCount() { allEventsCount_ = allEventsCount_ > 0 ? allEventsCount_ - 1 : 0; }

void APMDailyCounts::resetWithNewDay(int32_t day) {
  day_ = day;
  conversionsCount_ = allEventsCount_ = publicEventsCount_ = errorEventsCount_ = realtimeCount_ = 0;
}

std::optional<APMEventAggregates> APMEventAggregates::create(const std::string& name, int32_t lifetimeCount,
                                                             int32_t currentBundleCount, int32_t currentSessionCount,
                                                             double lastFireTimestamp) {
  // The name is checked first, so an invalid one returns before the counts are looked at.
  if (!APMDataTypeValidator::isValidInternalEventName(name, nullptr)) return std::nullopt;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    APMProcessMonitor()->log(5, 17000, "Failed to create event aggregates object. Received negative count.");
    return std::nullopt;
  }
  // Sampling and bundling state keeps its defaults (rate 1, day 0, no sampled event ID) until the
  // caller uses the setters.
  APMEventAggregates aggregates;
  aggregates.name_ = name;
  aggregates.lifetimeCount_ = lifetimeCount;
  aggregates.currentBundleCount_ = currentBundleCount;
  aggregates.currentSessionCount_ = currentSessionCount;
  aggregates.lastFireTimestamp_ = lastFireTimestamp;
  return aggregates;
}

void APMEventAggregates::incrementLifetimeCount() {
  incrementWrapping(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  incrementWrapping(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
  incrementWrapping(currentSessionCount_, 17003, "Session count overflow. Session count reset to 0.");
}

}  // namespace tessera
