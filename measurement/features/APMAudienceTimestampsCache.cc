/*
 * Keeps, per audience, the times at which filters were evaluated, and turns them into result
 * messages. Two stores run side by side: one latest time per filter for dynamic and session-scoped
 * filters, and a list of times per filter for sequence filters. populateCachedTimestamps seeds
 * both from the stored result, and addEvaluationTimestamp then updates one of them. Seeding has to
 * come first, because it skips audiences that are already cached and because non-sequence times
 * are dropped for audiences that aren't. Times are doubles in memory and whole seconds in the
 * messages.
 */
#include "measurement/features/APMAudienceTimestampsCache.h"

#include <algorithm>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMAudienceFilter.h"

namespace tessera {

using foundation::Value;
using namespace tessera::measurement;

namespace {

int64_t wholeSeconds(double t) { return static_cast<int64_t>(t); }

}  // namespace

std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(int32_t filterID) const {
  auto found = allSequenceTimestampsByFilterID_.find(filterID);
  if (found == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return found->second;
}

// A time earlier than the last one is logged but still added, so the list is in arrival order and
// may not be sorted.
void APMSequenceTimestampsCache::addEventFilterTimestamp(double t, int32_t filterID) {
  std::vector<double>& times = allSequenceTimestampsByFilterID_[filterID];
  if (!times.empty() && t < times.back()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 42000,
                             "Adding a sequence timestamp less than the last added timestamp");
  }
  // Keeps one entry per second, judged against the last entry alone: 10.2, 10.9 and 11.1 leave
  // 10.2 and 11.1.
  if (!times.empty() && wholeSeconds(times.back()) == wholeSeconds(t)) return;
  times.push_back(t);
}

// Unlike for events, the new time replaces the whole list, even when it is the earlier one.
void APMSequenceTimestampsCache::setUserPropertyTimestamp(double t, int32_t filterID) {
  std::vector<double>& times = allSequenceTimestampsByFilterID_[filterID];
  if (!times.empty() && t < times.back()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 42001,
                             "Setting a sequence timestamp less than the last set timestamp");
  }
  times.assign(1, t);
}

std::vector<std::unique_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::unique_ptr<APMPBSequenceFilterResultTimestamp>> entries;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    auto entry = APMPBSequenceFilterResultTimestamp::createWithMessageInfo(nullptr);
    NANOSetInt32(entry.get(), kTimestampFilterID, filterID);
    // Sorts a copy, as the method is const. populateCachedTimestamps relies on the ascending order
    // when it takes the last value as the latest.
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    Value::Array seconds;
    for (double t : sorted) seconds.push_back(Value(wholeSeconds(t)));
    NANOSetArray(entry.get(), kTimestampValue, Value(std::move(seconds)));
    entries.push_back(std::move(entry));
  }
  return entries;
}

void APMAudienceTimestampsCache::populateCachedTimestamps(const APMFilterResult* result, int32_t audienceID) {
  std::unique_ptr<APMPBResultData> data;
  // Decodes the stored bytes on first need and shares the message between both blocks below. With
  // no result or empty bytes it returns null and the caches start empty.
  auto decoded = [&]() -> const APMPBResultData* {
    if (!data && result && !result->currentResults().empty()) {
      data = APMPBResultData::createWithBuffer(Value(result->currentResults()));
    }
    return data.get();
  };
  if (!cachedDynamicFilterEvaluationTimestamps_.contains(audienceID)) {
    std::map<int32_t, double> times;
    if (const APMPBResultData* stored = decoded()) {
      for (const auto& entry : NANOGetArray<APMPBDynamicFilterResultTimestamp>(stored, kResultDynamicTimestamps)) {
        times[NANOGetInt32(entry.get(), kTimestampFilterID)] =
            static_cast<double>(NANOGetInt64(entry.get(), kTimestampValue));
      }
    }
    // Stored even when empty: the entry's presence is what lets addEvaluationTimestamp accept
    // times for this audience.
    cachedDynamicFilterEvaluationTimestamps_[audienceID] = std::move(times);
  }
  if (!cachedSequenceEvaluationTimestamps_.contains(audienceID)) {
    auto sequence = std::make_unique<APMSequenceTimestampsCache>(audienceID);
    if (const APMPBResultData* stored = decoded()) {
      for (const auto& entry : NANOGetArray<APMPBSequenceFilterResultTimestamp>(stored, kResultSequenceTimestamps)) {
        Value times = NANOGetArray(entry.get(), kTimestampValue);
        if (!times.isArray() || times.asArray().empty()) continue;
        // Only the latest stored time is carried over, so a list of 10, 20 and 30 comes back as 30
        // alone.
        sequence->addEventFilterTimestamp(static_cast<double>(times.asArray().back().asInt64()),
                                          NANOGetInt32(entry.get(), kTimestampFilterID));
      }
    }
    cachedSequenceEvaluationTimestamps_[audienceID] = std::move(sequence);
  }
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(double t, const APMAudienceFilter& filter) {
  int32_t audienceID = filter.audienceID();
  if (filter.isSequence()) {
    // Creates the audience's cache when it is missing; a later populateCachedTimestamps for that
    // audience then finds it and leaves the stored sequence times unread.
    auto& sequence = cachedSequenceEvaluationTimestamps_[audienceID];
    if (!sequence) sequence = std::make_unique<APMSequenceTimestampsCache>(audienceID);
    if (dynamic_cast<const APMEventFilter*>(&filter)) {
      sequence->addEventFilterTimestamp(t, filter.filterID());
    } else {
      sequence->setUserPropertyTimestamp(t, filter.filterID());
    }
    return;
  }
  if (!filter.isDynamic() && !filter.isSessionScoped()) return;
  auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return;
  auto stored = audience->second.find(filter.filterID());
  // A filter without a time counts as 0, so its first positive time is accepted. After that only a
  // later time replaces the cached one.
  double current = stored == audience->second.end() ? 0 : stored->second;
  if (t > current) {
    audience->second[filter.filterID()] = t;
  } else {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 6037,
                             "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
  }
}

std::vector<std::unique_ptr<APMPBDynamicFilterResultTimestamp>>
APMAudienceTimestampsCache::dynamicTimestampsForAudienceID(int32_t audienceID) const {
  std::vector<std::unique_ptr<APMPBDynamicFilterResultTimestamp>> entries;
  auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return entries;
  for (const auto& [filterID, t] : audience->second) {
    auto entry = APMPBDynamicFilterResultTimestamp::createWithMessageInfo(nullptr);
    NANOSetInt32(entry.get(), kTimestampFilterID, filterID);
    NANOSetInt64(entry.get(), kTimestampValue, wholeSeconds(t));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::vector<std::unique_ptr<APMPBSequenceFilterResultTimestamp>>>
APMAudienceTimestampsCache::sequenceTimestampsForAudienceID(int32_t audienceID) const {
  auto audience = cachedSequenceEvaluationTimestamps_.find(audienceID);
  // nullopt means that nothing is cached for the audience, while a cache without times gives an
  // empty list.
  if (audience == cachedSequenceEvaluationTimestamps_.end() || !audience->second) return std::nullopt;
  return audience->second->sequenceFilterResultTimestamps();
}

}  // namespace tessera
