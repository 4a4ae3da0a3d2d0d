// APMDatabase: the upload queue of gzip-compressed bundles and the stale-data
// pass.
#include <cmath>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMTunables.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "support/sqlite/Statement.h"
#include "support/utilities/RULGzip.h"

namespace tessera {

using namespace tessera::measurement;

using foundation::Error;
using foundation::Value;
using measurement::APMPBMeasurementBundle;

namespace {

// The row-ID condition with its values, or nullopt with code 3 for no IDs.
std::optional<std::pair<std::string, APMSqliteStore::Values>> rowIDCondition(const std::vector<int64_t>& rowIDs,
                                                                            Error* error) {
  // An empty list is an error, not a request that trivially succeeds. The clean-up calls in this
  // file therefore check that they have IDs before they delete.
  if (!APMCheckTrue(!rowIDs.empty(), error, kAPMErrorOperationFailed, "Received empty row IDs to process"))
    return std::nullopt;
  APMSqliteStore::Values values;
  values.reserve(rowIDs.size());
  for (int64_t rowID : rowIDs) values.emplace_back(rowID);
  // The condition is built from the number of IDs and the values follow in list order. A caller
  // may extend both at the end, as the retry counter does, provided it adds text and value
  // together.
  return std::pair(APMRowIDCondition(rowIDs.size()), std::move(values));
}

}  // namespace

// Turns a queue blob back into a bundle: inflate, check that the bytes form a valid message, then
// bring the retry count up to date. Both the streaming query and queuedBundleFromRow rely on it.
std::optional<measurement::NANOEncodedMessage> APMDatabase::storedBundleFromData(const std::vector<uint8_t>& data,
                                                                                 int64_t retryCount, Error* error) {
  if (!APMCheckTrue(!data.empty(), error, kAPMErrorOperationFailed, "Cannot decompress an empty bundle data"))
    return std::nullopt;
  // Kept apart from the caller's error because inflating can also end with no bytes and no error;
  // the general message then fills in.
  Error inflateError;
  std::optional<std::vector<uint8_t>> inflated = rul_dataByInflatingGzippedData(data, &inflateError);
  if (!inflated || inflated->empty()) {
    APMSetError(error, kAPMErrorPrecondition,
                inflateError.isSet() ? inflateError.localizedDescription() : "Failed to decompress bundle");
    return std::nullopt;
  }
  measurement::NANOEncodedMessage bundle(APMPBMeasurementBundle::messageSchema(), std::move(*inflated));
  if (!APMCheckTrue(bundle.isValid(), error, kAPMErrorPrecondition, "Unable to parse bundle from decompressed data"))
    return std::nullopt;
  // Retries are counted in the queue column and the compressed bytes are left alone, so the count
  // has to be put in on reading. A bundle stored with 0 and incremented twice has 2 in its column
  // but still 0 in its blob, and leaves here with 2. A count of 0 leaves the message unchanged.
  if (retryCount > 0) NANOSetInt32(&bundle, kBundleRetryCount, static_cast<int32_t>(retryCount));
  return bundle;
}

std::optional<APMDatabase::QueuedBundle> APMDatabase::queuedBundleFromRow(const Record& row, Error* error) {
  if (!APMCheckTrue(!row.empty(), error, kAPMErrorOperationFailed, "Cannot process empty rowData"))
    return std::nullopt;
  auto data = row.find("data");
  if (!APMCheckTrue(data != row.end() && data->second.isData(), error, kAPMErrorOperationFailed,
                    "Cannot decompress an empty bundle data"))
    return std::nullopt;
  auto retryCount = row.find("retry_count");
  // A missing or non-numeric count is taken as 0, so it does not make the bundle unreadable.
  const int64_t retries =
      retryCount != row.end() && retryCount->second.isNumber() ? retryCount->second.asInt64() : 0;
  std::optional<measurement::NANOEncodedMessage> stored = storedBundleFromData(data->second.asData(), retries, error);
  if (!stored) return std::nullopt;
  // The message is encoded again because the retry count was set after inflating; parsing the
  // inflated bytes directly would lose it.
  std::vector<uint8_t> bytes;
  stored->appendEncoding(&bytes);
  auto bundle = APMPBMeasurementBundle::createWithBuffer(Value(std::move(bytes)));
  if (!APMCheckNotNull(bundle.get(), error, kAPMErrorPrecondition, "Unable to parse bundle from decompressed data"))
    return std::nullopt;
  auto rowID = row.find("rowid");
  // Deleting a bundle and counting its retries both go by row ID, so a bundle without one is of no
  // use to callers.
  if (rowID == row.end() || !rowID->second.isNumber()) return std::nullopt;
  return QueuedBundle(std::move(bundle), rowID->second.asInt64());
}

// The bundle is checked for content, app ID and end time before the stale-data pass runs, so a
// rejected bundle has no side effects on the queue.
bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, Error* error) {
  const Value encoding = bundle.protoBuffer();
  if (!APMCheckTrue(encoding.isData() && !encoding.asData().empty(), error, kAPMErrorBadArgument,
                    "Failed to insert nil bundle"))
    return false;
  const Value appID = NANOGetString(&bundle, kBundleAppID);
  if (!APMCheckTrue(appID.isString() && !appID.asString().empty(), error, kAPMErrorBadArgument,
                    "Failed to insert bundle without App ID"))
    return false;
  // The bundle holds milliseconds, while the queue and the clock work in seconds. Dividing by
  // 1000.0 keeps the fraction: 1700000000500 becomes 1700000000.5. An end time of zero or below is
  // refused, since upload order and ageing both depend on it.
  const double endTimestamp = NANOGetInt64(&bundle, kBundleEnd) / 1000.0;
  if (!APMCheckTrue(endTimestamp > 0, error, kAPMErrorBadArgument, "Failed to insert bundle without valid timestamp"))
    return false;
  // Nullopt alone stops the insertion; false just means the pass was not due. It runs before the
  // new row exists, so the bundle being stored cannot be removed by its own insertion.
  if (!maybeDeleteStaleData(error)) return false;
  // This warns and goes on. The bundle is stored all the same, and a later stale-data pass, which
  // uses the same maximum age, will remove it if it is still outside the span.
  if (std::fabs(base::Clock::current()->wallTime() - endTimestamp) > APMCurrentTunables()->maxQueueTime()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 12016,
                             "Storing bundle outside of the max uploading time span");
  }
  std::optional<std::vector<uint8_t>> compressed = rul_dataByGzippingData(encoding.asData(), nullptr);
  if (!APMCheckTrue(compressed && !compressed->empty(), error, kAPMErrorPrecondition, "Failed to compress bundle"))
    return false;
  APMProcessMonitor()->log(APMLogLevel::Debug, 12018, "Saving bundle. size (bytes)",
                           std::to_string(compressed->size()));
  // The retry count is copied from the message into its own column, where incrementing and reading
  // find it without unpacking the blob.
  const Record row = {{"bundle_end_timestamp", Value(endTimestamp)},
                      {"data", Value(std::move(*compressed))},
                      {"is_realtime", Value(isRealtime)},
                      {"retry_count", Value(NANOGetInt32(&bundle, kBundleRetryCount))}};
  APMSqliteStore* store = sqliteStore(error);
  return store && store->upsertRecord(row, kAPMQueueTable, error);
}

