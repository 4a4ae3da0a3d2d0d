/*
 * Checks the value types that count an app's activity: the bundle index, the counters kept for
 * each event name and the counters of one day. The tests build a value in memory, apply a step and
 * read the getters back, so no database takes part. Where a counter wraps, the text of the report
 * is checked too; it comes from the process-wide monitor, which is cleared before the step and
 * sampled after it. The last test pins how a time and an offset become a day number.
 */
#include "measurement/store/APMAppMetadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/engine/APMMeasurement.h"

namespace tessera {
namespace {

constexpr int32_t kMax = 2147483647;

// The message of the one report action makes (level 5 reports are never
// printed; they reach the health sample). The process-wide monitor may take a
// report of another thread at the same moment, so action, which must start
// afresh each time, is tried a few times.
std::string onlyReportOf(const std::function<void()>& action) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Clearing has to come right before the action, or reports left from earlier steps would be
    // counted with its own.
    APMMeasurement::monitor()->clearMonitoringData();
    action();
    foundation::Value sample = APMMeasurement::monitor()->sampledData();
    // An acceptable sample has four elements with a 1 at index 1. The size is tested first so that
    // at(1) is not read from a shorter sample; any other shape uses up the attempt.
    if (sample.size() != 4 || sample.at(1).asInt64() != 1) continue;
    const std::string& key = sample.at(2).asString();
    // Drops everything up to the first colon. Without a colon find gives npos, and npos + 1 is 0,
    // so the whole text is returned.
    return key.substr(key.find(':') + 1);
  }
  return "<not exactly one report>";
}

TEST(APMAppMetadataTest, CountersWrapAtTheTopWithALine) {
  std::optional<APMAppMetadata> metadata;
  EXPECT_EQ(onlyReportOf([&] {
              // The value is created inside the action because a repeated attempt must start at
              // kMax again; from the wrapped 0 a second increment would report nothing.
              metadata = APMAppMetadata::create(kMax, 1, 2);
              metadata->incrementLastBundleIndex();
            }),
            "Bundle index overflow. Bundle index reset to 0.");
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  auto five = APMAppMetadata::create(5, 0, 0);
  five->incrementLastBundleIndex();
  EXPECT_EQ(five->lastBundleIndex(), 6);
  EXPECT_FALSE(APMAppMetadata::create(-1, 0, 0));

  std::optional<APMEventAggregates> aggregates;
  // All three counters start at the top, so each increment below has to wrap its own counter, and
  // line by line the others show whether they were left alone.
  auto atTop = [&] { aggregates = APMEventAggregates::create("_e", kMax, kMax, kMax, 10); };
  EXPECT_EQ(onlyReportOf([&] { atTop(); aggregates->incrementLifetimeCount(); }),
            "Lifetime count overflow. Lifetime count reset to 0.");
  EXPECT_EQ(aggregates->lifetimeCount(), 0);
  EXPECT_EQ(onlyReportOf([&] { atTop(); aggregates->incrementCurrentBundleCount(); }),
            "Bundle count overflow. Bundle count reset to 0.");
  EXPECT_EQ(aggregates->currentBundleCount(), 0);
  EXPECT_EQ(onlyReportOf([&] { atTop(); aggregates->incrementCurrentSessionCount(); }),
            "Session count overflow. Session count reset to 0.");
  EXPECT_EQ(aggregates->currentSessionCount(), 0);
  EXPECT_EQ(aggregates->lifetimeCount(), kMax);

  std::optional<APMDailyCounts> counts;
  // Day 7 with 5 conversions, all events one below the top and realtime events at the top. A
  // single call can then wrap just one of the counters.
  auto nearTop = [&] { counts.emplace(7, 5, kMax - 1, 0, 0, kMax); };
  EXPECT_EQ(onlyReportOf([&] { nearTop(); counts->incrementCountsForCurrentDay(7, false, true, 3); }),
            "Daily count overflow. Daily count reset to 0.");
  // A conversion adds one however large the count is: the call passed 3, yet 5 becomes 6, while
  // the count of all events grows by 3.
  EXPECT_EQ(counts->conversionsCount(), 6);
  EXPECT_EQ(counts->allEventsCount(), 1) << "kMax - 1 + 3 wraps past 0 by 1";
  EXPECT_EQ(onlyReportOf([&] { nearTop(); counts->incrementRealtimeCountsForCurrentDay(7); }),
            "Daily count overflow. Daily count reset to 0.");
  EXPECT_EQ(counts->realtimeCount(), 0);
}

