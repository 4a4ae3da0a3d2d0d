// Remote configuration against raw SQLite, same rows, same run:
//  - lookup: configValueForKey (the call the camera makes on its main thread)
//    for 1,000 keys, beside a raw prepared SELECT of each of the same rows;
//  - activation: activating a 1,000-key template, timed until the database
//    queue has drained (activation reports before its writes land), beside a
//    raw DELETE plus 1,000 INSERTs of the same rows in one transaction.
// Prints `ratio remote_config_lookup_vs_sqlite = X` and
// `ratio remote_config_activate_vs_sqlite = X` (ours over raw), then the
// figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/RUDOptions.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Value.h"
#include "remoteconfig/RCNConfigContent.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNConfigSettings.h"
#include "remoteconfig/RUDRemoteConfig.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kKeys = 1000;
constexpr int kRounds = 7;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string keyName(int i) { return "setting_" + std::to_string(i); }

Value templateEntries(int round) {
  Value entries = Value::dictionary();
  for (int i = 0; i < kKeys; ++i) entries.set(keyName(i), "value-" + std::to_string(round) + "-" + std::to_string(i));
  return entries;
}

// The raw store: the same table shape, written and read with prepared
// statements.
struct RawStore {
  sqlite3* db = nullptr;
  explicit RawStore(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS main_active (_id INTEGER PRIMARY KEY, bundle_identifier TEXT, namespace "
                 "TEXT, key TEXT, value BLOB)",
                 nullptr, nullptr, nullptr);
  }
  ~RawStore() { sqlite3_close(db); }

  void replace(const Value& entries) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM main_active WHERE bundle_identifier = 'b' and namespace = 'n'", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO main_active (bundle_identifier, namespace, key, value) values ('b', 'n', ?, ?)",
                       -1, &insert, nullptr);
    for (const auto& [key, value] : entries.asDictionary()) {
      sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, value.asString().data(), static_cast<int>(value.asString().size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }

  size_t lookUpAll() {
    size_t bytes = 0;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM main_active WHERE bundle_identifier = 'b' and namespace = 'n' and key = ?",
                       -1, &select, nullptr);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = keyName(i);
      sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(select) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(select, 0));
      sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    return bytes;
  }
};

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-rc-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);

  auto database = RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
  auto content = std::make_shared<RCNConfigContent>(database);
  auto options = RUDOptions::createWithRevaviAppID(std::string("1:1:ios:ab"), std::string("1"));
  auto config = RUDRemoteConfig::create("bench", *options, "vevivide", database, content, nullptr);
  RawStore raw(std::string(home) + "/raw.sqlite3");

  std::vector<double> activate, rawWrite, lookup, rawLookup;
  size_t sink = 0;
  for (int round = 0; round <= kRounds; ++round) {
    const Value entries = templateEntries(round);
    // A fetched template waiting for activation.
    content->updateConfigContentWithResponse(Value::dictionary({{"state", "UPDATE"}, {"entries", entries}}),
                                             "vevivide:bench");
    config->settings()->setLastETag(std::string("etag-") + std::to_string(round));
    database->waitUntilIdle();

    dispatch::Semaphore activated(0);
    auto start = Clock::now();
    config->activateWithCompletion([&](bool, const std::optional<foundation::Error>&) { activated.signal(); });
    activated.wait();
    database->waitUntilIdle();
    const double activateMs = millisecondsSince(start);

    start = Clock::now();
    raw.replace(entries);
    const double rawWriteMs = millisecondsSince(start);

    start = Clock::now();
    for (int i = 0; i < kKeys; ++i) sink += config->configValueForKey(keyName(i)).dataValue().size();
    const double lookupMs = millisecondsSince(start);

    start = Clock::now();
    sink += raw.lookUpAll();
    const double rawLookupMs = millisecondsSince(start);

    if (round == 0) continue;  // warm-up
    activate.push_back(activateMs);
    rawWrite.push_back(rawWriteMs);
    lookup.push_back(lookupMs);
    rawLookup.push_back(rawLookupMs);
  }

  std::printf("ratio remote_config_lookup_vs_sqlite = %.3f\n", median(lookup) / median(rawLookup));
  std::printf("ratio remote_config_activate_vs_sqlite = %.3f\n", median(activate) / median(rawWrite));
  std::printf("lookup of %d keys: configValueForKey %.3f ms, raw SQLite select %.3f ms\n", kKeys, median(lookup),
              median(rawLookup));
  std::printf("activation of %d keys: activate until written %.3f ms, raw SQLite replace %.3f ms\n", kKeys,
              median(activate), median(rawWrite));
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
