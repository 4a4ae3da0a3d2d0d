/*
 * Decides which audience filters an event or user property satisfies and keeps the outcome per
 * audience in the database. A result holds two bit sets indexed by filter ID, one for filters
 * evaluated and one for filters true, plus time lists and the data of the last bundle. Evaluation
 * loads the filters for a name, tests them and writes the changed results in one call. Bundling
 * turns results into messages and records the current data as previous; the session reset clears
 * bits; updateAudiences replaces the definitions. A database failure is logged and reported as
 * false.
 */
#include "measurement/features/APMAudience.h"

#include <algorithm>
#include <map>
#include <utility>

#include "measurement/base/APMError.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAudienceFilterEvaluation.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMNameMaps.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using namespace tessera::measurement;

namespace {

// Slots of the configuration and result messages.
constexpr int32_t kAudienceID = 0;
constexpr int32_t kAudiencePropertyFilters = 1;
constexpr int32_t kAudienceEventFilters = 2;
constexpr int32_t kNumberFloat = 1;
constexpr int32_t kLeafAudienceID = 0;
constexpr int32_t kLeafCurrent = 1;
constexpr int32_t kLeafPrevious = 2;
constexpr int32_t kLeafNewAudience = 3;
// No configuration can give a filter ID at or above the largest filter count
// per audience the service may set; a stored one that does (a damaged file)
// would make bit sets of any size.
constexpr int32_t kFilterIDLimit = 100;

// A bit set of the result data (status or results) as words.
std::vector<uint64_t> words(const APMPBResultData* data, int32_t slot) {
  // Missing data and a slot that holds no array both read as an empty list, so callers need no
  // separate case for an audience without a result.
  std::vector<uint64_t> list;
  if (!data) return list;
  Value items = NANOGetArray(data, slot);
  if (!items.isArray()) return list;
  for (const Value& item : items.asArray()) list.push_back(static_cast<uint64_t>(item.asInt64()));
  return list;
}

// The slots carry signed 64-bit values, so it is the bit pattern that is kept: filter 63 alone is
// stored as -9223372036854775808, and words() casts it back to the same bit.
void setWords(APMPBResultData* data, int32_t slot, const std::vector<uint64_t>& list) {
  Value::Array items;
  for (uint64_t word : list) items.push_back(Value(static_cast<int64_t>(word)));
  NANOSetArray(data, slot, Value(std::move(items)));
}

// Looks at the evaluated bits and not at the true ones, so an audience whose filters came out
// false still counts: status 4 with results 0 means filter 2 was evaluated and is false.
bool hasAnyStatusBit(const APMPBResultData* data) {
  for (uint64_t word : words(data, kResultStatus)) {
    if (word != 0) return true;
  }
  return false;
}

// Null stands for no result data: words() reads it as empty lists, and bundling and the session
// reset pass the audience over.
std::unique_ptr<APMPBResultData> decode(const Value::Data& bytes) {
  if (bytes.empty()) return nullptr;
  return APMPBResultData::createWithBuffer(Value(bytes));
}

// Falls back to empty data when the message yields no bytes, which decode() later reads as no
// result.
Value::Data encoding(const NANOMessageBase& message) {
  Value bytes = message.protoBuffer();
  return bytes.isData() ? bytes.asData() : Value::Data();
}

// The public name's internal form where the map has one.
std::string internalName(const std::string& name, const APMNameMap& map) {
  // A name the map does not know comes back unchanged.
  auto found = map.find(name);
  return found == map.end() ? name : found->second;
}

// Which kind of filter the shared evaluation loop runs on, and what it says
// when the database fails it.
struct EvaluationTexts {
  int64_t queryResultCode;
  const char* queryResultText;
  int64_t saveCode;
  const char* saveText;
};
constexpr EvaluationTexts kEventTexts = {
    6001, "Unable to query filter result for audience. Event will not be evaluated. Event name, error", 6003,
    "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error"};
constexpr EvaluationTexts kPropertyTexts = {
    6005, "Unable to query filter result for audience. Property will not be evaluated. Property name, error", 6007,
    "Unable to save updated Audience filter results. User property will not be evaluated. User property name, error"};

}  // namespace

APMAudience::APMAudience(std::shared_ptr<APMDatabase> database, std::shared_ptr<APMRemoteConfig> remoteConfig)
    : database_(std::move(database)), remoteConfig_(std::move(remoteConfig)) {}

std::shared_ptr<APMRemoteConfig> APMAudience::remoteConfig() const {
  // The constructor may be given a null configuration; the shared one is then looked up at each
  // use and not kept.
  return remoteConfig_ ? remoteConfig_ : APMMeasurement::remoteConfig();
}

// --- evaluation ---------------------------------------------------------------

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                                          APMAudienceTimestampsCache* cache) {
  // The event's own timestamp serves as the evaluation time, so the moment at which the evaluation
  // runs has no influence on the recorded times.
  return evaluateFiltersForEventName(event.name(), event.parameters(), &aggregates, event.timestamp(), cache);
}

