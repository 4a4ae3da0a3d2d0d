// Bundling of APMMeasurement: a run of raw events that share one metadata
// record becomes one measurement bundle in the upload queue. Every step runs
// on the worker queue inside one exclusive transaction per bundle, so intake
// never sees half a bundle and a failed step leaves the raw events as they
// were.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAudience.h"
#include "measurement/features/APMAudienceTimestampsCache.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMRawEventData.h"
#include "platform/base/Clock.h"
#include "platform/system/Bundle.h"
#include "support/sqlite/Statement.h"

namespace tessera {

using namespace tessera::measurement;

namespace {

using foundation::Value;
using measurement::APMPBMeasurementBundle;
using measurement::APMPBUserAttribute;

// Converts seconds to whole milliseconds and cuts the fraction toward zero, so 12.3456 s becomes
// 12345. Every time this code writes into a bundle goes through here, while the database objects
// keep seconds.
int64_t bundleMillis(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

APMRawParameters madeParameters(const APMParameters& parameters) {
  APMRawParameters raw;
  for (const auto& [name, value] : parameters) raw.emplace(name, value);
  return raw;
}

// The encoded size of the event a raw_events row holds: its stored bytes
// (the message without its name) plus the name field (tag 2).
int64_t encodedEventSize(const sqlite::Statement& row, int nameColumn, int dataColumn) {
  using Type = sqlite::Statement::ColumnType;
  // A data column that is not a blob adds nothing, so only the name is counted for such a row.
  int64_t size = row.columnType(dataColumn) == Type::kBlob ? static_cast<int64_t>(row.columnBytes(dataColumn)) : 0;
  if (row.columnType(nameColumn) == Type::kText) {
    uint64_t length = row.columnBytes(nameColumn);
    size += 1 + static_cast<int64_t>(length);
    // The name costs one tag byte, its own bytes, and a length prefix of one byte per started 7
    // bits. A 5-byte name adds 1 + 5 + 1 = 7 and a 200-byte name adds 1 + 200 + 2 = 203. The loop
    // tests at its end because a zero length still takes one prefix byte.
    do {
      ++size;
      length >>= 7;
    } while (length != 0);
  }
  return size;
}

bool hasParameter(const APMEvent& event, const char* name) { return event.parameters().count(name) > 0; }

}  // namespace

// False means checkRealtime marks the event as real-time without reading or raising the daily
// count. Debug mode exempts all events; otherwise only the three names below are exempt.
bool APMIsEventSubjectToRealtimeLimit(const APMEvent& event) {
  if (APMMeasurement::monitor()->isDebugModeEnabled()) return false;
  return event.name() != "_iap" && event.name() != "_f" && event.name() != "_fx";
}

// Removes what a finished group has used up, and must run inside the transaction that stored or
// rejected the group. The delete call is given a row id and no fingerprint, which is why
// rawEventsWithMetadataFingerprint only accepts runs without gaps. A false result makes
// bundleOneGroup return false too.
bool APMDeleteBundledRawEvents(APMDatabase& database, int64_t lastRowID, int64_t fingerprint) {
  const auto& monitor = APMMeasurement::monitor();
  foundation::Error error;
  if (!database.deleteRawEventsWithMaxRowID(lastRowID, &error)) {
    monitor->log(APMLogLevel::ErrorSampled, 23119, "Unable to delete raw events. RowID, error", Value(lastRowID),
                 error);
    return false;
  }
  // An empty optional means the query failed, which is different from a false answer. The group
  // may have been cut short by a limit, so later rows can still refer to this metadata record; it
  // goes only when none do.
  std::optional<bool> remaining = database.containsRawEventWithMetadataFingerprint(fingerprint, &error);
  if (!remaining) {
    monitor->log(APMLogLevel::ErrorSampled, 23120, "Unable to query existence of raw event. Metadata, error",
                 Value(fingerprint), error);
    return false;
  }
  if (!*remaining && !database.deleteRawEventMetadataWithMetadataFingerprint(fingerprint, &error)) {
    monitor->log(APMLogLevel::ErrorSampled, 23121, "Unable to delete raw event metadata. Metadata, error",
                 Value(fingerprint), error);
    return false;
  }
  return true;
}

// Returns true only if a group was used up and the transaction committed. An empty queue commits
// as well but returns false, so the result tells whether the queue moved on, not whether an error
// occurred.
bool APMMeasurement::bundleRawEvents() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database || !audience()) return false;
  bool bundled = false;
  const bool committed = database->performTransaction([&] { return bundleOneGroup(*database, &bundled); });
  // The flag is set inside the transaction, so it may already be true when the commit fails. The
  // commit result therefore has to be looked at first.
  if (!committed) return false;
  // The upload suspension is cleared only after a commit, when the queue has really changed.
  if (bundled) suspendedUploadTimestamp_ = 0;
  return bundled;
}