// Walks the queue from the oldest end time and takes bundles until the count or size limit is
// reached. Rows are inflated one at a time, so those beyond the size limit cost nothing, apart
// from the one that crosses it.
std::optional<std::vector<APMDatabase::StoredBundle>> APMDatabase::queryStoredBundlesWithCountLimit(
    int64_t countLimit, int64_t sizeLimit, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  std::vector<StoredBundle> taken;
  std::vector<int64_t> unreadable;
  int64_t total = 0;
  const bool read = store->forEachRowOfQuery(
      "SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?", {Value(countLimit)},
      error, [&](const sqlite::Statement& row) {
        const int64_t rowID = row.columnInt64(0);
        Error rowError;
        std::optional<measurement::NANOEncodedMessage> bundle =
            storedBundleFromData(row.columnBlob(1), row.columnInt64(2), &rowError);
        // The row is noted and the walk goes on. Deletion waits until the query has finished, so
        // the table does not change under the running statement. Such a row still uses up one
        // place of the count limit.
        if (!bundle) {
          APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12055,
                                   "Deleting queued bundle that cannot be read. Row ID, error", rowID, rowError);
          unreadable.push_back(rowID);
          return true;
        }
        // This is the size of the encoded message after inflating, not of the compressed blob in
        // the table.
        const auto size = static_cast<int64_t>(bundle->encodedSize());
        // The first bundle is taken whatever its size, or one larger than the limit would block
        // the queue. With a limit of 100, sizes 60, 30 and 20 give the first two, as 90 + 20
        // exceeds it; a first bundle of 150 is taken and ends the walk alone.
        if (!taken.empty() && total + size > sizeLimit) return false;
        taken.push_back({std::move(*bundle), rowID});
        total += size;
        return total <= sizeLimit;
      });
  if (!read) return std::nullopt;
  // A bundle that cannot be read never will be: kept, it would head the
  // queue and stop every upload until it ages out.
  if (!unreadable.empty()) deleteBundlesWithRowIDs(unreadable, nullptr);
  return taken;
}

// Makes the same selection as queryStoredBundlesWithCountLimit and then parses each entry into a
// full bundle. Retry counts are already part of the encoding by then.
std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                              int64_t sizeLimit,
                                                                                              Error* error) {
  std::optional<std::vector<StoredBundle>> stored = queryStoredBundlesWithCountLimit(countLimit, sizeLimit, error);
  if (!stored) return std::nullopt;
  std::vector<QueuedBundle> bundles;
  std::vector<int64_t> unreadable;
  for (StoredBundle& entry : *stored) {
    std::vector<uint8_t> bytes;
    entry.bundle.appendEncoding(&bytes);
    auto bundle = APMPBMeasurementBundle::createWithBuffer(Value(std::move(bytes)));
    // Passing the validity check of the encoded form does not guarantee a full parse, so failures
    // here are logged and deleted just like those found by the streaming query.
    if (!bundle) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12055,
                               "Deleting queued bundle that cannot be read. Row ID, error", entry.rowID,
                               "Unable to parse bundle from decompressed data");
      unreadable.push_back(entry.rowID);
      continue;
    }
    bundles.emplace_back(std::move(bundle), entry.rowID);
  }
  // Clean-up is best effort: with a null error, a failed deletion does not spoil the query, and
  // the row is met again next time.
  if (!unreadable.empty()) deleteBundlesWithRowIDs(unreadable, nullptr);
  return bundles;
}

