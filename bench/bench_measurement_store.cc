// The measurement store against raw SQLite, same rows, same run: each round
// writes 1,000 event rows (upserts) in one exclusive transaction and reads
// each back by key, through APMSqliteStore and through raw sqlite3 calls
// with statements prepared once, each side on its own file. The sides
// alternate from round to round, after one untimed round each (the first
// one creates the rows and fills the page cache), and both must read back
// every row.
// The two halves pay different kinds of cost: the writes end in a commit
// synced to disk, the reads are CPU alone, so how the whole round's ratio
// comes out depends on how fast the machine's disk syncs. Each half is timed
// apart and has its own ratio.
// Prints `ratio sqlite_store_vs_raw = X` (ours over raw, the whole round),
// `ratio sqlite_store_write_vs_raw = X` and `ratio sqlite_store_read_vs_raw
// = X`, then the figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/store/APMSqliteStore.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kRows = 1000;
constexpr int kRounds = 9;
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS raw_events (id INTEGER PRIMARY KEY, name TEXT NOT NULL, timestamp REAL NOT NULL, "
    "data BLOB)";

using bench::median;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string eventName(int round, int i) { return "event_" + std::to_string(round) + "_" + std::to_string(i); }

const Value::Data& payload() {
  static const Value::Data bytes(200, 0x5a);
  return bytes;
}

// What one round took and found.
struct Round {
  double writeMs = 0;
  double readMs = 0;
  int found = 0;
};

// One round through the store.
Round storeRound(APMSqliteStore& store, int round) {
  Round result;
  const Value data(payload());
  auto start = Clock::now();
  store.performTransaction(
      [&] {
        for (int i = 0; i < kRows; ++i) {
          if (!store.upsertRecord({{"id", i}, {"name", eventName(round, i)}, {"timestamp", 1.5 * i}, {"data", data}},
                                  "raw_events", nullptr))
            return false;
        }
        return true;
      },
      nullptr);
  result.writeMs = millisecondsSince(start);
  start = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    auto rows = store.recordsForQuery("SELECT name, timestamp, data FROM raw_events WHERE id = ?", {Value(i)}, nullptr);
    if (rows && rows->size() == 1 && (*rows)[0]["name"].asString() == eventName(round, i)) ++result.found;
  }
  result.readMs = millisecondsSince(start);
  return result;
}

struct RawStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  explicit RawStore(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO raw_events (data, id, name, timestamp) VALUES (?, ?, ?, ?)", -1,
                       &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT name, timestamp, data FROM raw_events WHERE id = ?", -1, &select, nullptr);
  }
  ~RawStore() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  Round round(int round) {
    Round result;
    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string name = eventName(round, i);
      sqlite3_bind_blob(insert, 1, payload().data(), static_cast<int>(payload().size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, i);
      sqlite3_bind_text(insert, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, 1.5 * i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    result.writeMs = millisecondsSince(start);
    start = Clock::now();
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(select, 1, i);
      if (sqlite3_step(select) == SQLITE_ROW) {
        // Read every column, as the store builds whole rows.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        const double timestamp = sqlite3_column_double(select, 1);
        const void* blob = sqlite3_column_blob(select, 2);
        const int length = sqlite3_column_bytes(select, 2);
        Value::Data bytes(static_cast<const uint8_t*>(blob), static_cast<const uint8_t*>(blob) + length);
        if (text && eventName(round, i) == text && timestamp >= 0 && !bytes.empty()) ++result.found;
      }
      sqlite3_reset(select);
    }
    result.readMs = millisecondsSince(start);
    return result;
  }
};

int run() {
  char folder[] = "/tmp/tessera-store-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  auto store = APMSqliteStore::initWithDatabasePath(std::string(folder) + "/store.sql", nullptr);
  if (!store || !store->executeSQL(kCreate, nullptr)) return 1;
  int result = 0;
  {
    RawStore raw(std::string(folder) + "/raw.sql");
    std::vector<double> ours, theirs, oursWrite, theirsWrite, oursRead, theirsRead;
    // Round -1 is the untimed warm-up.
    for (int round = -1; round < kRounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool storeFirst = round % 2 == 0;
        const bool isOurs = (side == 0) == storeFirst;
        const Round figures = isOurs ? storeRound(*store, round) : raw.round(round);
        if (figures.found != kRows) {
          std::fprintf(stderr, "round %d read back %d of %d rows\n", round, figures.found, kRows);
          result = 1;
        }
        if (round < 0) continue;
        (isOurs ? ours : theirs).push_back(figures.writeMs + figures.readMs);
        (isOurs ? oursWrite : theirsWrite).push_back(figures.writeMs);
        (isOurs ? oursRead : theirsRead).push_back(figures.readMs);
      }
    }
    std::printf("ratio sqlite_store_vs_raw = %.3f\n", median(ours) / median(theirs));
    std::printf("ratio sqlite_store_write_vs_raw = %.3f\n", median(oursWrite) / median(theirsWrite));
    std::printf("ratio sqlite_store_read_vs_raw = %.3f\n", median(oursRead) / median(theirsRead));
    std::printf("%d upserts in one transaction and %d reads by key: APMSqliteStore %.3f ms, raw SQLite %.3f ms\n",
                kRows, kRows, median(ours), median(theirs));
    std::printf("  the upserts and their synced commit: APMSqliteStore %.3f ms, raw SQLite %.3f ms\n",
                median(oursWrite), median(theirsWrite));
    std::printf("  the reads by key: APMSqliteStore %.3f ms, raw SQLite %.3f ms\n", median(oursRead),
                median(theirsRead));
    std::printf("rounds: %d each side after one untimed round, alternated; medians shown\n", kRounds);
  }
  store.reset();
  std::filesystem::remove_all(folder);  // the benchmark\'s own folder, made for the run
  return result;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
