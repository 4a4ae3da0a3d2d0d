// Remote configuration against raw SQLite, same rows, same run:
//  - lookup: configValueForKey (the call the camera makes on its main thread)
//    for 1,000 keys, beside the best raw SQLite does for the same reads: one
//    prepared SELECT per key through an index on (bundle_identifier,
//    namespace, key), all inside one read transaction; and beside a plain
//    hash map of the same rows, the floor of any in-memory lookup;
//  - activation: activating a 1,000-key template, timed until the database
//    queue has drained (activation reports before its writes land), beside a
//    raw DELETE plus 1,000 INSERTs of the same rows in one transaction, into
//    a table of the same shape as ours (no index, as ours has none).
// The sides take turns at going first, round by round, and each ratio is
// the median of the rounds' own ratios. Before timing, each side's answer
// for one key is checked, and the raw lookup's query plan must use the index.
// Prints `ratio remote_config_lookup_vs_sqlite = X`,
// `ratio remote_config_lookup_vs_hash_map = X` and
// `ratio remote_config_activate_vs_sqlite = X` (ours over the other), then
// the figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/ScratchHome.h"
#include "core/RUDOptions.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Value.h"
#include "remoteconfig/RCNConfigContent.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNConfigSettings.h"
#include "remoteconfig/RUDRemoteConfig.h"
#include "support/Median.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kKeys = 1000;
constexpr int kRounds = 9;

using bench::median;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string keyName(int i) { return "setting_" + std::to_string(i); }

std::string valueText(int round, int i) { return "value-" + std::to_string(round) + "-" + std::to_string(i); }

Value templateEntries(int round) {
  Value entries = Value::dictionary();
  for (int i = 0; i < kKeys; ++i) entries.set(keyName(i), valueText(round, i));
  return entries;
}

void execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "bench_remote_config: %s: %s\n", sql, message ? message : "?");
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bench_remote_config: %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  return statement;
}