// Two results are kept apart: the return value decides whether the transaction commits, and the
// flag reports that raw rows were used up. Returning false from a step undoes the earlier database
// work of the same group, such as daily counts, aggregates and the bundle index.
bool APMMeasurement::bundleOneGroup(APMDatabase& database, bool* bundled) {
  foundation::Error error;
  std::optional<int64_t> fingerprint = database.nextMetadataFingerprintToProcess(&error);
  if (!fingerprint) {
    // No fingerprint and no error means there are no raw events waiting, so the empty transaction
    // simply commits.
    if (!error.isSet()) return true;
    monitor()->log(APMLogLevel::ErrorSampled, 23095, "Unable to fetch next event metadata. Error", error);
    return false;
  }
  std::vector<int64_t> unreadable;
  std::optional<std::vector<APMRawEventData>> group =
      rawEventsWithMetadataFingerprint(*fingerprint, &error, &unreadable);
  if (!group) {
    monitor()->log(APMLogLevel::ErrorSampled, 23097, "Inconsistent state, raw event is expected. Error", error);
    return false;
  }
  // The delete limit must also cover unreadable rows at the end of the run. With events 10 and 11
  // and unreadable row 12 the limit is 12. Rows are read in ascending order, so the last entry of
  // each list is its largest.
  int64_t lastRowID = group->empty() ? 0 : group->back().rowID();
  if (!unreadable.empty()) lastRowID = std::max(lastRowID, unreadable.back());
  if (group->empty()) {
    // Rows that no longer read back would otherwise stay the oldest raw
    // events for ever: they go, and the rows after them are bundled next.
    if (unreadable.empty()) return true;
    *bundled = APMDeleteBundledRawEvents(database, lastRowID, *fingerprint);
    return *bundled;
  }

  // The stored metadata record is the starting point of the bundle; the steps below add events,
  // audiences, times and index to it.
  std::unique_ptr<APMPBMeasurementBundle> bundle = database.queryRawEventsMetadataWithFingerprint(*fingerprint, &error);
  if (!bundle) {
    monitor()->log(APMLogLevel::ErrorSampled, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                   Value(*fingerprint), error);
    // A query error may pass, so the raw events are kept for another attempt. Only a record that
    // is truly absent leads to deletion.
    if (error.isSet()) return false;
    // No record and no error: the events can never be bundled, and would
    // hold up every later group.
    return APMDeleteBundledRawEvents(database, lastRowID, *fingerprint);
  }

  std::optional<std::vector<APMEvent>> events = processRawEvents(*group, *fingerprint, lastRowID);
  if (!events) return false;
  // An empty list means processRawEvents rejected all events and has already deleted their rows,
  // so returning true commits that deletion.
  if (events->empty()) return true;

  // Works on the whole group, including events that processRawEvents rejected, so their engagement
  // time still counts. It has to come before the aggregates step, because a session start clears
  // the session counts which that step then raises, and before the user attributes are evaluated
  // below, because it changes them.
  evaluationTimeFromRawEvents(*group, bundle.get());

  APMAudienceTimestampsCache cache;
  std::optional<std::vector<APMEvent>> updated = eventsAfterUpdatingEventAggregates(std::move(*events), &cache);
  if (!updated) return false;

  bool isRealtime = false;
  APMPBEventList protos;
  for (const APMEvent& event : *updated) {
    // Decided before sampling, so one real-time event makes the whole bundle real-time even if
    // sampling then drops that event.
    isRealtime = isRealtime || event.isRealtime();
    if (std::unique_ptr<measurement::APMPBEvent> proto = event.protoEvent()) protos.push_back(std::move(proto));
  }
  // Debug mode skips sampling, so sampling removes no events while debugging.
  if (remoteConfig()->isEventSamplingEnabled() && !monitor()->isDebugModeEnabled()) {
    foundation::Error samplingError;
    std::optional<APMPBEventList> sampled = sampleEvents(std::move(protos), &samplingError);
    if (!sampled) return false;
    protos = std::move(*sampled);
  }
  // Sampling may leave nothing to send. The rows are still used up and the aggregates already
  // updated are committed with their deletion, but the app metadata has not been touched yet, so
  // no bundle index is spent.
  if (protos.empty()) {
    monitor()->log(APMLogLevel::WarningSilent, 23159, "No events left after sampling. Dropping bundle");
    *bundled = APMDeleteBundledRawEvents(database, lastRowID, *fingerprint);
    return *bundled;
  }

  measurement::NANOMoveArray(bundle.get(), kBundleEvents, std::move(protos));
  // The infinities give way to the first timestamp, and the group is known to hold at least one
  // event here. The range is taken from the raw group, so rejected or sampled-out events still
  // widen it.
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  for (const APMRawEventData& raw : *group) {
    start = std::min(start, raw.rawEvent().timestamp());
    end = std::max(end, raw.rawEvent().timestamp());
  }
  if (!updateAppMetadataForBundle(bundle.get(), start, end)) return false;

  // User properties are evaluated after the events and share the cache that the event evaluation
  // was given. The results are collected only once both kinds of filter have run, so that the
  // bundle carries the outcome of both.
  std::shared_ptr<APMAudience> audience = this->audience();
  for (const auto& attribute : measurement::NANOGetArray<APMPBUserAttribute>(bundle.get(), kBundleUserAttributes)) {
    if (!audience->evaluateFiltersForNanoUserProperty(*attribute, &cache, start)) return false;
  }
  std::vector<std::unique_ptr<measurement::APMPBAudienceLeafFilterResult>> results;
  if (!audience->resultsForBundling(&results)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23113, "Unable to read audience evaluation results");
    return false;
  }
  if (!results.empty()) measurement::NANOSetArray(bundle.get(), kBundleAudiences, results);

  addBundleMetadataIntoBundle(bundle.get(), start, end);

  // The bundle is stored before its raw events are deleted. Both happen in one transaction, so a
  // failure of either leaves the rows in place and the bundle out of the queue.
  if (!database.insertBundle(*bundle, isRealtime, &error)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23115, "Unable to insert bundle. Error", error);
    return false;
  }
  if (remoteConfig()->isConsentSettingsEnabled()) {
    monitor()->log(APMLogLevel::Verbose, 23221, APMConsentSettingsUtil::description());
  }
  monitor()->log(APMLogLevel::Debug, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                 Value(static_cast<int64_t>(measurement::NANOGetInt32(bundle.get(), kBundleIndex))),
                 Value(measurement::NANOGetInt64(bundle.get(), kBundleEnd)));
  *bundled = APMDeleteBundledRawEvents(database, lastRowID, *fingerprint);
  return *bundled;
}

