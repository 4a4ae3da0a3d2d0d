// The times at which dynamic and sequence audience filters were true, as
// one evaluation pass collects them. APMAudienceTimestampsCache keeps, per
// audience, the latest time of each dynamic (or session-scoped) filter and
// the sequence times of each sequence filter, seeded from the times already
// stored in the audience's current result data, and hands them back as the
// timestamp lists of a new result data. APMSequenceTimestampsCache holds the
// sequence-filter times of one audience. Times are seconds since 1970; they
// leave the cache as whole seconds (truncated toward zero).
//
// A cache lives for one pass (the bundler keeps one across the events and
// user properties of a bundle) and is then discarded.
//
// Thread-safety: used on the engine's worker queue only; no locks. Not
// copyable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMAudienceFilter.h"

namespace tessera {

class APMSequenceTimestampsCache {
 public:
  explicit APMSequenceTimestampsCache(int32_t audienceID) : audienceID_(audienceID) {}
  APMSequenceTimestampsCache(const APMSequenceTimestampsCache&) = delete;
  APMSequenceTimestampsCache& operator=(const APMSequenceTimestampsCache&) = delete;

  int32_t audienceID() const { return audienceID_; }
  // A copy of the filter's times in the order added, or nullopt.
  std::optional<std::vector<double>> sequenceTimestampsForFilterID(int32_t filterID) const;
  // An event filter was true at t: appended, unless the last time has the
  // same whole second. An earlier t than the last is still appended (logged
  // 42000).
  void addEventFilterTimestamp(double t, int32_t filterID);
  // A property filter was true at t: its list becomes [t] (an earlier t
  // than the last is logged 42001).
  void setUserPropertyTimestamp(double t, int32_t filterID);
  // One entry per filter in ascending filter-ID order, its times sorted
  // ascending as whole seconds.
  std::vector<std::unique_ptr<measurement::APMPBSequenceFilterResultTimestamp>> sequenceFilterResultTimestamps()
      const;

 private:
  std::map<int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
  const int32_t audienceID_;
};

class APMAudienceTimestampsCache {
 public:
  APMAudienceTimestampsCache() = default;
  APMAudienceTimestampsCache(const APMAudienceTimestampsCache&) = delete;
  APMAudienceTimestampsCache& operator=(const APMAudienceTimestampsCache&) = delete;

  // Seeds the audience from its stored result (may be null) the first time
  // it is seen: the stored dynamic times, and the last stored time of each
  // sequence filter. Later calls for the audience do nothing.
  void populateCachedTimestamps(const APMFilterResult* result, int32_t audienceID);
  // Records that filter was true at t: a sequence filter's time is added
  // (event filter) or set (property filter); a dynamic or session-scoped
  // filter keeps the later of t and its time (an earlier or equal t is
  // logged 6037), once its audience is seeded; any other filter records
  // nothing.
  void addEvaluationTimestamp(double t, const APMAudienceFilter& filter);
  // One entry per filter of the audience in ascending filter-ID order.
  std::vector<std::unique_ptr<measurement::APMPBDynamicFilterResultTimestamp>> dynamicTimestampsForAudienceID(
      int32_t audienceID) const;
  // The audience's sequence entries, or nullopt when it has no sequence
  // cache.
  std::optional<std::vector<std::unique_ptr<measurement::APMPBSequenceFilterResultTimestamp>>>
  sequenceTimestampsForAudienceID(int32_t audienceID) const;

 private:
  std::map<int32_t, std::map<int32_t, double>> cachedDynamicFilterEvaluationTimestamps_;
  std::map<int32_t, std::unique_ptr<APMSequenceTimestampsCache>> cachedSequenceEvaluationTimestamps_;
};

}  // namespace tessera