bool APMAudience::evaluateFiltersForEventName(const std::string& eventName, const APMParameters& eventParameters,
                                              const APMEventAggregates* aggregates, double eventTimestamp,
                                              APMAudienceTimestampsCache* cache) {
  Error error;
  std::optional<std::vector<APMEventFilter>> filters = database_->eventFiltersForEventName(eventName, &error);
  if (!filters) {
    // No list without an error means there is nothing to evaluate, which is a success; an error
    // makes the call fail.
    if (!error.isSet()) return true;
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6000,
                             "Unable to query event filters for event. Event will not be evaluated. Event name, error",
                             APMEventNameDescription(eventName), error);
    return false;
  }
  // Decoding sits inside the callback, so evaluate() pays for it just where a filter still has to
  // be tested. A filter whose data is empty or does not decode gives no answer: its bits stay as
  // they are, and the loop goes on with the other filters of the event.
  std::function<std::optional<bool>(const APMEventFilter&)> evaluateFilter = [&](const APMEventFilter& filter) {
    auto message = filter.data().empty() ? nullptr : APMPBEventFilter::createWithBuffer(Value(filter.data()));
    if (!message) {
      APMProcessMonitor()->log(
          APMLogLevel::ErrorSampled, 6035,
          "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, filter ID, "
          "audience ID, dynamic",
          APMEventNameDescription(eventName), filter.filterID(), filter.audienceID(), filter.isDynamic());
      return std::optional<bool>();
    }
    return APMEvaluateEventFilter(message.get(), filter.eventName(), eventParameters, aggregates);
  };
  // The last argument marks the event path: it picks the log texts and the rule that a true result
  // is not taken back.
  return evaluate<APMEventFilter>(eventName, *filters, eventTimestamp, cache, evaluateFilter, true);
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& attribute, APMAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
  Error error;
  std::optional<std::vector<APMPropertyFilter>> filters =
      database_->propertyFiltersForPropertyName(attribute.name(), &error);
  if (!filters) {
    if (!error.isSet()) return true;
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 6004,
        "Unable to query property filters for property. Property will not be evaluated. Property name, error",
        APMUserPropertyNameDescription(attribute.name()), error);
    return false;
  }
  // As for events, no answer leaves this filter's bits alone and lets the loop go on.
  std::function<std::optional<bool>(const APMPropertyFilter&)> evaluateFilter = [&](const APMPropertyFilter& filter) {
    auto message = filter.data().empty() ? nullptr : APMPBPropertyFilter::createWithBuffer(Value(filter.data()));
    if (!message) {
      APMProcessMonitor()->log(
          APMLogLevel::ErrorSampled, 6036,
          "User property filter contains no data or corrupt data. User property will not be evaluated. User "
          "property name, filter ID, audience ID, dynamic",
          APMUserPropertyNameDescription(attribute.name()), filter.filterID(), filter.audienceID(), filter.isDynamic());
      return std::optional<bool>();
    }
    return APMEvaluatePropertyFilter(message.get(), &attribute);
  };
  return evaluate<APMPropertyFilter>(attribute.name(), *filters, evaluationTimestamp, cache, evaluateFilter, false);
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& attribute,
                                                     APMAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
  std::optional<APMUserAttribute> property = APMUserAttributeFromProto(attribute);
  if (!property) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 6039, "Could not convert user property from nano format.");
    return false;
  }
  // Without an evaluation time the property's own last-set time is used, which the conversion
  // above has already brought to seconds.
  return evaluateFiltersForUserProperty(*property, cache, evaluationTime.value_or(property->lastSetTimestamp()));
}

