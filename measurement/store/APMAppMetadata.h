// The counters of the measurement database that survive restarts, as
// records: APMAppMetadata (the bundling state of the single app-metadata row),
// APMDailyCounts (the current day's counters on the same row, behind the
// engine's daily limits) and APMEventAggregates (one row of counters and
// sampling state per event name). Counters wrap from 2147483647 to 0 with a
// monitor line rather than fail.
//
// Day index: floor((now - midnightOffset) / 86400), now in seconds since
// 1970, midnightOffset the installation's offset in [0, 86400) kept by the
// persisted configuration; days change at the same moment each day.
//
// Thread-safety: plain values, read, changed and written back by one caller
// (the worker queue) within one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessera {

// The day index of now (seconds since 1970) under midnightOffset (seconds).
int32_t APMDayIndex(double now, double midnightOffset);

class APMAppMetadata {
 public:
  // nullopt (logged 4000) for a negative index.
  static std::optional<APMAppMetadata> create(int32_t lastBundleIndex, double lastBundleStartTimestamp,
                                              double lastBundleEndTimestamp);

  // Grows the index by one; at 2147483647 it becomes 0 (logged 4001).
  void incrementLastBundleIndex();
  int32_t lastBundleIndex() const { return lastBundleIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  void setLastBundleStartTimestamp(double timestamp) { lastBundleStartTimestamp_ = timestamp; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  void setLastBundleEndTimestamp(double timestamp) { lastBundleEndTimestamp_ = timestamp; }

 private:
  APMAppMetadata(int32_t index, double start, double end)
      : lastBundleIndex_(index), lastBundleStartTimestamp_(start), lastBundleEndTimestamp_(end) {}

  int32_t lastBundleIndex_;
  double lastBundleStartTimestamp_;
  double lastBundleEndTimestamp_;
};

// The counters of one day. Every increment takes the caller's current day
// index: a day other than day() first starts that day with every counter at
// 0. Counters wrap at 2147483647 to 0 (logged 4002).
class APMDailyCounts {
 public:
  APMDailyCounts(int32_t day, int32_t conversionsCount, int32_t allEventsCount, int32_t publicEventsCount,
                 int32_t errorEventsCount, int32_t realtimeCount)
      : day_(day), conversionsCount_(conversionsCount), allEventsCount_(allEventsCount),
        publicEventsCount_(publicEventsCount), errorEventsCount_(errorEventsCount), realtimeCount_(realtimeCount) {}

  // conversions += 1 when a conversion; all += count; public += count when
  // public.
  void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion, int32_t count = 1);
  // all += 1; error += 1.
  void incrementErrorEventsCountForCurrentDay(int32_t day);
  // realtime += 1 (all is left alone).
  void incrementRealtimeCountsForCurrentDay(int32_t day);
  // all = max(all - 1, 0), whatever the day.
  void decrementAllEventsCount();
  // day = day; every counter 0.
  void resetWithNewDay(int32_t day);

  int32_t day() const { return day_; }
  int32_t conversionsCount() const { return conversionsCount_; }
  int32_t allEventsCount() const { return allEventsCount_; }
  int32_t publicEventsCount() const { return publicEventsCount_; }
  int32_t errorEventsCount() const { return errorEventsCount_; }
  int32_t realtimeCount() const { return realtimeCount_; }

 private:
  void startDayIfNew(int32_t day);

  int32_t day_;
  int32_t conversionsCount_;
  int32_t allEventsCount_;
  int32_t publicEventsCount_;
  int32_t errorEventsCount_;
  int32_t realtimeCount_;
};

class APMEventAggregates {
 public:
  // nullopt when the name is not a valid internal event name (the validator
  // logs why) or a count is negative (logged 17000).
  static std::optional<APMEventAggregates> create(const std::string& name, int32_t lifetimeCount,
                                                  int32_t currentBundleCount, int32_t currentSessionCount,
                                                  double lastFireTimestamp);

  // Each adds one; at 2147483647 the count becomes 0 (logged 17001, 17002,
  // 17003).
  void incrementLifetimeCount();
  void incrementCurrentBundleCount();
  void incrementCurrentSessionCount();

  const std::string& name() const { return name_; }
  int32_t lifetimeCount() const { return lifetimeCount_; }
  int32_t currentBundleCount() const { return currentBundleCount_; }
  int32_t currentSessionCount() const { return currentSessionCount_; }
  double lastFireTimestamp() const { return lastFireTimestamp_; }
  void setLastFireTimestamp(double timestamp) { lastFireTimestamp_ = timestamp; }
  double lastBundledTimestamp() const { return lastBundledTimestamp_; }
  void setLastBundledTimestamp(double timestamp) { lastBundledTimestamp_ = timestamp; }
  std::optional<int64_t> lastSampledComplexEventID() const { return lastSampledComplexEventID_; }
  void setLastSampledComplexEventID(std::optional<int64_t> id) { lastSampledComplexEventID_ = id; }
  int32_t lastSamplingRate() const { return lastSamplingRate_; }
  void setLastSamplingRate(int32_t rate) { lastSamplingRate_ = rate; }
  bool lastExemptFromSampling() const { return lastExemptFromSampling_; }
  void setLastExemptFromSampling(bool exempt) { lastExemptFromSampling_ = exempt; }
  int32_t lastBundledDay() const { return lastBundledDay_; }
  void setLastBundledDay(int32_t day) { lastBundledDay_ = day; }

 private:
  APMEventAggregates() = default;

  bool lastExemptFromSampling_ = false;
  int32_t lifetimeCount_ = 0;
  int32_t currentBundleCount_ = 0;
  int32_t currentSessionCount_ = 0;
  int32_t lastSamplingRate_ = 1;
  int32_t lastBundledDay_ = 0;
  std::string name_;
  double lastFireTimestamp_ = 0;
  double lastBundledTimestamp_ = 0;
  std::optional<int64_t> lastSampledComplexEventID_;
};

}  // namespace tessera
