// The times dynamic and sequence filters were true, as one evaluation pass
// collects them and hands them to the result data.
#include "measurement/features/APMAudienceTimestampsCache.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessera {
namespace {

using foundation::Value;
using namespace tessera::measurement;

std::vector<int64_t> sequenceOf(const APMAudienceTimestampsCache& cache, int32_t audienceID, int32_t filterID) {
  std::vector<int64_t> times;
  auto entries = cache.sequenceTimestampsForAudienceID(audienceID);
  if (!entries) return times;
  for (const auto& entry : *entries) {
    if (NANOGetInt32(entry.get(), 0) != filterID) continue;
    Value items = NANOGetArray(entry.get(), 1);
    for (const Value& t : items.asArray()) times.push_back(t.asInt64());
  }
  return times;
}

std::vector<std::pair<int32_t, int64_t>> dynamicOf(const APMAudienceTimestampsCache& cache, int32_t audienceID) {
  std::vector<std::pair<int32_t, int64_t>> times;
  for (const auto& entry : cache.dynamicTimestampsForAudienceID(audienceID)) {
    times.emplace_back(NANOGetInt32(entry.get(), 0), NANOGetInt64(entry.get(), 1));
  }
  return times;
}

TEST(APMAudienceTimestampsCacheTest, SequenceTimesOfEventAndPropertyFilters) {
  APMEventFilter event(1, 2, "TookPhoto", {1}, false, false, true);
  APMPropertyFilter property(1, 3, "colour", {1}, false, false, true);
  APMAudienceTimestampsCache cache;
  cache.populateCachedTimestamps(nullptr, 1);

  // One time per whole second, in the order they came, sorted on the way out.
  for (double t : {100.2, 100.9, 101.0, 90.0}) cache.addEvaluationTimestamp(t, event);
  EXPECT_EQ(sequenceOf(cache, 1, 2), (std::vector<int64_t>{90, 100, 101}));
  // A property filter keeps only its latest setting.
  for (double t : {100.0, 90.0}) cache.addEvaluationTimestamp(t, property);
  EXPECT_EQ(sequenceOf(cache, 1, 3), (std::vector<int64_t>{90}));
  EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(7)) << "an audience never seen";
}

TEST(APMAudienceTimestampsCacheTest, DynamicTimesKeepTheLatestOnceSeeded) {
  APMPropertyFilter dynamic(1, 4, "colour", {1}, false, true, false);
  APMPropertyFilter sessionScoped(1, 5, "colour", {1}, true, false, false);
  APMPropertyFilter plain(1, 6, "colour", {1}, false, false, false);
  APMAudienceTimestampsCache cache;
  cache.addEvaluationTimestamp(100, dynamic);
  EXPECT_TRUE(dynamicOf(cache, 1).empty()) << "nothing is recorded before the audience is seeded";

  // Seeded from a stored result: filter 4 at 120, and a sequence list of
  // which only the last time is kept.
  auto stored = APMPBResultData::createWithMessageInfo(nullptr);
  auto at120 = APMPBDynamicFilterResultTimestamp::createWithMessageInfo(nullptr);
  NANOSetInt32(at120.get(), 0, 4);
  NANOSetInt64(at120.get(), 1, 120);
  NANOSetArray(stored.get(), 2, std::vector<const NANOMessageBase*>{at120.get()});
  auto sequence = APMPBSequenceFilterResultTimestamp::createWithMessageInfo(nullptr);
  NANOSetInt32(sequence.get(), 0, 9);
  NANOSetArray(sequence.get(), 1, Value(Value::Array{Value(50), Value(60)}));
  NANOSetArray(stored.get(), 3, std::vector<const NANOMessageBase*>{sequence.get()});
  APMFilterResult result(1, stored->protoBuffer().asData(), std::nullopt);
  cache.populateCachedTimestamps(&result, 1);
  cache.populateCachedTimestamps(nullptr, 1);  // a second seeding changes nothing

  cache.addEvaluationTimestamp(100, dynamic);  // earlier than stored: kept at 120
  cache.addEvaluationTimestamp(150.8, sessionScoped);
  cache.addEvaluationTimestamp(150, plain);
  EXPECT_EQ(dynamicOf(cache, 1), (std::vector<std::pair<int32_t, int64_t>>{{4, 120}, {5, 150}}));
  cache.addEvaluationTimestamp(150, dynamic);
  EXPECT_EQ(dynamicOf(cache, 1), (std::vector<std::pair<int32_t, int64_t>>{{4, 150}, {5, 150}}));
  EXPECT_EQ(sequenceOf(cache, 1, 9), (std::vector<int64_t>{60}));
}

}  // namespace
}  // namespace tessera