// Unreadable rows are skipped and left in the queue, and IDs without a row yield nothing, so the
// result can be shorter than the list. The query sets no order either; match results by their row
// ID, not by position.
std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithRowIDs(
    const std::vector<int64_t>& rowIDs, Error* error) {
  auto condition = rowIDCondition(rowIDs, error);
  if (!condition) return std::nullopt;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto rows = store->recordsForQuery("SELECT rowid, data, retry_count FROM queue WHERE " + condition->first,
                                     condition->second, error);
  if (!rows) return std::nullopt;
  std::vector<QueuedBundle> bundles;
  for (const Record& row : *rows) {
    if (std::optional<QueuedBundle> bundle = queuedBundleFromRow(row, nullptr)) {
      bundles.push_back(std::move(*bundle));
    }
  }
  return bundles;
}

bool APMDatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, Error* error) {
  auto condition = rowIDCondition(rowIDs, error);
  if (!condition) return false;
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordsFromTable(kAPMQueueTable, condition->first, condition->second, error);
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs, Error* error) {
  if (!APMCheckTrue(!rowIDs.empty(), error, kAPMErrorBadArgument, "Failed to increment retry counter")) return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  // This looks at the whole queue, not just the given IDs, and serves the log message alone. Its
  // error is discarded, so a failed check does not hold up the increment.
  std::optional<Value> atLimit = store->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)", {Value(kAPMBundleRetryLimit)}, nullptr);
  if (atLimit && atLimit->asBool()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12054,
                             "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  auto condition = rowIDCondition(rowIDs, error);
  if (!condition) return false;
  // The limit is added last because its placeholder follows those of the row IDs. Rows already at
  // the limit do not match, so one step below it rises to the limit and then stays there.
  condition->second.emplace_back(kAPMBundleRetryLimit);
  return store->increaseColumn("retry_count", 1, kAPMQueueTable, condition->first + " AND retry_count < ?",
                               condition->second, error);
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // NOT EXISTS returns a row in either case, so nullopt is left to mean failure.
  auto empty = store->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
  if (!empty) return std::nullopt;
  return empty->asBool();
}

std::optional<double> APMDatabase::queryLatestBundleTime(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // MAX over an empty queue gives a row holding NULL, not an empty result. A caller that has to
  // know whether anything is queued should ask isQueuedBundleTableEmpty.
  auto latest = store->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
  if (!latest) return std::nullopt;
  return latest->asDouble();
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto realtime = store->numberForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {}, error);
  if (!realtime) return std::nullopt;
  return realtime->asBool();
}

// True means the pass ran, false that it was not yet due, and nullopt that it failed. Testing the
// optional itself therefore asks about failure, not about whether anything was cleaned.
std::optional<bool> APMDatabase::maybeDeleteStaleData(Error* error) {
  if (!sqliteStore(error)) return std::nullopt;
  const double current = base::Clock::current()->wallTime();
  // Without a persisted config the last run counts as 0 and cannot be recorded, so the pass runs
  // on each call as long as the clock reads more than the interval.
  const double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  auto config = APMCurrentTunables();
  // The absolute difference makes the pass run after a clock change too. With an interval of 60
  // and a last run at 1000, it is skipped at 1060 and due at 1061, and also at 900; a plain
  // difference would be negative there and hold it back until the clock caught up.
  if (std::fabs(current - last) <= config->databaseDeleteStaleBundlesInterval()) return false;
  const double maxAge = config->maxQueueTime();
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (!deleteStaleBundlesOlderThanMaxAge(maxAge, error)) return std::nullopt;
  // Recorded after both deletions have succeeded, so a failed pass is tried again on the next call
  // and does not wait out the interval.
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
  return true;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, Error* error) {
  // An absolute difference exceeds any negative number, so a negative age would match every bundle
  // with an end time and clear the queue.
  if (!APMCheckTrue(maxAge >= 0, error, kAPMErrorBadArgument, "Cannot delete stale bundles after negative time period"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  // Bundles too far in the future go as well as old ones. At 1000 with a maximum age of 100, an
  // end time of 900 stays, while 899 and 1101 are deleted. The casts make the comparison numeric
  // whatever type the values are bound with.
  return store &&
         store->deleteRecordsFromTable(kAPMQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                                       {Value(base::Clock::current()->wallTime()), Value(maxAge)}, error);
}

}  // namespace tessera
