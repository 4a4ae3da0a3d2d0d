// What an hour of events costs on disk and in memory while offline: an hour
// of a busy camera session, an event every 6 seconds (600 events, three
// parameters each: a photo or a change of settings) logged through
// the engine's public call, against the same events stored in a plain SQLite
// table, in the same run.
//
// Ours: `logEventWithName:parameters:` for each event, until every one is
// committed; the growth of the measurement database's file (what the events,
// their counters, metadata and daily counts take) and of the process's
// resident memory, and the peak above where the hour started. The baseline:
// the same events, each one row (name, timestamp and the event's encoded
// parameters) inserted through a prepared statement into a file of its own,
// with the same journal, the hour in one transaction (what a row takes on
// disk does not depend on how it was committed). The sides take
// turns at going first, hour by hour; the ratio is the median of the hours'
// ratios of file growth. Once an hour is over, both files must hold its
// 600 new events.
//
// Prints `ratio database_bytes_per_hour_vs_sqlite = X`, then the raw figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/MeasurementService.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/messages/NANOAccessors.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Value;

constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";
constexpr int kEventsPerHour = 600;
constexpr int kSecondsPerEvent = 3600 / kEventsPerHour;
constexpr int kHours = 7;

Value::Dictionary parametersOf(int i) {
  return {{"pixel_size", Value(10 + i % 40)}, {"precision", Value(0.25 * (i % 5))}, {"shape", Value("hexagons")}};
}

const char* nameOf(int i) { return i % 3 ? "took_photo" : "changed_filter"; }

int64_t fileBytes(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// The plain store: one table, one row per event.
class PlainStore {
 public:
  explicit PlainStore(const std::string& path) : path_(path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, data BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO events (name, timestamp, data) VALUES (?, ?, ?)", -1, &insert_, nullptr);
  }
  ~PlainStore() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  PlainStore(const PlainStore&) = delete;
  PlainStore& operator=(const PlainStore&) = delete;

  int64_t bytes() const { return fileBytes(path_); }

  // The hour's events in one transaction; false on a failure.
  bool storeHour(int hour) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    for (int i = 0; i < kEventsPerHour && ok; ++i) {
      APMRawParameters raw;
      for (const auto& [name, value] : parametersOf(i)) raw.emplace(name, value);
      const double timestamp = 1704067200.0 + hour * 3600.0 + i * kSecondsPerEvent;
      std::optional<APMEvent> event = APMEvent::create("app", false, nameOf(i), timestamp, 0, raw);
      if (!event) return false;
      // The name has its column: the message keeps the rest (slot 1 is the name).
      std::unique_ptr<measurement::APMPBEvent> proto = event->protoEvent();
      measurement::NANOClearField(proto.get(), 1);
      const Value encoded = proto->protoBuffer();
      const Value::Data& data = encoded.asData();
      sqlite3_bind_text(insert_, 1, nameOf(i), -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 2, static_cast<int64_t>(timestamp * 1000));
      sqlite3_bind_blob(insert_, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      ok = sqlite3_step(insert_) == SQLITE_DONE;
      sqlite3_reset(insert_);
    }
    return sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }

  int64_t rows() const {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM events", -1, &count, nullptr);
    const int64_t n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    return n;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

struct Hour {
  int64_t fileBytes = 0;
  int64_t residentBytes = 0;
  int64_t peakBytes = 0;
};

template <class Body>
Hour measureHour(const std::function<int64_t()>& size, const Body& body) {
  const int64_t sizeBefore = size();
  const int64_t residentBefore = bench::residentBytes();
  bench::resetPeakMemory();
  body();
  return {size() - sizeBefore, bench::residentBytes() - residentBefore, bench::peakResidentBytes() - residentBefore};
}

int run() {
  char home[] = "/tmp/tessera-bench-hour-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  // Offline: every service address is a closed local port.
  setenv("TESSERA_SERVICES_BASE", "http://127.0.0.1:9", 1);
  RUDAnalytics::load();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  if (!engine || !engine->database()) return 1;
  bench::onWorker([] {});
  const std::string ourPath = engine->database()->databasePath();
  PlainStore plain(std::string(home) + "/plain.sqlite3");

  int result = 0;
  std::vector<Hour> ours, theirs;
  std::vector<double> ratios;
  int64_t ourRows = bench::rowCount("raw_events");
  for (int hour = 0; hour < kHours; ++hour) {
    Hour mine, raw;
    bool plainStored = false;
    auto ourHour = [&] {
      mine = measureHour([&] { return fileBytes(ourPath); },
                         [&] {
                           for (int i = 0; i < kEventsPerHour; ++i)
                             APMAnalytics::logEventWithName(nameOf(i), parametersOf(i));
                           APMAnalytics::waitUntilIdleForTesting();
                         });
    };
    auto plainHour = [&] {
      raw = measureHour([&] { return plain.bytes(); }, [&] { plainStored = plain.storeHour(hour); });
    };
    if (hour % 2 == 0) {
      ourHour();
      plainHour();
    } else {
      plainHour();
      ourHour();
    }
    // Outside the measures: both stores hold the hour's events.
    const int64_t rows = bench::rowCount("raw_events");
    if (!plainStored || rows - ourRows != kEventsPerHour || plain.rows() != (hour + 1) * kEventsPerHour) {
      std::fprintf(stderr,
                   "bench_measurement_hour: hour %d: %lld events stored by ours, %lld rows in the plain store\n", hour,
                   static_cast<long long>(rows - ourRows), static_cast<long long>(plain.rows()));
      result = 1;
    }
    ourRows = rows;
    ours.push_back(mine);
    theirs.push_back(raw);
    if (raw.fileBytes > 0) ratios.push_back(static_cast<double>(mine.fileBytes) / raw.fileBytes);
  }
  APMAnalytics::resetForTesting();
  fs::remove_all(home);
  if (result != 0) return result;

  auto medianOf = [](const std::vector<Hour>& hours, int64_t Hour::*field) {
    std::vector<double> values;
    for (const Hour& hour : hours) values.push_back(static_cast<double>(hour.*field));
    return bench::median(values);
  };
  std::printf("ratio database_bytes_per_hour_vs_sqlite = %.3f\n", bench::median(ratios));
  std::printf("an hour of events (%d, one every %d s), medians of %d hours, the sides alternating:\n", kEventsPerHour,
              kSecondsPerEvent, kHours);
  for (const auto* side : {&ours, &theirs}) {
    std::printf("  %s database +%.1f KiB (%.0f bytes/event), resident memory %+.1f MiB, peak +%.1f MiB\n",
                side == &ours ? "ours: " : "plain:", medianOf(*side, &Hour::fileBytes) / 1024.0,
                medianOf(*side, &Hour::fileBytes) / kEventsPerHour, medianOf(*side, &Hour::residentBytes) / 1048576.0,
                medianOf(*side, &Hour::peakBytes) / 1048576.0);
  }
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