// Merges the answers for a list of filters into the results of their audiences. For a filter it
// takes the audience's newest result, asks evaluateFilter, builds a new result with the changed
// bits and times, and holds it in memory; one database call at the end stores the changed ones. A
// failed read returns before that call, so this run then writes nothing. False means the database
// failed; a filter that was skipped or gave no answer does not cause it.
template <class Filter>
bool APMAudience::evaluate(const std::string& name, const std::vector<Filter>& filters, double timestamp,
                           APMAudienceTimestampsCache* cache,
                           const std::function<std::optional<bool>(const Filter&)>& evaluateFilter, bool isEvent) {
  const EvaluationTexts& texts = isEvent ? kEventTexts : kPropertyTexts;
  std::string displayName = isEvent ? APMEventNameDescription(name) : APMUserPropertyNameDescription(name);
  APMAudienceTimestampsCache freshCache;
  // A caller's cache carries times over to its next evaluation; without one, the cache lasts for
  // this call.
  APMAudienceTimestampsCache& timestamps = cache ? *cache : freshCache;
  std::map<int32_t, APMFilterResult> updated;
  // Holds rows loaded but not changed, which keeps them out of the save at the end. An audience is
  // in at most one of the two maps, since its row leaves this one when its new result is put in
  // the other.
  std::map<int32_t, APMFilterResult> read;

  for (const Filter& filter : filters) {
    // IDs 0 to 99 fit in two words: 99 lands in word 1, bit 35. updatedFilterResult relies on this
    // check, because a negative ID would turn into a huge word index there.
    if (filter.filterID() < 0 || filter.filterID() >= kFilterIDLimit) continue;
    int32_t audienceID = filter.audienceID();
    const APMFilterResult* current = nullptr;
    // Changed results are looked up first so that filters of one audience build on each other.
    // Take filters 0 and 3, both true, on an audience without a result: the first gives results
    // word 1, the second starts from that and gives 9. Starting again from the stored row would
    // lose bit 0, as one result per audience is saved.
    if (auto found = updated.find(audienceID); found != updated.end()) {
      current = &found->second;
    } else if (auto seen = read.find(audienceID); seen != read.end()) {
      current = &seen->second;
    } else {
      Error error;
      std::optional<APMFilterResult> stored = database_->filterResultForAudienceID(audienceID, &error);
      // No row and no error means the audience has no result yet; current then stays null and a
      // fresh result is built.
      if (!stored && error.isSet()) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, texts.queryResultCode, texts.queryResultText, displayName,
                                 error);
        return false;
      }
      if (stored) current = &read.insert_or_assign(audienceID, std::move(*stored)).first->second;
    }

    bool alreadyTrue = isFilterResultTrueForFilterID(current, filter.filterID());
    // A true plain filter stays true: nothing can change it until a reset.
    if (alreadyTrue && !filter.isDynamic() && !filter.isSequence() && !filter.isSessionScoped()) continue;

    // No answer differs from false: false sets the status bit, while no answer leaves both bit
    // sets untouched.
    std::optional<bool> result = evaluateFilter(filter);
    if (!result) continue;

    // updatedFilterResult writes the audience's time lists from the cache alone, so the cache is
    // given the stored result here, before the new time is added.
    timestamps.populateCachedTimestamps(current, audienceID);
    bool kept;
    if (isEvent) {
      // An event filter that was true once stays true.
      kept = *result || alreadyTrue;
    } else {
      // Only a dynamic filter that is not session scoped follows the
      // property back to false.
      bool take = *result || (filter.isDynamic() && !filter.isSessionScoped());
      // Going from true to false, a dynamic filter without session scope has take true and ends
      // false; a sequence filter that is not dynamic has take false and stays true. Going from
      // false to true, take is true for both.
      kept = take ? *result : alreadyTrue;
    }
    // The time is recorded for a true answer of this run, not for a bit that is merely kept from
    // an earlier one.
    if (*result) timestamps.addEvaluationTimestamp(timestamp, filter);

    // Built before the old result is erased or overwritten: current points into one of the two
    // maps, and the next two steps would take away what it reads.
    APMFilterResult next = updatedFilterResult(filter.filterID(), audienceID, current, kept, timestamps);
    read.erase(audienceID);
    updated.insert_or_assign(audienceID, std::move(next));
  }

  // Nothing is written when the filters were out of range, already settled as true or without an
  // answer.
  if (!updated.empty()) {
    std::vector<APMFilterResult> results;
    for (auto& [audienceID, result] : updated) results.push_back(std::move(result));
    Error error;
    if (!database_->updateFilterResults(results, &error)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, texts.saveCode, texts.saveText, displayName, error);
      return false;
    }
  }
  return true;
}

// --- results ------------------------------------------------------------------

bool APMAudience::isFilterResultTrueForFilterID(const APMFilterResult* result, int32_t filterID) {
  // A null result, empty data and a negative ID read as not true; the negative ID has to be caught
  // before the division and shift further down.
  if (!result || result->currentResults().empty() || filterID < 0) return false;
  std::unique_ptr<APMPBResultData> data = decode(result->currentResults());
  std::vector<uint64_t> status = words(data.get(), kResultStatus);
  std::vector<uint64_t> results = words(data.get(), kResultResults);
  // Empty data was dealt with above, so a list missing here points to incomplete data and not to a
  // new audience. It is logged and read as false.
  if (status.empty() || results.empty()) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSilent, 6023,
        "Audience filter result is non-nil and is missing status or results array. Audience result will not be "
        "bundled. Audience ID, result data",
        result->audienceID(), Value(result->currentResults()));
    return false;
  }
  // Filter 70 gives word 1 (70 / 64) and bit 6 (70 % 64), so the mask is 64.
  size_t word = static_cast<size_t>(filterID) / 64;
  uint64_t mask = uint64_t{1} << (filterID % 64);
  // A results list shorter than its status list reads its missing words as 0.
  if (word >= status.size() || word >= results.size()) return false;
  // Both bits are needed: a filter not marked as evaluated reads as false, whatever its results
  // bit says.
  return (status[word] & mask) && (results[word] & mask);
}

