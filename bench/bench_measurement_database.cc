// One event's storing unit in the measurement database against a raw SQLite
// INSERT of the same bytes, same file, same run. The unit is what the engine
// writes for one event in one exclusive transaction: the event's counter row,
// the user properties read, the metadata stored once, the trimming, the raw
// event row and the day's counts. The baseline inserts the same raw-event
// row through its own connection with a statement prepared once, in a
// transaction of its own. The sides alternate from round to round, after
// one untimed round each (statements prepared, pages read in).
// Prints `ratio event_write_vs_sqlite_insert = X` (ours over raw), then the
// figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"
#include "support/StoringUnit.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kEvents = 200;
constexpr int kRounds = 9;
constexpr int32_t kBundleAppID = 14;

using bench::median;
using bench::storeEvent;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

APMEvent benchEvent(int i) {
  APMRawParameters parameters = {{"level", Value(i)}, {"score", Value(2.5 * i)}, {"label", Value("bench")}};
  return *APMEvent::create("app", false, "_e", 1704067200.0 + i, 0, parameters);
}

struct RawInsert {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  explicit RawInsert(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                       "VALUES (?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
  }
  ~RawInsert() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  RawInsert(const RawInsert&) = delete;
  RawInsert& operator=(const RawInsert&) = delete;

  bool write(const std::string& name, double timestamp, int64_t fingerprint, const Value::Data& bytes) {
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, timestamp);
    sqlite3_bind_int64(insert, 3, fingerprint);
    sqlite3_bind_blob(insert, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 5, 0);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && done;
  }
};

int run() {
  char folder[] = "/tmp/tessera-database-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("TESSERA_HOME", folder, 1);
  auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
  if (!database) return 1;
  for (int i = 0; i < 10; ++i) {
    database->sqliteStore()->upsertRecord(
        {{"name", "property_" + std::to_string(i)}, {"set_timestamp", 1.0}, {"value", "v"}, {"origin", "app"}},
        "user_attributes", nullptr);
  }
  auto metadata = measurement::APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  NANOSetString(metadata.get(), kBundleAppID, Value("bench.app"));
  const int64_t fingerprint = apm_64LSBMD5(metadata->protoBuffer().asData());
  std::vector<APMEvent> events;
  std::vector<Value::Data> stored;
  for (int i = 0; i < kEvents; ++i) {
    events.push_back(benchEvent(i));
    auto proto = events.back().protoEvent();
    NANOClearField(proto.get(), 1);
    stored.push_back(proto->protoBuffer().asData());
  }
  int result = 0;
  {
    RawInsert raw(database->databasePath());
    std::vector<double> ours, theirs;
    // Round -1 is the untimed warm-up.
    for (int round = -1; round < kRounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool databaseFirst = round % 2 == 0;
        const bool isOurs = (side == 0) == databaseFirst;
        int written = 0;
        const auto start = Clock::now();
        for (int i = 0; i < kEvents; ++i) {
          written += isOurs ? storeEvent(*database, *metadata, fingerprint, events[i], i)
                            : raw.write(events[i].name(), events[i].timestamp(), fingerprint, stored[i]);
        }
        const double elapsed = millisecondsSince(start);
        if (written != kEvents) {
          std::fprintf(stderr, "round %d wrote %d of %d events\n", round, written, kEvents);
          result = 1;
        }
        if (round >= 0) (isOurs ? ours : theirs).push_back(elapsed / kEvents);
      }
    }
    std::printf("ratio event_write_vs_sqlite_insert = %.3f\n", median(ours) / median(theirs));
    std::printf("one event: storing unit in one transaction %.4f ms, raw INSERT in its own transaction %.4f ms\n",
                median(ours), median(theirs));
    std::printf("rounds: %d of %d events each side after one untimed round, alternated; medians shown\n", kRounds,
                kEvents);
  }
  database.reset();
  std::filesystem::remove_all(folder);  // the benchmark\'s own folder, made for the run
  return result;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
