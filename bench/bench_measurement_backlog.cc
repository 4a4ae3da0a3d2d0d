// A week offline, then the network comes back: 7 days of events at one a
// minute (10,080 raw events, timestamps spread over the week) drained to a
// measurement service on 127.0.0.1, against the least any uploader must do
// with the same rows in the same file and run.
//
// Ours: the running engine's upload attempt, as the network's return starts
// it, with the engine's own limits (bundles of one clock hour and up to
// 1,000 events, up to 100 bundles made per attempt, batches of up to 100
// bundles and 64 KiB before gzip); each successful answer starts the next
// attempt until nothing is left: bundling, the upload queue, the stamping,
// the POSTs and the deletes. The baseline goes through the same stages with
// the same limits: a raw SQLite read of the rows in order, their messages
// decoded and named, packed into bundles of one hour with the same metadata,
// each bundle stored gzipped in a queue table of its own with the rows
// deleted in one commit per attempt; then the oldest queued bundles that fit
// read back, inflated, laid into one batch as they are, gzipped and sent by
// one libcurl POST, and their queue rows deleted. Both sides thus send the
// same events in bundles of the same hours; ours carries more bytes (about
// an eighth: the engine's metadata in every bundle and the parameters it
// adds to every event), so its batches fill sooner, and at 64 KiB a batch it
// may take one request more than the raw side (12 or 13 against 12).
// Figures per side: the time to drain, the fewest and most requests of a
// round, the bytes sent and the peak resident memory above where it
// started. The sides take turns at going
// first, round by round, each from the same raw rows, after one untimed
// round each (the first drain starts the upload path's threads, connections
// and statements, and grows the heap); the ratio is the median of the
// rounds' time ratios. Every round the service must have received
// every event of the week exactly once and the tables must be empty.
//
// Prints `ratio backlog_drain_vs_raw = X`, then the raw figures.
#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/support/MeasurementService.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "measurement/store/APMEvent.h"
#include "platform/base/Clock.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"
#include "support/utilities/RULGzip.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;
using measurement::APMPBEvent;
using measurement::APMPBMeasurementBundle;

constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";
constexpr int kEvents = 7 * 24 * 60;
constexpr int kRounds = 7;
// The engine's default limits, which the baseline keeps too.
constexpr size_t kEventsPerBundle = 1000;
constexpr size_t kBatchBytes = 65536;
constexpr int kBundlesPerAttempt = 100;
constexpr int64_t kBundlesPerRequest = 100;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The week's events as the engine stored them while offline: the camera's
// own events, one a minute, ending now.
bool storeBacklog(APMDatabase& database, const APMPBMeasurementBundle& metadata, int64_t fingerprint) {
  const double end = base::Clock::current()->wallTime() - 60;
  return database.performTransaction([&] {
    // The rows of the round alone: the engine's own launch reports and a
    // side's leftovers would be sent too.
    if (!database.sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr)) return false;
    if (!database.sqliteStore()->executeSQL("DELETE FROM queue", nullptr)) return false;
    if (!database.insertIfNotExistsRawEventMetadata(metadata, nullptr)) return false;
    for (int i = 0; i < kEvents; ++i) {
      APMRawParameters parameters = {{"pixel_size", Value(10 + i % 40)}, {"shape", Value("hexagons")}};
      std::optional<APMEvent> event = APMEvent::create("app", false, i % 3 ? "took_photo" : "changed_filter",
                                                       end - (kEvents - i) * 60.0, 0, parameters);
      if (!event || !database.insertRawEvent(&*event, fingerprint, false, nullptr)) return false;
    }
    return true;
  });
}