// Picks the next run of rows for one bundle. The run ends at a gap in row ids, a change of hour,
// the event limit or the byte limit, whichever comes first. Rows that cannot be read are reported
// by id, not treated as a failure, so that the caller can delete them together with the run.
std::optional<std::vector<APMRawEventData>> APMMeasurement::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, foundation::Error* error, std::vector<int64_t>* unreadableRowIDs) {
  std::shared_ptr<APMDatabase> database = this->database();
  APMSqliteStore* store = database ? database->sqliteStore(error) : nullptr;
  if (!store) return std::nullopt;
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const int64_t maxEvents = config->uploadMaxEventsPerBundle();
  const int64_t maxBytes = config->uploadMaxSizeLimitBytes();

  std::vector<APMRawEventData> events;
  std::vector<int64_t> unreadable;
  int64_t previousRowID = 0;
  std::optional<int32_t> hour;
  int64_t totalBytes = 0;
  bool closed = false;
  // Rows read by position, with no record per row: the bundler reads up to
  // a thousand of them per bundle.
  int64_t taken = 0;
  auto filter = [&](const sqlite::Statement& row) {
    // Set once an oversized event has been accepted; no further row may join it.
    if (closed) return false;
    // The first row is accepted whatever the limit, so a limit of zero cannot block the queue.
    // Unreadable rows count toward the limit as well.
    if (taken > 0 && taken >= maxEvents) return false;
    const int64_t rowID = row.columnType(0) == sqlite::Statement::ColumnType::kInteger ? row.columnInt64(0) : -1;
    // Row ids must follow each other without a gap: after 7 and 8, row 10 is refused, since row 9
    // may belong to another metadata record and the later deletion goes by the last row id alone.
    if (taken > 0 && rowID != previousRowID + 1) return false;
    foundation::Error rowError;
    std::optional<APMRawEventData> event = APMDatabase::rawEventDataFromRow(row, &rowError);
    if (!event) {
      monitor()->log(APMLogLevel::WarningSampled, 23096, "Failed to filter raw event. Error", rowError);
      // Without a row id the row could not be named for deletion, so it is refused instead of
      // being listed.
      if (rowID < 0) return false;
      unreadable.push_back(rowID);
      // An unreadable row still moves the run forward, so 7, 8 (unreadable) and 9 stay one run.
      previousRowID = rowID;
      ++taken;
      return true;
    }
    // Whole seconds divided by 3600 give an hour number: 7199.9 falls in hour 1 and 7200 in hour
    // 2. The first readable event fixes the hour, so a bundle does not cross an hour boundary even
    // when its events are seconds apart.
    const auto eventHour = static_cast<int32_t>(static_cast<int64_t>(event->rawEvent().timestamp()) / 3600);
    if (hour && *hour != eventHour) return false;
    const int64_t size = encodedEventSize(row, 1, 4);
    // Reaching the budget exactly is already too much. With a budget of 1000 and 600 bytes held, a
    // 400-byte event waits for the next bundle, while a 399-byte one still fits.
    if (totalBytes + size >= maxBytes) {
      if (!events.empty()) return false;
      // An event the byte budget cannot hold travels alone, so that it never
      // stays the oldest raw event for ever.
      closed = true;
    }
    totalBytes += size;
    hour = eventHour;
    previousRowID = rowID;
    events.push_back(std::move(*event));
    ++taken;
    return true;
  };
  // The gap test relies on ascending row ids, and the filter relies on the column order: row id at
  // position 0, name at 1 and event data at 4.
  const bool read = store->forEachRowOfQuery(std::string("SELECT ") + APMDatabase::kRawEventRowColumns +
                                                 " FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC "
                                                 "LIMIT ?",
                                             {Value(fingerprint), Value(kAPMRawEventsReadLimit)}, error, filter);
  if (!read) return std::nullopt;
  if (unreadableRowIDs) *unreadableRowIDs = std::move(unreadable);
  return events;
}

