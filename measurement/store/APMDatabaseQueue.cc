// APMDatabase: the upload queue of gzip-compressed bundles and the stale-data
// pass.
#include <cmath>
#include <utility>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMTunables.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "support/utilities/RULGzip.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using measurement::APMPBMeasurementBundle;

namespace {

// Slots of the bundle's catalogue.
constexpr int32_t kBundleEndTimestamp = 5, kBundleAppID = 14, kBundleRetryCount = 35;

APMMonitor& monitor() { return *APMProcessMonitor(); }

double now() { return base::Clock::current()->wallTime(); }

// The row-ID condition with its values, or nullopt with code 3 for no IDs.
std::optional<std::pair<std::string, APMSqliteStore::Values>> rowIDCondition(const std::vector<int64_t>& rowIDs,
                                                                            Error* error) {
  if (!APMCheckTrue(!rowIDs.empty(), error, kAPMErrorOperationFailed, "Received empty row IDs to process"))
    return std::nullopt;
  APMSqliteStore::Values values;
  values.reserve(rowIDs.size());
  for (int64_t rowID : rowIDs) values.emplace_back(rowID);
  return std::pair(APMRowIDCondition(rowIDs.size()), std::move(values));
}

}  // namespace

std::optional<APMDatabase::QueuedBundle> APMDatabase::queuedBundleFromRow(const Record& row, size_t* uncompressedSize,
                                                                          Error* error) {
  if (!APMCheckTrue(!row.empty(), error, kAPMErrorOperationFailed, "Cannot process empty rowData"))
    return std::nullopt;
  auto data = row.find("data");
  if (!APMCheckTrue(data != row.end() && data->second.isData() && !data->second.asData().empty(), error,
                    kAPMErrorOperationFailed, "Cannot decompress an empty bundle data"))
    return std::nullopt;
  Error inflateError;
  std::optional<std::vector<uint8_t>> inflated = rul_dataByInflatingGzippedData(data->second.asData(), &inflateError);
  if (!inflated || inflated->empty()) {
    APMSetError(error, kAPMErrorPrecondition,
                inflateError.isSet() ? inflateError.localizedDescription() : "Failed to decompress bundle");
    return std::nullopt;
  }
  auto bundle = APMPBMeasurementBundle::createWithBuffer(Value(std::move(*inflated)));
  if (!APMCheckNotNull(bundle.get(), error, kAPMErrorPrecondition, "Unable to parse bundle from decompressed data"))
    return std::nullopt;
  auto retryCount = row.find("retry_count");
  if (retryCount != row.end() && retryCount->second.isNumber() && retryCount->second.asInt64() > 0) {
    NANOSetInt32(bundle.get(), kBundleRetryCount, static_cast<int32_t>(retryCount->second.asInt64()));
  }
  auto rowID = row.find("rowid");
  if (rowID == row.end() || !rowID->second.isNumber()) return std::nullopt;
  if (uncompressedSize) *uncompressedSize = bundle->protoBuffer().asData().size();
  return QueuedBundle(std::move(bundle), rowID->second.asInt64());
}

bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, Error* error) {
  const Value encoding = bundle.protoBuffer();
  if (!APMCheckTrue(encoding.isData() && !encoding.asData().empty(), error, kAPMErrorBadArgument,
                    "Failed to insert nil bundle"))
    return false;
  const Value appID = NANOGetString(&bundle, kBundleAppID);
  if (!APMCheckTrue(appID.isString() && !appID.asString().empty(), error, kAPMErrorBadArgument,
                    "Failed to insert bundle without App ID"))
    return false;
  const double endTimestamp = NANOGetInt64(&bundle, kBundleEndTimestamp) / 1000.0;
  if (!APMCheckTrue(endTimestamp > 0, error, kAPMErrorBadArgument, "Failed to insert bundle without valid timestamp"))
    return false;
  if (!maybeDeleteStaleData(error)) return false;
  if (std::fabs(now() - endTimestamp) > APMCurrentTunables()->maxQueueTime()) {
    monitor().log(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  std::optional<std::vector<uint8_t>> compressed = rul_dataByGzippingData(encoding.asData(), nullptr);
  if (!APMCheckTrue(compressed && !compressed->empty(), error, kAPMErrorPrecondition, "Failed to compress bundle"))
    return false;
  monitor().log(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed->size()));
  const Record row = {{"bundle_end_timestamp", Value(endTimestamp)},
                      {"data", Value(std::move(*compressed))},
                      {"is_realtime", Value(isRealtime)},
                      {"retry_count", Value(NANOGetInt32(&bundle, kBundleRetryCount))}};
  APMSqliteStore* store = sqliteStore(error);
  return store && store->upsertRecord(row, kAPMQueueTable, error);
}

std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                              int64_t sizeLimit,
                                                                                              Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto rows = store->recordsForQuery("SELECT rowid, data, retry_count FROM queue ORDER BY bundle_end_timestamp ASC LIMIT ?",
                                     {Value(countLimit)}, error);
  if (!rows) return std::nullopt;
  std::vector<QueuedBundle> taken;
  std::vector<int64_t> unreadable;
  int64_t total = 0;
  for (const Record& row : *rows) {
    size_t size = 0;
    Error rowError;
    std::optional<QueuedBundle> bundle = queuedBundleFromRow(row, &size, &rowError);
    if (!bundle) {
      auto rowID = row.find("rowid");
      if (rowID != row.end() && rowID->second.isNumber()) {
        monitor().log(1, 12055, "Deleting queued bundle that cannot be read. Row ID, error", rowID->second.asInt64(),
                      rowError);
        unreadable.push_back(rowID->second.asInt64());
      }
      continue;
    }
    if (!taken.empty() && total + static_cast<int64_t>(size) > sizeLimit) break;
    taken.push_back(std::move(*bundle));
    total += static_cast<int64_t>(size);
    if (total > sizeLimit) break;
  }
  // A bundle that cannot be read never will be: kept, it would head the
  // queue and stop every upload until it ages out.
  if (!unreadable.empty()) deleteBundlesWithRowIDs(unreadable, nullptr);
  return taken;
}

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
    if (std::optional<QueuedBundle> bundle = queuedBundleFromRow(row, nullptr, nullptr)) {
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
  std::optional<Value> atLimit = store->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)", {Value(kAPMBundleRetryLimit)}, nullptr);
  if (atLimit && atLimit->asBool()) {
    monitor().log(1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  auto condition = rowIDCondition(rowIDs, error);
  if (!condition) return false;
  condition->second.emplace_back(kAPMBundleRetryLimit);
  return store->increaseColumn("retry_count", 1, kAPMQueueTable, condition->first + " AND retry_count < ?",
                               condition->second, error);
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto empty = store->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
  if (!empty) return std::nullopt;
  return empty->asBool();
}

std::optional<double> APMDatabase::queryLatestBundleTime(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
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

std::optional<bool> APMDatabase::maybeDeleteStaleData(Error* error) {
  if (!sqliteStore(error)) return std::nullopt;
  const double current = now();
  const double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  auto config = APMCurrentTunables();
  if (std::fabs(current - last) <= config->databaseDeleteStaleBundlesInterval()) return false;
  const double maxAge = config->maxQueueTime();
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (!deleteStaleBundlesOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
  return true;
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge, Error* error) {
  if (!APMCheckTrue(maxAge >= 0, error, kAPMErrorBadArgument, "Cannot delete stale bundles after negative time period"))
    return false;
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordsFromTable(kAPMQueueTable,
                                                "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                                                {Value(now()), Value(maxAge)}, error);
}

}  // namespace tessera