// The raw store: a table of the same shape as ours, written with prepared
// statements, and an indexed copy of the same rows for lookups.
class RawStore {
 public:
  explicit RawStore(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    execute(db_,
            "CREATE TABLE IF NOT EXISTS main_active (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace "
            "TEXT, key TEXT, value BLOB)");
    execute(db_,
            "CREATE TABLE IF NOT EXISTS lookup_active (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace "
            "TEXT, key TEXT, value BLOB)");
    execute(db_, "CREATE INDEX IF NOT EXISTS lookup_active_key ON lookup_active (bundle_identifier, namespace, key)");
    select_ = prepare(db_, kSelect);
  }
  ~RawStore() {
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  // Replaces the rows of `table` in one transaction.
  void replace(const Value& entries, const char* table = "main_active") {
    execute(db_, "BEGIN IMMEDIATE");
    execute(db_, ("DELETE FROM " + std::string(table) + " WHERE bundle_identifier = 'b' and namespace = 'n'").c_str());
    sqlite3_stmt* insert = prepare(
        db_, ("INSERT INTO " + std::string(table) + " (bundle_identifier, namespace, key, value) values ('b', 'n', ?, ?)")
                 .c_str());
    for (const auto& [key, value] : entries.asDictionary()) {
      sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, value.asString().data(), static_cast<int>(value.asString().size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    execute(db_, "COMMIT");
  }

  // The rows the lookups read, untimed.
  void fillLookupTable(const Value& entries) { replace(entries, "lookup_active"); }

  // Every key looked up through the index inside one read transaction;
  // returns the bytes read.
  size_t lookUpAll() {
    size_t bytes = 0;
    execute(db_, "BEGIN");
    for (int i = 0; i < kKeys; ++i) bytes += lookUp(keyName(i)).size();
    execute(db_, "COMMIT");
    return bytes;
  }

  std::string lookUp(const std::string& key) {
    std::string value;
    sqlite3_bind_text(select_, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(select_) == SQLITE_ROW) {
      value.assign(static_cast<const char*>(sqlite3_column_blob(select_, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(select_, 0)));
    }
    sqlite3_reset(select_);
    return value;
  }

  // SQLite's plan for the lookup, one line per step.
  std::string lookUpPlan() {
    std::string plan;
    sqlite3_stmt* explain = prepare(db_, ("EXPLAIN QUERY PLAN " + std::string(kSelect)).c_str());
    while (sqlite3_step(explain) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
      plan += "\n";
    }
    sqlite3_finalize(explain);
    return plan;
  }

 private:
  static constexpr const char* kSelect =
      "SELECT value FROM lookup_active WHERE bundle_identifier = 'b' and namespace = 'n' and key = ?";
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// The floor of any in-memory lookup: the same rows in a hash map.
std::unordered_map<std::string, std::string> hashMapOf(const Value& entries) {
  std::unordered_map<std::string, std::string> map;
  for (const auto& [key, value] : entries.asDictionary()) map.emplace(key, value.asString());
  return map;
}

// Runs `sides` in the order that starts at `first` and wraps around.
void runRotated(const std::vector<std::function<void()>>& sides, size_t first) {
  for (size_t k = 0; k < sides.size(); ++k) sides[(first + k) % sides.size()]();
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  const std::string home = bench::makeScratchHome("tessera-bench-rc-");
  if (home.empty()) return 1;

  auto database = RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
  auto content = std::make_shared<RCNConfigContent>(database);
  auto options = RUDOptions::createWithRevaviAppID(std::string("1:1:ios:ab"), std::string("1"));
  auto config = RUDRemoteConfig::create("bench", *options, "vevivide", database, content, nullptr);
  RawStore raw(home + "/raw.sqlite3");

  std::vector<double> activate, rawWrite, lookup, rawLookup, mapLookup;
  std::vector<double> activateRatios, lookupRatios, mapRatios;
  size_t sink = 0;
  for (int round = 0; round <= kRounds; ++round) {
    const Value entries = templateEntries(round);
    // A fetched template waiting for activation.
    content->updateConfigContentWithResponse(Value::dictionary({{"state", "UPDATE"}, {"entries", entries}}),
                                             "vevivide:bench");
    config->settings()->setLastETag(std::string("etag-") + std::to_string(round));
    database->waitUntilIdle();

    double activateMs = 0, rawWriteMs = 0;
    auto activateOurs = [&] {
      dispatch::Semaphore activated(0);
      const auto start = Clock::now();
      config->activateWithCompletion([&](bool, const std::optional<foundation::Error>&) { activated.signal(); });
      activated.wait();
      database->waitUntilIdle();
      activateMs = millisecondsSince(start);
    };
    auto activateRaw = [&] {
      const auto start = Clock::now();
      raw.replace(entries);
      rawWriteMs = millisecondsSince(start);
    };
    runRotated({activateOurs, activateRaw}, static_cast<size_t>(round) % 2);

    raw.fillLookupTable(entries);
    const auto map = hashMapOf(entries);
    if (round == 0) {
      // Every side answers with this round's rows before any is timed.
      const std::string key = keyName(kKeys / 2), expected = valueText(round, kKeys / 2);
      const std::string ours = config->configValueForKey(key).stringValue().value_or("");
      const std::string rawValue = raw.lookUp(key);
      const auto mapped = map.find(key);
      const std::string plan = raw.lookUpPlan();
      if (ours != expected || rawValue != expected || mapped == map.end() || mapped->second != expected ||
          plan.find("USING INDEX") == std::string::npos) {
        std::fprintf(stderr, "bench_remote_config: lookups disagree (ours '%s', raw '%s', expected '%s') or plan: %s",
                     ours.c_str(), rawValue.c_str(), expected.c_str(), plan.c_str());
        return 1;
      }
    }

    double lookupMs = 0, rawLookupMs = 0, mapLookupMs = 0;
    auto lookUpOurs = [&] {
      const auto start = Clock::now();
      for (int i = 0; i < kKeys; ++i) sink += config->configValueForKey(keyName(i)).dataValue().size();
      lookupMs = millisecondsSince(start);
    };
    auto lookUpRaw = [&] {
      const auto start = Clock::now();
      sink += raw.lookUpAll();
      rawLookupMs = millisecondsSince(start);
    };
    auto lookUpMap = [&] {
      const auto start = Clock::now();
      for (int i = 0; i < kKeys; ++i) {
        const auto found = map.find(keyName(i));
        if (found != map.end()) sink += found->second.size();
      }
      mapLookupMs = millisecondsSince(start);
    };
    runRotated({lookUpOurs, lookUpRaw, lookUpMap}, static_cast<size_t>(round) % 3);

    if (round == 0) continue;  // warm-up
    activate.push_back(activateMs);
    rawWrite.push_back(rawWriteMs);
    lookup.push_back(lookupMs);
    rawLookup.push_back(rawLookupMs);
    mapLookup.push_back(mapLookupMs);
    activateRatios.push_back(activateMs / rawWriteMs);
    lookupRatios.push_back(lookupMs / rawLookupMs);
    mapRatios.push_back(lookupMs / mapLookupMs);
  }

  std::printf("ratio remote_config_lookup_vs_sqlite = %.3f\n", median(lookupRatios));
  std::printf("ratio remote_config_lookup_vs_hash_map = %.3f\n", median(mapRatios));
  std::printf("ratio remote_config_activate_vs_sqlite = %.3f\n", median(activateRatios));
  std::printf("lookup of %d keys: configValueForKey %.3f ms, raw SQLite indexed select in one read transaction "
              "%.3f ms, hash map %.3f ms\n",
              kKeys, median(lookup), median(rawLookup), median(mapLookup));
  std::printf("activation of %d keys: activate until written %.3f ms, raw SQLite replace %.3f ms\n", kKeys,
              median(activate), median(rawWrite));
  std::printf("rounds: %d, the sides' order rotated each round; medians shown (checksum %zu)\n", kRounds, sink);
  return 0;
}