// Drops rejected events, renames ad events and applies the daily limits. No value means a failure
// that must undo the transaction; an empty list means everything was rejected and the rows are
// already deleted.
std::optional<std::vector<APMEvent>> APMMeasurement::processRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                                                      int64_t fingerprint,
                                                                      std::optional<int64_t> lastRowID) {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return std::nullopt;
  // The caller passes its own limit when unreadable rows follow the last event; otherwise the last
  // event of the list sets it.
  const int64_t lastRow = lastRowID.value_or(rawEvents.empty() ? 0 : rawEvents.back().rowID());
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();

  std::vector<const APMRawEventData*> kept;
  for (const APMRawEventData& raw : rawEvents) {
    const std::string& name = raw.rawEvent().name();
    auto internal = APMAdEventNameMap().find(name);
    const bool mapped = internal != APMAdEventNameMap().end();
    // With this pair of flags a mapped ad event is kept at once, and neither of its names is
    // looked up in the blacklist.
    if (mapped && config->blacklistInternal() && !config->blacklistPublic()) {
      kept.push_back(&raw);
      continue;
    }
    // An ad event is rejected if either its public name or its internal name is listed.
    if (config->isEventBlacklisted(name) || (mapped && config->isEventBlacklisted(internal->second))) {
      monitor()->log(APMLogLevel::WarningSampled, 23099, "Rejected event. Event name", APMEventNameDescription(name));
      continue;
    }
    if (config->redundantEngagementRemovalEnabled() && name == "_e") {
      // Only an integer "_fr" equal to 1 makes the event redundant; an absent parameter or another
      // type or value keeps it.
      auto fr = raw.rawEvent().parameters().find("_fr");
      if (fr != raw.rawEvent().parameters().end() && fr->second.isInt64() && fr->second.int64Value() == 1) continue;
    }
    kept.push_back(&raw);
  }
  if (kept.empty()) {
    if (!APMDeleteBundledRawEvents(*database, lastRow, fingerprint)) return std::nullopt;
    monitor()->log(APMLogLevel::WarningSampled, 23100, "Rejected all events.");
    return std::vector<APMEvent>{};
  }

  foundation::Error error;
  // The counts are loaded once, raised in memory event by event and written back once at the end,
  // so each event is checked against the total left by those before it.
  std::optional<APMDailyCounts> counts = database->dailyCounts(&error);
  if (!counts) {
    monitor()->log(APMLogLevel::ErrorSampled, 23101, "Failed to query daily event counts. Error", error);
    return std::nullopt;
  }
  bool raised = false;
  std::vector<APMEvent> events;
  events.reserve(kept.size());
  for (const APMRawEventData* raw : kept) {
    // One copy per event: only ad events are renamed, only purchases marked.
    const bool isAdEvent = APMAdEventNameMap().contains(raw->rawEvent().name());
    APMEvent event = isAdEvent ? internalEventFromPublicEvent(*raw).rawEvent() : raw->rawEvent();
    // The call stands left of the || on purpose: with the operands swapped, the check would be
    // skipped after the first raised count. Conversion comes before real-time because the second
    // check reads the conversion flag that the first may set or clear.
    raised = checkConversion(event, *counts) || raised;
    raised = checkRealtime(event, *counts) || raised;
    if (event.name() != "_iap") {
      events.push_back(std::move(event));
      continue;
    }
    std::optional<APMRawEventData> marked = APMRawEventData::create(&event, raw->rowID(), raw->metadataFingerprint());
    events.push_back(marked ? validatePurchaseEvent(*marked).rawEvent() : std::move(event));
  }
  if (raised && !database->updateDailyCounts(*counts, &error)) {
    monitor()->log(APMLogLevel::ErrorSilent, 23106, "Failed to update daily event counts. Name, error", error);
    return std::nullopt;
  }
  return events;
}

