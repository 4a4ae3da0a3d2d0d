// The event road against the storing unit called directly, same database
// file, same run. The road: `logEventWithName:parameters:` on the caller's
// thread, its timestamp on the timestamp queue, the operation queue, the
// analytics queue, the engine's worker queue, intake (switch, safelist,
// blacklist, daily limits, real-time decision) and the storing transaction
// with the event's metadata built afresh, until every event is committed.
// The baseline: the same events stored one transaction each through the
// database's storing unit on the calling thread, with the metadata made
// beforehand. The sides alternate from round to round, after one untimed
// round each (the queues' threads started, statements prepared, pages read
// in); each takes the median of its rounds. Prints `ratio event_road_vs_direct_write = X` (our time per
// event over the baseline's), then the figures.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "measurement/store/APMEvent.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"
#include "support/StoringUnit.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kEvents = 500;
constexpr int kRounds = 9;
constexpr const char* kAppID = "1:482716093355:ios:7f3a9c2e41d05b68";
constexpr int32_t kBundleAppID = 14;

using bench::median;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Value::Dictionary parametersOf(int i) {
  return {{"level", Value(i)}, {"score", Value(2.5 * i)}, {"label", Value("bench")}};
}

int64_t storedCount(APMDatabase& database) {
  auto rows = database.sqliteStore()->recordsForQuery("SELECT COUNT(*) AS n FROM raw_events", {}, nullptr);
  return rows && rows->size() == 1 ? (*rows)[0]["n"].asInt64() : -1;
}

int run() {
  char folder[] = "/tmp/tessera-event-road-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("TESSERA_HOME", folder, 1);
  // Nothing leaves the machine: every service address is a closed local port.
  setenv("TESSERA_SERVICES_BASE", "http://127.0.0.1:9", 1);

  // The public interface is part of the program, as in the camera: the
  // engine starts for it.
  RUDAnalytics::load();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  APMAnalytics::waitUntilIdleForTesting();
  auto engine = APMMeasurement::sharedInstance();
  if (!engine) return 1;
  engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {});
  auto database = engine->database();
  if (!database) return 1;

  auto metadata = measurement::APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  NANOSetString(metadata.get(), kBundleAppID, Value("bench.app"));
  const int64_t fingerprint = apm_64LSBMD5(metadata->protoBuffer().asData());

  int result = 0;
  std::vector<double> road, direct;
  int64_t expected = storedCount(*database);
  // Round -1 is the untimed warm-up.
  for (int round = -1; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool roadFirst = round % 2 == 0;
      const bool isRoad = (side == 0) == roadFirst;
      int written = 0;
      const auto start = Clock::now();
      if (isRoad) {
        for (int i = 0; i < kEvents; ++i) APMAnalytics::logEventWithName("level_up", parametersOf(i));
        // Every event has passed the queues and its transaction is committed.
        APMAnalytics::waitUntilIdleForTesting();
        written = kEvents;
      } else {
        // The worker queue owns the database; the direct side runs there too,
        // as one block, so it waits for no queue per event.
        engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
          for (int i = 0; i < kEvents; ++i) {
            auto event = APMEvent::create("app", true, "level_up", 1704067200.0 + i, 0, [&] {
              APMRawParameters raw;
              for (const auto& [name, value] : parametersOf(i)) raw.emplace(name, value);
              return raw;
            }());
            written += event && bench::storeEvent(*database, *metadata, fingerprint, *event, i);
          }
        });
      }
      const double elapsed = millisecondsSince(start);
      expected += kEvents;
      int64_t stored = 0;
      engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] { stored = storedCount(*database); });
      if (written != kEvents || stored != expected) {
        std::fprintf(stderr, "round %d (%s): %d written, %lld stored of %lld\n", round, isRoad ? "road" : "direct",
                     written, static_cast<long long>(stored), static_cast<long long>(expected));
        result = 1;
        expected = stored;
      }
      if (round >= 0) (isRoad ? road : direct).push_back(elapsed / kEvents);
    }
  }
  std::printf("ratio event_road_vs_direct_write = %.3f\n", median(road) / median(direct));
  std::printf("  road:   %.4f ms per event, %.0f events/s (median of %d rounds of %d after one untimed)\n", median(road),
              1000.0 / median(road), kRounds, kEvents);
  std::printf("  direct: %.4f ms per event, %.0f events/s\n", median(direct), 1000.0 / median(direct));
  APMAnalytics::resetForTesting();
  std::filesystem::remove_all(folder);  // the benchmark\'s own folder, made for the run
  return result;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