// Builds a new result and leaves current untouched. The bits of the audience's other filters are
// carried over, while the time lists come from the cache and not from the old data. REQUIRES:
// filterID is 0 or more.
APMFilterResult APMAudience::updatedFilterResult(int32_t filterID, int32_t audienceID, const APMFilterResult* current,
                                                 bool newEvaluationResult, const APMAudienceTimestampsCache& cache) {
  std::unique_ptr<APMPBResultData> old = current ? decode(current->currentResults()) : nullptr;
  std::vector<uint64_t> status = words(old.get(), kResultStatus);
  std::vector<uint64_t> results = words(old.get(), kResultResults);
  size_t word = static_cast<size_t>(filterID) / 64;
  uint64_t mask = uint64_t{1} << (filterID % 64);
  // Both lists are brought to one length, the longest needed. With status {5}, results {1} and
  // filter 70 the length is 2: status becomes {5, 64}, and results {1, 64} for true or {1, 0} for
  // false.
  size_t length = std::max({status.size(), results.size(), word + 1});
  status.resize(length, 0);
  results.resize(length, 0);
  status[word] |= mask;
  if (newEvaluationResult) {
    results[word] |= mask;
  } else {
    results[word] &= ~mask;
  }
  auto data = APMPBResultData::createWithMessageInfo(nullptr);
  setWords(data.get(), kResultStatus, status);
  setWords(data.get(), kResultResults, results);
  NANOSetArray(data.get(), kResultDynamicTimestamps, cache.dynamicTimestampsForAudienceID(audienceID));
  // Unlike the dynamic list, the sequence list is written just where the cache has one; otherwise
  // its slot stays unset.
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    NANOSetArray(data.get(), kResultSequenceTimestamps, *sequence);
  }
  // The previous data goes along unchanged, because resultsForBundling compares against it to tell
  // whether the audience has changed since.
  std::optional<Value::Data> previous = current ? current->previousResults() : std::nullopt;
  return APMFilterResult(audienceID, encoding(*data), std::move(previous));
}

// Builds one message per audience with an evaluated filter and, in the same pass, the row that
// makes the data just read the previous data. A row with current B and previous A, and no sequence
// times, sends both and becomes B and B; if nothing changes, the next call sends B alone. A
// successful call thus moves the point of comparison, so calling it twice is not the same as
// calling it once. REQUIRES: results is not null.
bool APMAudience::resultsForBundling(std::vector<std::unique_ptr<APMPBAudienceLeafFilterResult>>* results) {
  results->clear();
  Error error;
  std::map<int32_t, APMFilterResult> stored = database_->allFilterResults(&error);
  // The map itself cannot show a failure, so the error decides; an empty map without an error
  // succeeds with no messages.
  if (error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6019,
                             "Unable to query Audience filter results. Audience results will not be bundled. Error",
                             error);
    return false;
  }
  std::vector<APMFilterResult> prepared;
  for (const auto& [audienceID, result] : stored) {
    std::unique_ptr<APMPBResultData> current = decode(result.currentResults());
    if (!current) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 6020,
                               "Current result data is nil. Audience result will not be bundled. Audience ID",
                               audienceID);
      continue;
    }
    // An audience passed over here or just above gets no entry in the list of rows to save, so its
    // row stays as it is.
    if (!hasAnyStatusBit(current.get())) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 6021,
                               "Current result status is 0. Audience result will not be bundled. Audience ID",
                               audienceID);
      continue;
    }
    auto leaf = APMPBAudienceLeafFilterResult::createWithMessageInfo(nullptr);
    NANOSetInt32(leaf.get(), kLeafAudienceID, audienceID);
    Value::Data currentBytes = result.currentResults();
    const std::optional<Value::Data>& previousBytes = result.previousResults();
    // Without previous data, neither a bundle nor a session reset has recorded any since the row
    // was made, and the audience is reported as new.
    if (previousBytes && !previousBytes->empty()) {
      NANOSetBool(leaf.get(), kLeafNewAudience, false);
      std::unique_ptr<APMPBResultData> previous = decode(*previousBytes);
      // Both sides are decoded and encoded again, so the comparison is between messages in the
      // same form and not between the stored bytes. The time lists are part of it: a new time
      // alone counts as a change.
      if (previous && encoding(*previous) == encoding(*current)) {
        // Nothing new since the last bundle: only the current data goes, and
        // a sequence list kept from before shrinks to its last time.
        auto sequences = NANOGetArray<APMPBSequenceFilterResultTimestamp>(current.get(), kResultSequenceTimestamps);
        if (!sequences.empty()) {
          // Times {100, 200, 300} in the first sequence entry become {300}, both in the message to
          // send and in the bytes to store. A list with one time is short enough and needs no new
          // encoding.
          Value times = NANOGetArray(sequences.front().get(), kTimestampValue);
          if (times.isArray() && times.asArray().size() > 1) {
            NANOSetArray(sequences.front().get(), kTimestampValue, Value(Value::Array{times.asArray().back()}));
            NANOSetArray(current.get(), kResultSequenceTimestamps, sequences);
            currentBytes = encoding(*current);
          }
        }
      } else if (previous) {
        NANOSetMessage(leaf.get(), kLeafPrevious, previous.get());
      }
    } else {
      NANOSetBool(leaf.get(), kLeafNewAudience, true);
    }
    // Set after the shortening above, so the message carries the same data that the row will hold
    // as current.
    NANOSetMessage(leaf.get(), kLeafCurrent, current.get());
    results->push_back(std::move(leaf));
    prepared.emplace_back(audienceID, std::move(currentBytes), result.currentResults());
  }
  // The rows are saved before the messages are handed out. If that fails the list is emptied,
  // since sending the messages would leave the database without a record of what was sent.
  if (!prepared.empty() && !database_->updateFilterResults(prepared, &error)) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 6022,
        "Unable to save updated Audience filter results. Audience results will not be bundled. Error", error);
    results->clear();
    return false;
  }
  return true;
}