// Returns the event unchanged if its name has no mapping or the renamed copy cannot be made. Row
// id and fingerprint are carried over, so the result still points to the same stored row.
APMRawEventData APMMeasurement::internalEventFromPublicEvent(const APMRawEventData& rawEvent) {
  const APMEvent& event = rawEvent.rawEvent();
  auto internal = APMAdEventNameMap().find(event.name());
  if (internal == APMAdEventNameMap().end()) return rawEvent;
  std::optional<APMEvent> renamed = APMEvent::create(event.origin(), false, internal->second, event.timestamp(),
                                                     event.previousTimestamp(), madeParameters(event.parameters()));
  if (!renamed) return rawEvent;
  return APMRawEventData::create(&*renamed, rawEvent.rowID(), rawEvent.metadataFingerprint()).value_or(rawEvent);
}

// Returns whether the counts changed and need saving, not whether the event is a conversion. An
// event with a non-public name keeps its conversion flag without being counted or limited.
bool APMMeasurement::checkConversion(APMEvent& event, APMDailyCounts& counts) {
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  if (config->isEventCustomConversion(event.name())) event.setConversion(true);
  if (!APMIsPublicName(event.name()) || !event.isConversion()) return false;
  const int32_t day =
      APMDayIndex(base::Clock::current()->wallTime(), persistedConfig_ ? persistedConfig_->midnightOffset() : 0);
  const int32_t limit = config->maxConversionsPerDay();
  // Counts stored for another day are read as zero. With a limit of 10 and 10 conversions stored
  // for yesterday, today's first conversion is accepted.
  const int32_t today = counts.day() == day ? counts.conversionsCount() : 0;
  if (today < limit) {
    counts.incrementCountsForCurrentDay(day, false, true);
    // Only the conversion count grows: the event was counted at intake.
    counts.decrementAllEventsCount();
    return true;
  }
  // Over the limit the event loses only its conversion flag; it stays in the bundle as an ordinary
  // event.
  event.setConversion(false);
  monitor()->log(APMLogLevel::Warning, 23102,
                 "Too many conversion events. Not logging event as conversion. Name, limit",
                 APMEventNameDescription(event.name()), Value(static_cast<int64_t>(limit)));
  return false;
}

