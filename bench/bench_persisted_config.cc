// The engine's persisted values changed in bursts, as a session's activity
// and an upload's outcome change them: three setters in turn on the shared
// store, then the write to disk that the burst owes. The baseline is what a
// competent engineer writes for values kept a moment in memory: a
// mutex-guarded map with the same keys, written once per burst as the same
// binary property list, atomically, to a file of its own. The sides
// alternate which goes first from round to round; each takes the median of
// its rounds. Both files are read back once, outside the timing, and must
// hold the last burst's values. Prints
// `ratio persisted_config_write_vs_map = X` (time per setter over the
// baseline's), then the figures.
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

// Nanoseconds per setter, the burst's write to disk included.
double oursRound(APMPersistedConfig& config, int round) {
  auto start = Clock::now();
  for (int i = 0; i < kSettersPerRound; ++i) {
    switch (i % 3) {
      case 0: config.setLastSessionActivityClockTime(valueOf(round, i)); break;
      case 1: config.setEngagementTimeBeforeSessionStart(valueOf(round, i)); break;
      default: config.setLastSuccessfulUploadTimestamp(valueOf(round, i)); break;
    }
  }
  config.synchronizeToDisk();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kSettersPerRound;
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

double mapRound(MapStore& store, const std::vector<std::string>& keys, int round) {
  auto start = Clock::now();
  for (int i = 0; i < kSettersPerRound; ++i) store.set(keys[i % 3], valueOf(round, i));
  store.write();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kSettersPerRound;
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
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      ours.push_back(oursRound(*config, round));
      theirs.push_back(mapRound(store, keys, round));
    } else {
      theirs.push_back(mapRound(store, keys, round));
      ours.push_back(oursRound(*config, round));
    }
  }
  const std::string suiteFile = APMPreferencesPlistPath(APMPersistedConfig::kSuiteName);
  const bool checked = holdsLastRound(suiteFile, keys) && holdsLastRound(store.path, keys);
  config.reset();
  std::filesystem::remove_all(home);
  if (!checked) {
    std::fprintf(stderr, "a file does not hold the last round's values\n");
    return 1;
  }
  std::printf("ratio persisted_config_write_vs_map = %.3f\n", median(ours) / median(theirs));
  std::printf("  persisted values: %.0f ns per setter (bursts of %d, one write to disk each)\n", median(ours),
              kSettersPerRound);
  std::printf("  map and one write: %.0f ns per setter; medians of %d rounds\n", median(theirs), kRounds);
  return 0;
}