// Takes session-scoped filters back to not evaluated by clearing their status bits, results bits
// and times, and leaves the audience's other filters alone. A row with no evaluated filter left is
// deleted, so the next evaluation starts a new one without previous data, which bundling reports
// as a new audience. Rows are written one audience at a time, and the first failure ends the loop.
bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  Error error;
  std::optional<std::map<int32_t, std::vector<int32_t>>> sessionScoped = database_->allSessionScopedFilters(&error);
  if (!sessionScoped) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 6040,
        "Unable to query all session scoped filters. Session scoped results will not be cleared. Error", error);
    return false;
  }
  std::map<int32_t, APMFilterResult> stored = database_->allFilterResults(&error);
  if (error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6041,
                             "Unable to query all filter results. Session scoped results will not be cleared. Error",
                             error);
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    auto found = stored.find(audienceID);
    // Without a row no outcome is stored for this audience, so there is nothing to clear.
    if (found == stored.end()) continue;
    const APMFilterResult& result = found->second;
    std::unique_ptr<APMPBResultData> data = decode(result.currentResults());
    if (!data) continue;
    std::vector<uint64_t> status = words(data.get(), kResultStatus);
    std::vector<uint64_t> results = words(data.get(), kResultResults);
    std::set<int32_t> cleared(filterIDs.begin(), filterIDs.end());
    // Status 5 and results 4 mean filters 0 and 2 were evaluated and 2 is true. Clearing filter 2
    // gives status 1 and results 0, and the row is kept for filter 0. Had the status been 4, it
    // would now be 0 and the row would be deleted.
    for (int32_t filterID : filterIDs) {
      if (filterID < 0) continue;
      size_t word = static_cast<size_t>(filterID) / 64;
      uint64_t mask = uint64_t{1} << (filterID % 64);
      // A word past the end was never evaluated: nothing to clear.
      if (word < status.size()) status[word] &= ~mask;
      if (word < results.size()) results[word] &= ~mask;
    }
    setWords(data.get(), kResultStatus, status);
    setWords(data.get(), kResultResults, results);
    if (hasAnyStatusBit(data.get())) {
      // The times of the cleared filters go as well; left in place, they would still be in the
      // data of the next bundle for filters no longer marked as evaluated.
      auto dynamic = NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamicTimestamps);
      std::erase_if(dynamic, [&](const auto& entry) {
        return cleared.contains(NANOGetInt32(entry.get(), kTimestampFilterID));
      });
      NANOSetArray(data.get(), kResultDynamicTimestamps, dynamic);
      auto sequence = NANOGetArray<APMPBSequenceFilterResultTimestamp>(data.get(), kResultSequenceTimestamps);
      std::erase_if(sequence, [&](const auto& entry) {
        return cleared.contains(NANOGetInt32(entry.get(), kTimestampFilterID));
      });
      NANOSetArray(data.get(), kResultSequenceTimestamps, sequence);
      // What the row held before the clearing becomes the previous data, so the next bundle
      // compares against the state at the end of the session rather than against the last bundle.
      APMFilterResult next(audienceID, encoding(*data), result.currentResults());
      if (!database_->updateFilterResults({next}, &error)) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 6043,
                                 "Unable to update filter results. Session scoped results will not be cleared. Error",
                                 error);
        return false;
      }
    } else if (!database_->deleteFilterResults({result}, &error)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6042,
                               "Unable to delete filter results. Session scoped results will not be cleared. Error",
                               error);
      return false;
    }
  }
  return true;
}

// --- definitions ----------------------------------------------------------------