// Conversions are treated as real-time candidates too, so checkConversion must have settled the
// flag first. As there, the result tells whether the counts changed.
bool APMMeasurement::checkRealtime(APMEvent& event, APMDailyCounts& counts) {
  if (!event.isRealtime() && !event.isConversion()) return false;
  if (!APMIsEventSubjectToRealtimeLimit(event)) {
    event.setRealtime(true);
    monitor()->log(APMLogLevel::Debug, 23105,
                   "Event is not subject to real-time event count daily limit. Marking an event as real-time. Event "
                   "name, parameters",
                   APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
    return false;
  }
  const int32_t day =
      APMDayIndex(base::Clock::current()->wallTime(), persistedConfig_ ? persistedConfig_->midnightOffset() : 0);
  const int32_t today = counts.day() == day ? counts.realtimeCount() : 0;
  if (today < remoteConfig()->maxRealtimeEventCountPerDay()) {
    counts.incrementRealtimeCountsForCurrentDay(day);
    event.setRealtime(true);
    monitor()->log(APMLogLevel::Debug, 23103,
                   "Event is under real-time event count daily limit. Marking the event as real-time. Event name, "
                   "parameters",
                   APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
    return true;
  }
  // The conversion flag is left alone here, so a conversion over the real-time limit is still
  // bundled as a conversion.
  event.setRealtime(false);
  monitor()->log(APMLogLevel::WarningSampled, 23104,
                 "Number of real-time events is over the real-time event count daily limit. Event is no longer "
                 "real-time. Event name, parameters",
                 APMEventNameDescription(event.name()), Value(APMPlainParameters(event.parameters())));
  return false;
}

// When the check below holds, marks a purchase event with a "sandbox" parameter of 1, replacing a
// value already there. If a copy cannot be built, the event passes through unmarked.
APMRawEventData APMMeasurement::validatePurchaseEvent(const APMRawEventData& rawEvent) {
  const APMEvent& event = rawEvent.rawEvent();
  if (event.name() != "_iap" || !APMAEU::isASRS()) return rawEvent;
  APMParameters parameters = event.parameters();
  parameters.insert_or_assign("sandbox", APMValue(int64_t{1}));
  std::optional<APMEvent> sandbox = event.copyWithParameters(parameters);
  if (!sandbox) return rawEvent;
  return APMRawEventData::create(&*sandbox, rawEvent.rowID(), rawEvent.metadataFingerprint()).value_or(rawEvent);
}

// Starts a new session's state if the group contains "_s", then adds the group's engagement time
// to the lifetime and session totals. It returns nothing: a failure ends only the remaining steps
// here, and bundling goes on.
void APMMeasurement::evaluationTimeFromRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                                 APMPBMeasurementBundle* bundle) {
  std::shared_ptr<APMDatabase> database = this->database();
  std::shared_ptr<APMAudience> audience = this->audience();
  if (!database || !audience) return;
  const bool sessionStart = std::any_of(rawEvents.begin(), rawEvents.end(),
                                        [](const APMRawEventData& raw) { return raw.rawEvent().name() == "_s"; });
  if (sessionStart) {
    audience->clearEvaluationResultsForSessionScopedFilters();
    // The session-scoped results have just been cleared, so the user properties are evaluated
    // again, here without a cache or a bundle start time.
    for (const auto& attribute : measurement::NANOGetArray<APMPBUserAttribute>(bundle, kBundleUserAttributes)) {
      if (!audience->evaluateFiltersForNanoUserProperty(*attribute, nullptr, std::nullopt)) return;
    }
    foundation::Error error;
    if (!database->clearCurrentSessionCounts(&error)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23185, "Failed to clear event session counts. Error", error);
      return;
    }
  }
  int64_t engagement = 0;
  for (const APMRawEventData& raw : rawEvents) {
    const APMEvent& event = raw.rawEvent();
    auto et = event.parameters().find("_et");
    // Any event that carries "_fr" is left out of the sum, whatever its value. Fractions are cut
    // per event, so 1500.9 counts as 1500.
    if (et == event.parameters().end() || hasParameter(event, "_fr")) continue;
    engagement += et->second.isDouble() ? static_cast<int64_t>(et->second.doubleValue()) : et->second.int64Value();
  }
  if (!updateUserEngagement(engagement, bundle, false)) return;
  // The old session total must go after the lifetime update and before the session update. With
  // 5000 stored and 1200 in this group, a session start leaves "_se" at 1200, and without one it
  // grows to 6200; "_lte" grows in both cases.
  if (sessionStart) {
    foundation::Error error;
    if (!database->deleteUserAttributeWithName("_se", &error)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23188,
                     "Unable to delete session engagement property on session start. Error", error);
      return;
    }
  }
  updateUserEngagement(engagement, bundle, true);
}

