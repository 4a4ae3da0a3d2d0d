// Bundling stored raw events into the upload queue, against the least any
// bundler must do with the same rows in the same file and run: a raw SQLite
// read of each group's rows, their messages decoded and named, one bundle
// encoded, gzipped and inserted, the rows deleted, one exclusive transaction
// per group. Ours does that and the work the engine adds per event (the
// server's lists, the daily limits, the name's aggregates, audience filters,
// engagement) through the running engine's worker queue. The sides alternate
// from round to round, after one untimed round each (statements prepared,
// the engine's caches and pages read in), and each starts from the same raw
// rows.
// Prints `ratio bundle_raw_events_vs_raw = X` (ours over raw), then the
// figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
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
constexpr int kEvents = 5000;
constexpr int kRounds = 7;
constexpr int kGroup = 1000;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs block on the worker queue's own thread, as the engine does, and
// waits for it.
void onWorker(const std::function<void()>& block) {
  std::promise<void> done;
  APMMeasurement::sharedInstance()->scheduler()->scheduleOnWorkerQueueBlockID("bench", [&] {
    block();
    done.set_value();
  });
  done.get_future().wait();
}

// The raw events of one metadata record, all in one clock hour.
bool storeRawEvents(APMDatabase& database, const APMPBMeasurementBundle& metadata, int64_t fingerprint) {
  // The last whole hour: recent enough for the queue, room for every event.
  const double firstTime = std::floor(base::Clock::current()->wallTime() / 3600.0) * 3600.0 - 3600.0;
  return database.performTransaction([&] {
    // Every round starts from these rows alone: the engine's own launch
    // reports would be bundled too.
    if (!database.sqliteStore()->executeSQL("DELETE FROM raw_events", nullptr)) return false;
    if (!database.sqliteStore()->executeSQL("DELETE FROM queue", nullptr)) return false;
    if (!database.insertIfNotExistsRawEventMetadata(metadata, nullptr)) return false;
    for (int i = 0; i < kEvents; ++i) {
      const bool engagement = i % 3 == 2;
      const char* name = engagement ? "_e" : (i % 3 == 0 ? "TookPhoto" : "ChangedFilter");
      APMRawParameters parameters = {{"level", Value(i)}};
      if (engagement) parameters.emplace("_et", Value(120));
      std::optional<APMEvent> event = APMEvent::create("app", false, name, firstTime + i * 0.5, 0, parameters);
      if (!event || !database.insertRawEvent(&*event, fingerprint, false, nullptr)) return false;
    }
    return true;
  });
}

// The raw side: its own connection to the same file, statements prepared
// once.
struct RawBundler {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* erase = nullptr;
  explicit RawBundler(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_prepare_v2(db,
                       "SELECT rowid, name, data FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid "
                       "LIMIT ?",
                       -1, &select, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO queue (bundle_end_timestamp, data, is_realtime, retry_count) VALUES (?, ?, 0, 0)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM raw_events WHERE rowid <= ?", -1, &erase, nullptr);
  }
  ~RawBundler() {
    sqlite3_finalize(select);
    sqlite3_finalize(insert);
    sqlite3_finalize(erase);
    sqlite3_close(db);
  }
  RawBundler(const RawBundler&) = delete;
  RawBundler& operator=(const RawBundler&) = delete;

  // One group; the number of events bundled, -1 on a failure.
  int bundle(const Value& metadataBytes, int64_t fingerprint) {
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_int64(select, 1, fingerprint);
    sqlite3_bind_int(select, 2, kGroup);
    std::vector<std::unique_ptr<APMPBEvent>> events;
    int64_t lastRowID = 0;
    double end = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      lastRowID = sqlite3_column_int64(select, 0);
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(select, 2));
      Value::Data data(bytes, bytes + sqlite3_column_bytes(select, 2));
      std::unique_ptr<APMPBEvent> event = APMPBEvent::createWithBuffer(Value(std::move(data)));
      if (!event) continue;
      measurement::NANOSetString(event.get(), 1, Value(std::string(name ? name : "")));
      end = std::max(end, static_cast<double>(measurement::NANOGetInt64(event.get(), 2)));
      events.push_back(std::move(event));
    }
    sqlite3_reset(select);
    if (events.empty()) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      return 0;
    }
    std::unique_ptr<APMPBMeasurementBundle> bundle = APMPBMeasurementBundle::createWithBuffer(metadataBytes);
    measurement::NANOSetArray(bundle.get(), 1, events);
    const Value encoded = bundle->protoBuffer();
    std::optional<std::vector<uint8_t>> compressed = rul_dataByGzippingData(encoded.asData(), nullptr);
    bool ok = compressed.has_value();
    if (ok) {
      sqlite3_bind_double(insert, 1, end / 1000.0);
      sqlite3_bind_blob(insert, 2, compressed->data(), static_cast<int>(compressed->size()), SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    if (ok) {
      sqlite3_bind_int64(erase, 1, lastRowID);
      ok = sqlite3_step(erase) == SQLITE_DONE;
      sqlite3_reset(erase);
    }
    ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    return ok ? static_cast<int>(events.size()) : -1;
  }
};

int run() {
  char home[] = "/tmp/tessera-bundle-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  RUDAnalytics::load();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine) return 1;
  onWorker([] {});
  std::shared_ptr<APMDatabase> database = engine->database();
  if (!database) return 1;

  auto metadata = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  measurement::NANOSetInt32(metadata.get(), 0, 1);
  measurement::NANOSetString(metadata.get(), 8, Value("ios"));
  measurement::NANOSetString(metadata.get(), 14, Value("bench.app"));
  const Value metadataBytes = metadata->protoBuffer();
  const int64_t fingerprint = apm_64LSBMD5(metadataBytes.asData());

  int result = 0;
  RawBundler raw(database->databasePath());
  std::vector<double> ours, theirs;
  // Round -1 is the untimed warm-up.
  for (int round = -1; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool oursFirst = round % 2 == 0;
      const bool isOurs = (side == 0) == oursFirst;
      bool stored = false;
      onWorker([&] { stored = storeRawEvents(*database, *metadata, fingerprint); });
      if (!stored) {
        std::fprintf(stderr, "round %d could not store its raw events\n", round);
        return 1;
      }
      int bundles = 0;
      int events = 0;
      const auto start = Clock::now();
      if (isOurs) {
        onWorker([&] {
          while (bundles < 2 * kEvents / kGroup && engine->bundleRawEvents()) ++bundles;
        });
      } else {
        for (int n; (n = raw.bundle(metadataBytes, fingerprint)) > 0;) {
          ++bundles;
          events += n;
        }
      }
      const double elapsed = millisecondsSince(start);
      if (bundles != kEvents / kGroup || (!isOurs && events != kEvents)) {
        std::fprintf(stderr, "round %d (%s) made %d bundles\n", round, isOurs ? "ours" : "raw", bundles);
        result = 1;
      }
      if (round >= 0) (isOurs ? ours : theirs).push_back(elapsed * 1000.0 / kEvents);
    }
  }
  const double ourMedian = bench::median(ours);
  const double rawMedian = bench::median(theirs);
  std::printf("ratio bundle_raw_events_vs_raw = %.2f\n", rawMedian > 0 ? ourMedian / rawMedian : 0.0);
  std::printf("bundling %d raw events in bundles of %d: ours %.2f us/event, raw %.2f us/event (median of %d after one untimed)\n",
              kEvents, kGroup, ourMedian, rawMedian, kRounds);
  return result;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