bool APMAudience::updateAudiences(const std::vector<std::unique_ptr<APMPBAudience>>& audiences) {
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  // With too many audiences the whole configuration is turned down and the stored definitions
  // stay. The answer is still true, because false is kept for database failures.
  if (static_cast<int64_t>(audiences.size()) > config->maxAudienceCount()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 6008,
                             "Configuration contains too many audiences. Audiences will not be saved. Audience count",
                             static_cast<int64_t>(audiences.size()));
    return true;
  }
  // The definitions are validated and encoded in memory first, and the filter tables are changed
  // afterwards. An invalid audience drops out alone; the others go on.
  std::set<int32_t> accepted;
  std::vector<APMEventFilter> eventFilters;
  std::vector<APMPropertyFilter> propertyFilters;
  for (const auto& audience : audiences) {
    if (!audience) continue;
    Error error;
    if (!APMValidateAudienceDefinition(*audience, accepted, *config, &error)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 6009,
                               "Audience definition is invalid. Audience will not be saved. Audience, error",
                               audience->protoBuffer(), error);
      continue;
    }
    int32_t audienceID = NANOGetInt32(audience.get(), kAudienceID);
    // The ID is claimed once the audience has passed. Of two audiences with ID 5, the second is
    // taken if the first was invalid and refused as a duplicate if the first was valid.
    accepted.insert(audienceID);
    // Validation has refused filters and parameters without a name, so the optionals read in this
    // loop hold one. The internal event name goes into the message and into the row, and
    // evaluateFiltersForEventName finds the filter by it.
    for (auto& filter : NANOGetArray<APMPBEventFilter>(audience.get(), kAudienceEventFilters)) {
      std::string eventName = internalName(*NANOGetOptionalString(filter.get(), kEventFilterName), APMEventNameMap());
      NANOSetString(filter.get(), kEventFilterName, Value(eventName));
      auto parameters = NANOGetArray<APMPBFilter>(filter.get(), kEventFilterParameters);
      for (auto& parameter : parameters) {
        std::string name = *NANOGetOptionalString(parameter.get(), kFilterParameterName);
        NANOSetString(parameter.get(), kFilterParameterName, Value(internalName(name, APMEventParameterNameMap())));
      }
      NANOSetArray(filter.get(), kEventFilterParameters, parameters);
      // The message is encoded after its names were replaced, so the stored bytes carry the
      // internal ones. The flags are copied out beside it, which lets evaluate() choose its rule
      // without decoding the filter.
      eventFilters.emplace_back(audienceID, NANOGetInt32(filter.get(), kEventFilterID), eventName,
                                encoding(*filter), NANOGetBool(filter.get(), kEventFilterSessionScoped),
                                NANOGetBool(filter.get(), kEventFilterDynamic),
                                NANOGetBool(filter.get(), kEventFilterSequence));
    }
    // Property filters go the same way, with the user property map; they have no parameter names
    // to replace.
    for (auto& filter : NANOGetArray<APMPBPropertyFilter>(audience.get(), kAudiencePropertyFilters)) {
      std::string propertyName =
          internalName(*NANOGetOptionalString(filter.get(), kPropertyFilterName), APMUserPropertyNameMap());
      NANOSetString(filter.get(), kPropertyFilterName, Value(propertyName));
      propertyFilters.emplace_back(audienceID, NANOGetInt32(filter.get(), kPropertyFilterID), propertyName,
                                   encoding(*filter), NANOGetBool(filter.get(), kPropertyFilterSessionScoped),
                                   NANOGetBool(filter.get(), kPropertyFilterDynamic),
                                   NANOGetBool(filter.get(), kPropertyFilterSequence));
    }
  }

  // Runs while the old definitions are still in the tables, so the audience IDs it reads from the
  // database are those from before this update. A failure here ends the update with the
  // definitions unchanged.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  Error error;
  // Both filter tables are emptied before the new rows are stored, so a filter missing from the
  // new configuration does not live on. An empty list of audiences therefore removes the filters
  // and stores none.
  if (!database_->deleteAllEventFilters(&error)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6010,
                             "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
                             error);
    return false;
  }
  if (!database_->deleteAllPropertyFilters(&error)) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 6011,
        "Unable to delete existing Audience user property filters. Audiences will not be saved. Error", error);
    return false;
  }
  if (!eventFilters.empty() && !database_->updateEventFilters(eventFilters, &error)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6012,
                             "Unable to save Audience event filters. Audiences will not be saved. Error", error);
    return false;
  }
  if (!propertyFilters.empty() && !database_->updatePropertyFilters(propertyFilters, &error)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6013,
                             "Unable to save Audience user property filters. Audiences will not be saved. Error",
                             error);
    return false;
  }
  return true;
}

