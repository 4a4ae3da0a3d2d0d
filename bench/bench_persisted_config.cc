// The engine's persisted values changed in bursts, as a session's activity
// and an upload's outcome change them: three setters in turn on the shared
// store, then the write to disk that the burst owes. The baseline is what a
// competent engineer writes for values kept a moment in memory: a
// mutex-guarded map with the same keys, written once per burst as the same
// binary property list, atomically, to a file of its own. The sides
// alternate which goes first from round to round; each takes the median of
// its rounds. Both files are read back once, outside the timing, and must
// hold the last burst's values.
// A burst pays two kinds of cost: the setters are CPU (ours hands each one
// to the store's queue and waits for it), the write ends in an fsync. How
// the two weigh against each other depends on the machine's disk, so the
// whole burst's ratio does not carry from one machine to another; each part
// is timed apart and has its own ratio.
// Prints `ratio persisted_config_write_vs_map = X` (the whole burst, time per
// setter over the baseline's), `ratio persisted_config_setters_vs_map = X`,
// `ratio persisted_config_disk_write_vs_map = X`, then the figures.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMPersistedConfig.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"

namespace tessera {
namespace {

constexpr int kSettersPerRound = 3000;
constexpr int kRounds = 9;

using Clock = std::chrono::steady_clock;
using bench::median;
using foundation::Value;

// The value the i-th setter of a round stores.
double valueOf(int round, int i) { return 1765000000.0 + round * kSettersPerRound + i; }

const char* const kNames[] = {"last_engagement_end", "et_before_session_start", "last_successful_upload"};

// Nanoseconds per setter of a burst: the setters alone and the write to
// disk that follows them.
struct Burst {
  double setters = 0;
  double write = 0;
  double total() const { return setters + write; }
};

double nanosPerSetterSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kSettersPerRound;
}

Burst oursRound(APMPersistedConfig& config, int round) {
  Burst burst;
  auto start = Clock::now();
  for (int i = 0; i < kSettersPerRound; ++i) {
    switch (i % 3) {
      case 0: config.setLastSessionActivityClockTime(valueOf(round, i)); break;
      case 1: config.setEngagementTimeBeforeSessionStart(valueOf(round, i)); break;
      default: config.setLastSuccessfulUploadTimestamp(valueOf(round, i)); break;
    }
  }
  burst.setters = nanosPerSetterSince(start);
  start = Clock::now();
  config.synchronizeToDisk();
  burst.write = nanosPerSetterSince(start);
  return burst;
}

struct MapStore {
  std::mutex mutex;
  Value::Dictionary values;
  std::string path;

  void set(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    values.insert_or_assign(key, Value(value));
  }
  void write() {
    std::lock_guard<std::mutex> lock(mutex);
    auto bytes = foundation::PropertyList::write(Value(values), foundation::PropertyListFormat::Binary);
    if (bytes) foundation::FileManager::defaultManager()->writeFileAtomically(path, *bytes, nullptr, 0600);
  }
};

Burst mapRound(MapStore& store, const std::vector<std::string>& keys, int round) {
  Burst burst;
  auto start = Clock::now();
  for (int i = 0; i < kSettersPerRound; ++i) store.set(keys[i % 3], valueOf(round, i));
  burst.setters = nanosPerSetterSince(start);
  start = Clock::now();
  store.write();
  burst.write = nanosPerSetterSince(start);
  return burst;
}

// Whether the file holds the last round's value under each key.
bool holdsLastRound(const std::string& path, const std::vector<std::string>& keys) {
  auto file = foundation::PropertyList::readFile(path);
  if (!file || !file->isDictionary()) return false;
  for (int i = kSettersPerRound - 3; i < kSettersPerRound; ++i) {
    if ((*file)[keys[i % 3]] != Value(valueOf(kRounds - 1, i))) return false;
  }
  return true;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  char home[] = "/tmp/tessera-bench-prefs-XXXXXX";
  if (!::mkdtemp(home)) return 1;
  setenv("TESSERA_HOME", home, 1);
  std::vector<std::string> keys;
  for (const char* name : kNames) keys.push_back(APMPersistedConfig::keyFor(name));

  auto config = APMPersistedConfig::create(APMPersistedConfig::kSuiteName);
  MapStore store;
  store.path = std::string(home) + "/baseline.plist";
  oursRound(*config, 0);  // the first values of each key, the queue and the file made
  mapRound(store, keys, 0);
  std::vector<Burst> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      ours.push_back(oursRound(*config, round));
      theirs.push_back(mapRound(store, keys, round));
    } else {
      theirs.push_back(mapRound(store, keys, round));
      ours.push_back(oursRound(*config, round));
    }
  }
  auto medianOf = [](const std::vector<Burst>& bursts, double (*part)(const Burst&)) {
    std::vector<double> values;
    for (const Burst& burst : bursts) values.push_back(part(burst));
    return median(values);
  };
  auto total = [](const Burst& b) { return b.total(); };
  auto setters = [](const Burst& b) { return b.setters; };
  auto write = [](const Burst& b) { return b.write; };
  const std::string suiteFile = APMPreferencesPlistPath(APMPersistedConfig::kSuiteName);
  const bool checked = holdsLastRound(suiteFile, keys) && holdsLastRound(store.path, keys);
  config.reset();
  std::filesystem::remove_all(home);
  if (!checked) {
    std::fprintf(stderr, "a file does not hold the last round's values\n");
    return 1;
  }
  std::printf("ratio persisted_config_write_vs_map = %.3f\n", medianOf(ours, total) / medianOf(theirs, total));
  std::printf("ratio persisted_config_setters_vs_map = %.3f\n", medianOf(ours, setters) / medianOf(theirs, setters));
  std::printf("ratio persisted_config_disk_write_vs_map = %.3f\n", medianOf(ours, write) / medianOf(theirs, write));
  std::printf("  persisted values: %.0f ns per setter (bursts of %d, one write to disk each): setters %.0f ns, the "
              "write %.1f us per burst\n",
              medianOf(ours, total), kSettersPerRound, medianOf(ours, setters),
              medianOf(ours, write) * kSettersPerRound / 1e3);
  std::printf("  map and one write: %.0f ns per setter: setters %.0f ns, the write %.1f us per burst; medians of %d "
              "rounds after one untimed\n",
              medianOf(theirs, total), medianOf(theirs, setters), medianOf(theirs, write) * kSettersPerRound / 1e3,
              kRounds);
  return 0;
}