// Adds the time to one running total, in the database and in the bundle alike. Zero succeeds
// without touching either, and a negative sum is refused.
bool APMMeasurement::updateUserEngagement(int64_t engagementMilliseconds, APMPBMeasurementBundle* bundle,
                                          bool sessionScoped) {
  if (engagementMilliseconds < 0) {
    monitor()->log(APMLogLevel::ErrorSilent, 23186, "User engagement time is negative.");
    return false;
  }
  if (engagementMilliseconds == 0) return true;
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return false;
  const std::string name = sessionScoped ? "_se" : "_lte";
  foundation::Error error;
  std::optional<APMUserAttribute> stored = database->userAttributeWithName(name, &error);
  // A missing attribute without an error only means that no total exists yet, so counting starts
  // from this group's time.
  if (!stored && error.isSet()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23187, "Failed to query for user engagement user property. Name, error",
                   name, error);
    return false;
  }
  int64_t total = engagementMilliseconds;
  if (stored && stored->value().isInt64()) total += stored->value().int64Value();
  const double setTime = base::Clock::current()->wallTime();
  std::optional<APMUserAttribute> attribute = APMUserAttribute::create("auto", name, APMValue(total), setTime);
  // The total is stored first; if that fails, the bundle keeps its old value and does not report a
  // total the database lacks.
  if (!attribute || !setUserPropertyInDatabaseOnWorkerQueue(*attribute)) return false;

  auto attributes = measurement::NANOGetArray<APMPBUserAttribute>(bundle, kBundleUserAttributes);
  bool found = false;
  // The metadata record may already hold the attribute with an older total. That entry is
  // overwritten in place, and a new one is appended only when none has the name.
  for (auto& entry : attributes) {
    const Value entryName = measurement::NANOGetString(entry.get(), kAttributeName);
    if (!entryName.isString() || entryName.asString() != name) continue;
    measurement::NANOSetInt64(entry.get(), kAttributeInt, total);
    measurement::NANOSetInt64(entry.get(), kAttributeTimestamp, bundleMillis(setTime));
    found = true;
  }
  if (!found) {
    if (std::unique_ptr<APMPBUserAttribute> proto = attribute->protoUserAttribute())
      attributes.push_back(std::move(proto));
  }
  measurement::NANOSetArray(bundle, kBundleUserAttributes, attributes);
  return true;
}

// Walks the events in order so that each filter evaluation sees the counts as they stood right
// after its event. Rows are written only once all evaluations have succeeded.
std::optional<std::vector<APMEvent>> APMMeasurement::eventsAfterUpdatingEventAggregates(
    std::vector<APMEvent> events, APMAudienceTimestampsCache* cache) {
  std::shared_ptr<APMDatabase> database = this->database();
  std::shared_ptr<APMAudience> audience = this->audience();
  if (!database || !audience) return std::nullopt;
  // A bundle holds runs of few names: each name's row is read once and
  // written once, with the state it would have had after every event.
  std::map<std::string, std::optional<APMEventAggregates>, std::less<>> rows;
  std::vector<std::string> order;
  for (APMEvent& event : events) {
    auto row = rows.find(event.name());
    if (row == rows.end()) {
      foundation::Error error;
      std::optional<APMEventAggregates> stored = database->eventAggregatesWithName(event.name(), &error);
      if (!stored && error.isSet()) {
        monitor()->log(APMLogLevel::ErrorSampled, 23107, "Failed to query event aggregates. Name, error",
                       APMEventNameDescription(event.name()), error);
        return std::nullopt;
      }
      // A name without a stored row is remembered as well, so the database is asked only once; the
      // empty entry is filled below by its first event.
      row = rows.emplace(event.name(), std::move(stored)).first;
      order.push_back(event.name());
    }
    std::optional<APMEventAggregates>& aggregates = row->second;
    if (aggregates) {
      // The events were read back with the internal rules, under which their
      // parameters sanitise to themselves: no copy made anew is needed.
      event.setPreviousTimestamp(aggregates->lastFireTimestamp());
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event.timestamp());
    } else {
      aggregates = APMEventAggregates::create(event.name(), 1, 1, 1, event.timestamp());
    }
    if (!audience->evaluateFiltersForEventName(event.name(), event.parameters(), aggregates ? &*aggregates : nullptr,
                                               event.timestamp(), cache)) {
      return std::nullopt;
    }
  }
  // Writes one row per name, in the order the names first appeared. A failure returns no value,
  // which makes bundleOneGroup give up the whole transaction.
  for (const std::string& name : order) {
    const std::optional<APMEventAggregates>& aggregates = rows.at(name);
    foundation::Error error;
    if (aggregates && !database->updateEventAggregates(*aggregates, &error)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23108, "Failed to update event aggregates. Error", error);
      return std::nullopt;
    }
  }
  return events;
}