// The raw side: its own connection to the same file, its own queue table
// and one curl handle.
class RawDrainer {
 public:
  RawDrainer(const std::string& path, std::string url) : url_(std::move(url)) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "CREATE TABLE IF NOT EXISTS bench_raw_queue (data BLOB NOT "
                 "NULL, size INTEGER NOT NULL, events INTEGER NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "SELECT rowid, name, timestamp, data FROM raw_events ORDER BY rowid", -1, &select_,
                       nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM raw_events WHERE rowid <= ?", -1, &erase_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO bench_raw_queue (data, size, events) VALUES (?, ?, ?)", -1, &enqueue_,
                       nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT rowid, data, size, events FROM bench_raw_queue "
                       "ORDER BY rowid LIMIT ?",
                       -1, &dequeue_, nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM bench_raw_queue WHERE rowid <= ?", -1, &drop_, nullptr);
    curl_ = curl_easy_init();
  }
  ~RawDrainer() {
    curl_easy_cleanup(curl_);
    for (sqlite3_stmt* statement : {select_, erase_, enqueue_, dequeue_, drop_}) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  RawDrainer(const RawDrainer&) = delete;
  RawDrainer& operator=(const RawDrainer&) = delete;

  // Every row bundled, queued, sent and deleted, one attempt per request as
  // the engine goes; the events sent, -1 on a failure.
  int drain(const Value& metadataBytes) {
    int sent = 0;
    for (;;) {
      if (bundle(metadataBytes) < 0) return -1;
      const int batch = send();
      if (batch <= 0) return batch < 0 ? -1 : sent;
      sent += batch;
    }
  }

 private:
  // Up to the engine's bundles per attempt, each a run of rows of one clock
  // hour within the event and byte limits, stored gzipped in the queue with
  // their rows deleted, all in one commit; -1 on a failure.
  int bundle(const Value& metadataBytes) {
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    std::vector<std::unique_ptr<APMPBEvent>> events;
    int64_t lastRowID = 0;
    int64_t hour = -1;
    size_t bytes = 0;
    int bundles = 0;
    bool ok = true;
    auto close = [&] {
      if (events.empty()) return;
      auto bundle = APMPBMeasurementBundle::createWithBuffer(metadataBytes);
      measurement::NANOSetArray(bundle.get(), 1, events);
      const auto count = static_cast<int64_t>(events.size());
      events.clear();
      bytes = 0;
      ++bundles;
      const Value encoded = bundle->protoBuffer();
      std::optional<std::vector<uint8_t>> compressed = rul_dataByGzippingData(encoded.asData(), nullptr);
      ok = ok && compressed &&
           sqlite3_bind_blob(enqueue_, 1, compressed->data(), static_cast<int>(compressed->size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_bind_int64(enqueue_, 2, static_cast<int64_t>(encoded.asData().size())) == SQLITE_OK &&
           sqlite3_bind_int64(enqueue_, 3, count) == SQLITE_OK && sqlite3_step(enqueue_) == SQLITE_DONE;
      sqlite3_reset(enqueue_);
    };
    while (ok && sqlite3_step(select_) == SQLITE_ROW) {
      const int64_t rowHour = static_cast<int64_t>(sqlite3_column_double(select_, 2)) / 3600;
      const auto size = static_cast<size_t>(sqlite3_column_bytes(select_, 3));
      if (!events.empty() && (rowHour != hour || events.size() == kEventsPerBundle || bytes + size >= kBatchBytes))
        close();
      if (bundles == kBundlesPerAttempt) break;
      hour = rowHour;
      lastRowID = sqlite3_column_int64(select_, 0);
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select_, 3));
      std::unique_ptr<APMPBEvent> event = APMPBEvent::createWithBuffer(Value(Value::Data(data, data + size)));
      if (!event) continue;
      measurement::NANOSetString(event.get(), 1, Value(std::string(name ? name : "")));
      bytes += size;
      events.push_back(std::move(event));
    }
    close();
    sqlite3_reset(select_);
    if (ok && lastRowID > 0) {
      sqlite3_bind_int64(erase_, 1, lastRowID);
      ok = sqlite3_step(erase_) == SQLITE_DONE;
      sqlite3_reset(erase_);
    }
    ok = sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    return ok ? bundles : -1;
  }

  // The oldest queued bundles that fit one request, inflated and laid into
  // one batch as they are, sent and deleted; the events sent (0: the queue
  // is empty), -1 on a failure.
  int send() {
    std::vector<uint8_t> batch;
    int64_t lastRowID = 0;
    int64_t total = 0;
    int events = 0;
    bool ok = true;
    sqlite3_bind_int64(dequeue_, 1, kBundlesPerRequest);
    while (ok && sqlite3_step(dequeue_) == SQLITE_ROW) {
      const int64_t size = sqlite3_column_int64(dequeue_, 2);
      if (lastRowID > 0 && total + size > static_cast<int64_t>(kBatchBytes)) break;
      lastRowID = sqlite3_column_int64(dequeue_, 0);
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(dequeue_, 1));
      std::optional<std::vector<uint8_t>> bundle = rul_dataByInflatingGzippedData(
          std::span<const uint8_t>(bytes, static_cast<size_t>(sqlite3_column_bytes(dequeue_, 1))), nullptr);
      ok = bundle.has_value();
      if (!ok) break;
      bench::appendBundleToBatch(&batch, *bundle);
      total += size;
      events += sqlite3_column_int(dequeue_, 3);
      if (total > static_cast<int64_t>(kBatchBytes)) break;
    }
    sqlite3_reset(dequeue_);
    if (!ok) return -1;
    if (lastRowID == 0) return 0;
    if (!bench::postBatch(curl_, url_, Value(std::move(batch)))) return -1;
    sqlite3_bind_int64(drop_, 1, lastRowID);
    ok = sqlite3_step(drop_) == SQLITE_DONE;
    sqlite3_reset(drop_);
    return ok ? events : -1;
  }

  std::string url_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* enqueue_ = nullptr;
  sqlite3_stmt* dequeue_ = nullptr;
  sqlite3_stmt* drop_ = nullptr;
  CURL* curl_ = nullptr;
};