// Limits the stored results, but does nothing until the limit is passed: with a limit of 50, 50
// rows are left alone and 51 start the clean-up. The rows that go are those of audiences no longer
// known, so more than the limit can remain when the known ones exceed it.
bool APMAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs) {
  Error error;
  std::map<int32_t, APMFilterResult> stored = database_->allFilterResults(&error);
  if (error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6015,
                             "Unable to query Audience filter results. Audiences will not be saved. Error", error);
    return false;
  }
  int64_t maximum = remoteConfig()->maxFilterResultCount();
  if (static_cast<int64_t>(stored.size()) <= maximum) return true;
  APMProcessMonitor()->log(
      APMLogLevel::Warning, 6016,
      "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter result count, max "
      "filter result count",
      static_cast<int64_t>(stored.size()), maximum);
  std::optional<std::vector<int32_t>> current = database_->allAudienceIDs(&error);
  if (!current) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6017,
                             "Unable to query current Audience IDs. Audiences will not be saved. Error", error);
    return false;
  }
  std::set<int32_t> keep(current->begin(), current->end());
  // Audiences accepted in this update are added by hand, as a new one need not be in the tables
  // yet; a result already stored under its ID is thereby kept.
  keep.insert(audienceIDs.begin(), audienceIDs.end());
  std::vector<APMFilterResult> stale;
  for (const auto& [audienceID, result] : stored) {
    if (!keep.contains(audienceID)) stale.push_back(result);
  }
  if (!stale.empty() && !database_->deleteFilterResults(stale, &error)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 6018,
                             "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
                             error);
    return false;
  }
  return true;
}

namespace {

// Lets a check record its fault and return in one statement. A null error is allowed; the caller
// then learns that validation failed but not why.
bool fail(Error* error, int64_t code, const char* description) {
  if (error) *error = apm_errorWithCode(code, description);
  return false;
}

// A value filter of an event parameter or a property: exactly one of a
// number and a string filter, each valid.
enum class ValueFilterFault { kNone, kNotExactlyOne, kInvalidNumber, kInvalidString };
ValueFilterFault valueFilterFault(const APMPBFilter* filter) {
  auto number = NANOGetMessage<APMPBNumberFilter>(filter, kFilterNumber);
  auto string = NANOGetMessage<APMPBStringFilter>(filter, kFilterString);
  // The two are equal when both filters are present and when both are missing, so past this line
  // exactly one of them exists and the checks below concern that one.
  if (!number == !string) return ValueFilterFault::kNotExactlyOne;
  if (number && !APMIsValidNumberFilter(number.get())) return ValueFilterFault::kInvalidNumber;
  if (string && !APMIsValidStringFilter(string.get())) return ValueFilterFault::kInvalidString;
  return ValueFilterFault::kNone;
}

}  // namespace