TEST(APMAppMetadataTest, AggregatesRefuseBadNamesAndNegativeCounts) {
  // The longest accepted name has 40 characters; 41 give an empty result instead of a shortened
  // name.
  EXPECT_TRUE(APMEventAggregates::create(std::string(40, 'a'), 0, 0, 0, 0));
  EXPECT_FALSE(APMEventAggregates::create(std::string(41, 'a'), 0, 0, 0, 0));
  EXPECT_FALSE(APMEventAggregates::create("_e", -1, 0, 0, 0));
  EXPECT_FALSE(APMEventAggregates::create("_e", 0, 0, -1, 0));
  auto fresh = APMEventAggregates::create("_e", 1, 2, 3, 4.5);
  // A rate of 1, not 0, is the starting value for sampling; the complex event ID starts out
  // absent.
  EXPECT_EQ(fresh->lastSamplingRate(), 1);
  EXPECT_EQ(fresh->lastBundledDay(), 0);
  EXPECT_FALSE(fresh->lastSampledComplexEventID());
  EXPECT_FALSE(fresh->lastExemptFromSampling());
}

// One counting step of a day's counters and the counters after it.
struct DailyRow {
  const char* what;
  std::function<void(APMDailyCounts&)> step;
  // day, conversions, all, public, error, realtime
  std::vector<int32_t> after;
};

// Each row starts from day 100 with the counters 4, 7, 3, 1, 2. A public event with count 2 on day
// 100 gives 7 + 2 = 9 and 3 + 2 = 5; on day 101 all counters drop to 0 first, so both end at 2. An
// error event also counts among all events, a realtime event does not.
TEST(APMAppMetadataTest, DailyCountsFollowTheDay) {
  const std::vector<DailyRow> rows = {
      {"public event, same day, count 2", [](APMDailyCounts& c) { c.incrementCountsForCurrentDay(100, true, false, 2); },
       {100, 4, 9, 5, 1, 2}},
      {"conversion, same day", [](APMDailyCounts& c) { c.incrementCountsForCurrentDay(100, false, true); },
       {100, 5, 8, 3, 1, 2}},
      {"public event, next day", [](APMDailyCounts& c) { c.incrementCountsForCurrentDay(101, true, false, 2); },
       {101, 0, 2, 2, 0, 0}},
      {"error event, same day", [](APMDailyCounts& c) { c.incrementErrorEventsCountForCurrentDay(100); },
       {100, 4, 8, 3, 2, 2}},
      {"error event, next day", [](APMDailyCounts& c) { c.incrementErrorEventsCountForCurrentDay(101); },
       {101, 0, 1, 0, 1, 0}},
      {"realtime event, same day", [](APMDailyCounts& c) { c.incrementRealtimeCountsForCurrentDay(100); },
       {100, 4, 7, 3, 1, 3}},
      {"realtime event, next day", [](APMDailyCounts& c) { c.incrementRealtimeCountsForCurrentDay(101); },
       {101, 0, 0, 0, 0, 1}},
      {"decrement", [](APMDailyCounts& c) { c.decrementAllEventsCount(); }, {100, 4, 6, 3, 1, 2}},
      {"reset", [](APMDailyCounts& c) { c.resetWithNewDay(100); }, {100, 0, 0, 0, 0, 0}},
  };
  for (const DailyRow& row : rows) {
    // Built anew for each row, so no row depends on the order of the table.
    APMDailyCounts counts(100, 4, 7, 3, 1, 2);
    row.step(counts);
    std::vector<int32_t> after = {counts.day(),           counts.conversionsCount(), counts.allEventsCount(),
                                  counts.publicEventsCount(), counts.errorEventsCount(), counts.realtimeCount()};
    EXPECT_EQ(after, row.after) << row.what;
  }
  APMDailyCounts empty(100, 0, 0, 0, 0, 0);
  // Decrementing stops at 0 and does not go negative.
  empty.decrementAllEventsCount();
  EXPECT_EQ(empty.allEventsCount(), 0);
}

TEST(APMAppMetadataTest, DayIndexTurnsAtTheInstallationsMidnight) {
  // 2023-11-14 00:59:59 and 01:00:00 UTC with an offset of one hour.
  const double beforeOne = 1699923599, atOne = 1699923600;
  // The offset is subtracted before dividing by 86400: 1699923600 - 3600 = 1699920000, which is
  // exactly 19675 days, and one second earlier is still day 19674.
  EXPECT_EQ(APMDayIndex(atOne, 3600), APMDayIndex(beforeOne, 3600) + 1);
  EXPECT_EQ(APMDayIndex(atOne, 3600), 19675);
  EXPECT_EQ(APMDayIndex(-1, 0), -1) << "rounded towards minus infinity";
}

}  // namespace
}  // namespace tessera