// Ours: the upload the network's return starts, until the engine has sent
// and deleted everything.
bool drainOurs(APMMeasurement& engine, const bench::MeasurementService& service) {
  std::shared_ptr<APMMeasurement> self = engine.shared_from_this();
  engine.scheduler()->scheduleOnWorkerQueueBlockID("bench", [self] { self->uploadData(); });
  // The tables are looked at only between requests, when a new answer has
  // come and no request is pending: the worker queue is the engine's.
  int looked = -1;
  return bench::pumpUntil([&] {
    if (engine.isNetworkRequestPending() || service.posts() == looked) return false;
    looked = service.posts();
    return bench::rowCount("raw_events") == 0 && bench::rowCount("queue") == 0 && !engine.isNetworkRequestPending();
  });
}

struct Side {
  std::vector<double> milliseconds;
  int fewestRequests = 0;
  int mostRequests = 0;
  size_t bytes = 0;
  int64_t peakBytes = 0;
};

int run() {
  char home[] = "/tmp/tessera-bench-backlog-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  bench::MeasurementService service;
  std::shared_ptr<APMMeasurement> engine = bench::startEngineWithConfig(kAppID, {});
  if (!engine) return 1;
  std::shared_ptr<APMDatabase> database = engine->database();

  auto metadata = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  measurement::NANOSetInt32(metadata.get(), 0, 1);
  measurement::NANOSetString(metadata.get(), 8, Value("ios"));
  measurement::NANOSetString(metadata.get(), 14, Value("bench.app"));
  const Value metadataBytes = metadata->protoBuffer();
  const int64_t fingerprint = apm_64LSBMD5(metadataBytes.asData());
  RawDrainer raw(database->databasePath(), service.base() + "/a");

  int result = 0;
  Side ours, theirs;
  std::vector<double> ratios;
  // Round -1 is the untimed warm-up.
  for (int round = -1; round < kRounds; ++round) {
    double elapsed[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      const bool isOurs = (turn == 0) == (round % 2 == 0);
      bool stored = false;
      bench::onWorker([&] { stored = storeBacklog(*database, *metadata, fingerprint); });
      if (!stored) {
        std::fprintf(stderr, "bench_measurement_backlog: round %d could not store the week\n", round);
        return 1;
      }
      const int postsBefore = service.posts();
      const size_t bytesBefore = service.bytes();
      const int64_t eventsBefore = service.events();
      const int64_t residentBefore = bench::residentBytes();
      bench::resetPeakMemory();
      const auto start = Clock::now();
      const bool drained = isOurs ? drainOurs(*engine, service) : raw.drain(metadataBytes) == kEvents;
      elapsed[isOurs ? 0 : 1] = millisecondsSince(start);
      const int64_t peak = bench::peakResidentBytes() - residentBefore;
      // Outside the timing: the week arrived once, and nothing is left.
      const int64_t received = service.events() - eventsBefore;
      const int64_t left = bench::rowCount("raw_events") + bench::rowCount("queue");
      if (!drained || received != kEvents || left != 0) {
        std::fprintf(stderr,
                     "bench_measurement_backlog: round %d (%s): %s, %lld of %d "
                     "events received, %lld rows left\n",
                     round, isOurs ? "ours" : "raw", drained ? "drained" : "not drained",
                     static_cast<long long>(received), kEvents, static_cast<long long>(left));
        result = 1;
      }
      if (round < 0) continue;
      Side& side = isOurs ? ours : theirs;
      side.milliseconds.push_back(elapsed[isOurs ? 0 : 1]);
      const int requests = service.posts() - postsBefore;
      side.fewestRequests = side.milliseconds.size() == 1 ? requests : std::min(side.fewestRequests, requests);
      side.mostRequests = std::max(side.mostRequests, requests);
      side.bytes = service.bytes() - bytesBefore;
      side.peakBytes = std::max(side.peakBytes, peak);
    }
    if (round >= 0) ratios.push_back(elapsed[0] / elapsed[1]);
  }
  std::filesystem::remove_all(home);
  if (result != 0) return result;
  std::printf("ratio backlog_drain_vs_raw = %.3f\n", bench::median(ratios));
  std::printf("%d events (7 days at one a minute) drained:\n", kEvents);
  for (const auto* side : {&ours, &theirs}) {
    const std::string requests = side->fewestRequests == side->mostRequests
                                     ? std::to_string(side->mostRequests)
                                     : std::to_string(side->fewestRequests) + "-" + std::to_string(side->mostRequests);
    std::printf("  %s %.1f ms, %s requests, %zu bytes sent, peak memory +%.1f MiB\n",
                side == &ours ? "ours:" : "raw: ", bench::median(side->milliseconds), requests.c_str(), side->bytes,
                side->peakBytes / 1048576.0);
  }
  std::printf("rounds: %d after one untimed, the first side alternated; median times, the requests of the rounds "
              "(fewest-most), the last round's bytes, the largest peak\n",
              kRounds);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