// Checks an audience against the configured limits and stops at the first fault, which error then
// describes. The set of accepted IDs is read here and not changed; the caller adds the ID after a
// pass.
bool APMValidateAudienceDefinition(const APMPBAudience& audience, const std::set<int32_t>& acceptedIDs,
                                   APMRemoteConfig& remoteConfig, Error* error) {
  // 0 is a valid ID, so a missing one has to be recognised by the field's absence and not by its
  // value.
  if (!NANOHasField(&audience, kAudienceID)) return fail(error, kAPMAudienceInvalid, "Missing audience ID");
  int32_t audienceID = NANOGetInt32(&audience, kAudienceID);
  if (audienceID < 0) return fail(error, kAPMAudienceInvalid, "Audience ID is negative");
  if (acceptedIDs.contains(audienceID)) return fail(error, kAPMAudienceInvalid, "Duplicate audience ID");
  if (!NANOHasField(&audience, kAudienceEventFilters) && !NANOHasField(&audience, kAudiencePropertyFilters)) {
    return fail(error, kAPMAudienceInvalid, "Audience missing filters arrays");
  }
  auto eventFilters = NANOGetArray<APMPBEventFilter>(&audience, kAudienceEventFilters);
  auto propertyFilters = NANOGetArray<APMPBPropertyFilter>(&audience, kAudiencePropertyFilters);
  int64_t maxFilters = remoteConfig.maxFiltersPerAudience();
  int64_t count = static_cast<int64_t>(eventFilters.size() + propertyFilters.size());
  // Event and property filters count together: with a limit of 20, 12 of one kind and 9 of the
  // other make 21 and are refused. The lower bound catches lists that are present but empty.
  if (count < 1 || count > maxFilters) return fail(error, kAPMAudienceInvalid, "Audience filter count out of range");

  // One set serves both kinds of filter because they share the audience's bit sets: event filter 3
  // and property filter 3 would write the same bit.
  std::set<int32_t> usedIDs;
  int64_t maxParameters = remoteConfig.maxParametersPerFilter();
  for (const auto& filter : eventFilters) {
    std::optional<std::string> name = NANOGetOptionalString(filter.get(), kEventFilterName);
    if (!name || name->empty()) return fail(error, kAPMAudienceEventFilterInvalid, "Event filter missing event name");
    if (!NANOHasField(filter.get(), kEventFilterID)) {
      return fail(error, kAPMAudienceEventFilterInvalid, "Missing event filter ID");
    }
    int32_t filterID = NANOGetInt32(filter.get(), kEventFilterID);
    // The limit on the number of filters also bounds the IDs, 0 to 19 for a limit of 20, which
    // keeps the bit sets short. Gaps between the IDs are allowed.
    if (filterID < 0 || filterID >= maxFilters) {
      return fail(error, kAPMAudienceEventFilterInvalid, "Event filter ID is out of range");
    }
    if (!usedIDs.insert(filterID).second) {
      return fail(error, kAPMAudienceEventFilterInvalid, "Duplicate event filter ID");
    }
    // The count filter is optional. One that is present must not be a float filter, as it is
    // compared with a number of events.
    if (auto countFilter = NANOGetMessage<APMPBNumberFilter>(filter.get(), kEventFilterCount)) {
      if (NANOGetBool(countFilter.get(), kNumberFloat)) {
        return fail(error, kAPMAudienceEventFilterInvalid, "Event filter has float event count filter");
      }
      if (!APMIsValidNumberFilter(countFilter.get())) {
        return fail(error, kAPMAudienceEventFilterInvalid, "Event filter has invalid event count filter");
      }
    }
    auto parameters = NANOGetArray<APMPBFilter>(filter.get(), kEventFilterParameters);
    if (static_cast<int64_t>(parameters.size()) > maxParameters) {
      return fail(error, kAPMAudienceEventFilterInvalid, "Event filter parameters filters count out of range");
    }
    // A filter with no parameter conditions passes; where there are some, each must name its
    // parameter and hold one valid value filter.
    for (const auto& parameter : parameters) {
      std::optional<std::string> parameterName = NANOGetOptionalString(parameter.get(), kFilterParameterName);
      if (!parameterName || parameterName->empty()) {
        return fail(error, kAPMAudienceEventFilterInvalid, "Event filter missing parameter name");
      }
      switch (valueFilterFault(parameter.get())) {
        case ValueFilterFault::kNotExactlyOne:
          return fail(error, kAPMAudienceEventFilterInvalid,
                      "Event filter must have exactly one of number or string filter");
        case ValueFilterFault::kInvalidNumber:
          return fail(error, kAPMAudienceEventFilterInvalid, "Event filter has invalid number filter");
        case ValueFilterFault::kInvalidString:
          return fail(error, kAPMAudienceEventFilterInvalid, "Event filter has invalid string filter");
        case ValueFilterFault::kNone:
          break;
      }
    }
  }
  for (const auto& filter : propertyFilters) {
    std::optional<std::string> name = NANOGetOptionalString(filter.get(), kPropertyFilterName);
    if (!name || name->empty()) {
      return fail(error, kAPMAudiencePropertyFilterInvalid, "Property filter missing property name");
    }
    if (!NANOHasField(filter.get(), kPropertyFilterID)) {
      return fail(error, kAPMAudiencePropertyFilterInvalid, "Missing property filter ID");
    }
    int32_t filterID = NANOGetInt32(filter.get(), kPropertyFilterID);
    if (filterID < 0 || filterID >= maxFilters) {
      return fail(error, kAPMAudiencePropertyFilterInvalid, "Property filter ID is out of range");
    }
    if (!usedIDs.insert(filterID).second) {
      return fail(error, kAPMAudiencePropertyFilterInvalid, "Duplicate property filter ID");
    }
    // The value filter is required here, whereas an event filter may do without parameter
    // conditions.
    auto valueFilter = NANOGetMessage<APMPBFilter>(filter.get(), kPropertyFilterFilter);
    if (!valueFilter) return fail(error, kAPMAudiencePropertyFilterInvalid, "Property filter has no filter");
    switch (valueFilterFault(valueFilter.get())) {
      // An invalid number filter is reported with the same text as a wrong number of value
      // filters; the event filters above tell the two apart.
      case ValueFilterFault::kNotExactlyOne:
      case ValueFilterFault::kInvalidNumber:
        return fail(error, kAPMAudiencePropertyFilterInvalid,
                    "Property filter must have exactly one of number or string filter");
      case ValueFilterFault::kInvalidString:
        return fail(error, kAPMAudiencePropertyFilterInvalid, "Property filter has invalid string filter");
      case ValueFilterFault::kNone:
        break;
    }
  }
  return true;
}

// Takes the first value present, in the order string, double, integer, so a message that carries
// more than one yields a single value. Without a value or a name there is no attribute, and
// evaluateFiltersForNanoUserProperty reports that as a failed conversion.
std::optional<APMUserAttribute> APMUserAttributeFromProto(const APMPBUserAttribute& attribute) {
  std::optional<APMValue> value;
  if (std::optional<std::string> text = NANOGetOptionalString(&attribute, kAttributeString)) {
    value = APMValue(*text);
  } else if (NANOHasField(&attribute, kAttributeDouble)) {
    value = APMValue(NANOGetDouble(&attribute, kAttributeDouble));
  } else if (NANOHasField(&attribute, kAttributeInt)) {
    value = APMValue(NANOGetInt64(&attribute, kAttributeInt));
  }
  std::optional<std::string> name = NANOGetOptionalString(&attribute, kAttributeName);
  if (!value || !name) return std::nullopt;
  // The message holds milliseconds and the attribute seconds: 1500 becomes 1.5.
  return APMUserAttribute::create("", *name, *value,
                                  static_cast<double>(NANOGetInt64(&attribute, kAttributeTimestamp)) / 1000.0);
}

}  // namespace tessera