// Links the bundle to the one before it and takes the next index. The stored times must be read
// before this bundle's own times replace them.
bool APMMeasurement::updateAppMetadataForBundle(APMPBMeasurementBundle* bundle, double bundleStartTimestamp,
                                                double bundleEndTimestamp) {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return false;
  foundation::Error error;
  std::optional<APMAppMetadata> metadata = database->queryAppMetadata(&error);
  if (!metadata) {
    monitor()->log(APMLogLevel::ErrorSampled, 23111, "Unable to fetch app metadata for bundling events. Error", error);
    return false;
  }
  const double lastStart = metadata->lastBundleStartTimestamp();
  const double lastEnd = metadata->lastBundleEndTimestamp();
  if (lastEnd > 0) measurement::NANOSetInt64(bundle, kBundlePreviousEnd, bundleMillis(lastEnd));
  // Without a stored start time the previous end stands in for it. If neither is stored, both
  // fields stay unset.
  if (lastStart > 0) {
    measurement::NANOSetInt64(bundle, kBundlePreviousStart, bundleMillis(lastStart));
  } else if (lastEnd > 0) {
    measurement::NANOSetInt64(bundle, kBundlePreviousStart, bundleMillis(lastEnd));
  }
  // The index is raised before it is copied, so after index 4 both the bundle and the stored
  // metadata carry 5. Should a later step fail, the rollback gives the index back.
  metadata->incrementLastBundleIndex();
  metadata->setLastBundleStartTimestamp(bundleStartTimestamp);
  metadata->setLastBundleEndTimestamp(bundleEndTimestamp);
  measurement::NANOSetInt32(bundle, kBundleIndex, metadata->lastBundleIndex());
  if (!database->updateAppMetadata(*metadata, &error)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23112, "Unable to update the app metadata. Error", error);
    return false;
  }
  return true;
}

void APMMeasurement::addBundleMetadataIntoBundle(APMPBMeasurementBundle* bundle, double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
  std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  std::vector<int64_t> experiments = config->experimentIDs();
  if (!experiments.empty()) {
    Value::Array ids;
    for (int64_t id : experiments) ids.push_back(Value(id));
    measurement::NANOSetArray(bundle, kBundleExperiments, Value(std::move(ids)));
  }
  // The sampling time moves forward only when there was health data to attach, so an empty answer
  // does not start a new sample period.
  const double lastSampled = persistedConfig_ ? persistedConfig_->lastMonitorDataSampledTimestamp() : 0;
  std::optional<std::string> health =
      monitor()->monitoringDataForDispatchWithSamplePeriod(config->monitoringSamplePeriod(), lastSampled);
  if (health && !health->empty()) {
    measurement::NANOSetString(bundle, kBundleHealth, Value(*health));
    if (persistedConfig_) persistedConfig_->setLastMonitorDataSampledTimestamp(base::Clock::current()->wallTime());
  }
  // A negative config version is left out of the bundle.
  if (config->version() >= 0) measurement::NANOSetInt64(bundle, kBundleConfigVersion, config->version());
  // An app id from the metadata record wins, since it belongs to the time the events were logged.
  // Otherwise the identity's id is used, and the main bundle identifier if that is empty too.
  const Value appID = measurement::NANOGetString(bundle, kBundleAppID);
  if (!appID.isString() || appID.asString().empty()) {
    const std::string own = identity_ ? identity_->appID() : std::string();
    measurement::NANOSetString(bundle, kBundleAppID,
                               Value(own.empty() ? system::Bundle::main()->bundleIdentifier() : own));
  }
  measurement::NANOSetInt64(bundle, kBundleStart, bundleMillis(bundleStartTimestamp));
  measurement::NANOSetInt64(bundle, kBundleEnd, bundleMillis(bundleEndTimestamp));
}

}  // namespace tessera
