// APMAudience: the device's side of audiences. The measurement service's
// configuration defines audiences, each a set of event filters and
// user-property filters; APMAudience stores those definitions (after
// checking them), evaluates every filter against the events and user
// properties that go into bundles, keeps per audience a bit set of
// "evaluated" and "true" per filter with the times dynamic and sequence
// filters were true, and hands the results (now and as of the last bundle)
// to the bundler. Membership itself is decided by the service.
//
// Results: filter IDs of one audience share one bit set: word ID / 64, bit
// ID % 64; a filter is true when both its status bit and its result bit are
// set. An event filter never turns false by evaluation; a property filter
// does only when it is dynamic and not session scoped; the session reset
// takes session-scoped filters back to "not evaluated".
//
// Every operation answers false only for a database failure (or a user
// property that cannot be read from its message); a filter that cannot be
// evaluated is skipped with a monitor line. Results are written only at the
// end of an evaluation, so a failed one leaves them as they were.
//
// The entries the bundler calls, per bundle: evaluateFiltersForEvent for
// each event with its updated aggregates, evaluateFiltersForNanoUserProperty
// for each user property of the bundle (one cache for the pass),
// clearEvaluationResultsForSessionScopedFilters when the bundle's events
// hold a session start, and resultsForBundling. The configuration fetch
// calls updateAudiences inside its transaction.
//
// Thread-safety: the engine's worker queue only, inside or around its
// callers' database transactions; no lock, no state besides the database
// and the tunables. Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/features/APMAudienceTimestampsCache.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMAudienceFilter.h"
#include "measurement/store/APMEvent.h"
#include "platform/foundation/Error.h"

namespace tessera {

class APMDatabase;
class APMRemoteConfig;

// Codes of the errors audience validation sets (engine domain).
enum APMAudienceValidationErrorCode : int64_t {
  kAPMAudienceInvalid = 9,
  kAPMAudienceEventFilterInvalid = 10,
  kAPMAudiencePropertyFilterInvalid = 11,
};

class APMAudience {
 public:
  // Works over database with the limits of remoteConfig (the engine's
  // tunables when null).
  explicit APMAudience(std::shared_ptr<APMDatabase> database, std::shared_ptr<APMRemoteConfig> remoteConfig = nullptr);
  APMAudience(const APMAudience&) = delete;
  APMAudience& operator=(const APMAudience&) = delete;

  const std::shared_ptr<APMDatabase>& database() const { return database_; }

  // The event's name, parameters and time under the event filters stored
  // for its name. cache may be null (a fresh one is used).
  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                               APMAudienceTimestampsCache* cache);
  // eventTimestamp in seconds since 1970; aggregates may be null.
  bool evaluateFiltersForEventName(const std::string& eventName, const APMParameters& eventParameters,
                                   const APMEventAggregates* aggregates, double eventTimestamp,
                                   APMAudienceTimestampsCache* cache);
  // The property under the property filters stored for its name; a true
  // filter is stamped with evaluationTimestamp.
  bool evaluateFiltersForUserProperty(const APMUserAttribute& attribute, APMAudienceTimestampsCache* cache,
                                      double evaluationTimestamp);
  // The property a bundle's message holds, at evaluationTime or (nullopt) its
  // last set time; false (logged 6039) when the message holds no property.
  bool evaluateFiltersForNanoUserProperty(const measurement::APMPBUserAttribute& attribute,
                                          APMAudienceTimestampsCache* cache, std::optional<double> evaluationTime);

  // Replaces every stored filter with those of the valid audiences (each
  // invalid one logged 6009 and left out; too many audiences change
  // nothing). Names are stored in their internal forms. Results of audiences
  // that stay are kept. REQUIRES: inside the caller's transaction.
  bool updateAudiences(const std::vector<std::unique_ptr<measurement::APMPBAudience>>& audiences);
  // With more stored results than maxFilterResultCount, deletes the results
  // of audiences neither stored nor among audienceIDs.
  bool maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs);
  // Every audience with an evaluated filter, with its previous results or
  // the new-audience flag; the current results then become the previous
  // ones. results is emptied on failure.
  bool resultsForBundling(std::vector<std::unique_ptr<measurement::APMPBAudienceLeafFilterResult>>* results);
  // Takes every session-scoped filter back to "not evaluated"; an audience
  // left with nothing evaluated loses its stored result.
  bool clearEvaluationResultsForSessionScopedFilters();

  // Whether the result's current data has filterID evaluated and true.
  static bool isFilterResultTrueForFilterID(const APMFilterResult* result, int32_t filterID);
  // current (may be null) with filterID evaluated as newEvaluationResult and
  // the cache's times for the audience; previous results unchanged.
  static APMFilterResult updatedFilterResult(int32_t filterID, int32_t audienceID, const APMFilterResult* current,
                                             bool newEvaluationResult, const APMAudienceTimestampsCache& cache);

 private:
  template <class Filter>
  bool evaluate(const std::string& name, const std::vector<Filter>& filters, double timestamp,
                APMAudienceTimestampsCache* cache,
                const std::function<std::optional<bool>(const Filter&)>& evaluateFilter, bool isEvent);
  std::shared_ptr<APMRemoteConfig> remoteConfig() const;

  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMRemoteConfig> remoteConfig_;
};

// Whether audience may be stored beside the audiences accepted so far: the
// first rule it breaks sets *error (codes above, with the rule's
// description) and answers false.
bool APMValidateAudienceDefinition(const measurement::APMPBAudience& audience, const std::set<int32_t>& acceptedIDs,
                                   APMRemoteConfig& remoteConfig, foundation::Error* error);
// The user property a message holds: its value from the string, else the
// double, else the integer slot; origin ""; set time in seconds. nullopt
// without a value or a valid name.
std::optional<APMUserAttribute> APMUserAttributeFromProto(const measurement::APMPBUserAttribute& attribute);

}  // namespace tessera
