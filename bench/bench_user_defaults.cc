// A deferred preference write (Persist::Later: the value kept in memory, the
// file written at the next synchronize) of one integer, into a suite that
// already holds 10 KB and one that holds 3 MiB: the suite's bound on its
// file must not make such a write cost what writing the suite would. The
// baseline is what a competent engineer writes for values kept in memory
// until a later write: a mutex-guarded map of the same values, the integer
// set in place. The sides alternate which goes first from round to round;
// each takes the median of its rounds.
// Prints `ratio user_defaults_deferred_write_10kb_vs_map = X` and
// `ratio user_defaults_deferred_write_3mib_vs_map = X` (time per write over
// the baseline's), then the figures.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"
#include "support/ScratchHome.h"

namespace tessera {
namespace {

constexpr int kWritesPerRound = 200;
constexpr int kRounds = 9;
constexpr size_t kEntryBytes = 1024;

using Clock = std::chrono::steady_clock;
using foundation::UserDefaults;
using foundation::Value;

// A suite's values: entries of 1 KiB of data, as many as make its size.
Value::Dictionary suiteValues(size_t bytes) {
  Value::Dictionary values;
  for (size_t i = 0; i * kEntryBytes < bytes; ++i) {
    values.insert_or_assign("entry-" + std::to_string(i), Value(Value::Data(kEntryBytes, static_cast<uint8_t>(i))));
  }
  return values;
}

double nanosPerWriteSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kWritesPerRound;
}

double oursRound(UserDefaults& defaults, int round) {
  const auto start = Clock::now();
  for (int i = 0; i < kWritesPerRound; ++i) {
    defaults.setObject(Value(int64_t{round} * kWritesPerRound + i), "counter", UserDefaults::Persist::Later);
  }
  return nanosPerWriteSince(start);
}

struct MapStore {
  std::mutex mutex;
  Value::Dictionary values;

  void set(const std::string& key, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    values.insert_or_assign(key, Value(value));
  }
};

double mapRound(MapStore& store, int round) {
  const std::string key = "counter";
  const auto start = Clock::now();
  for (int i = 0; i < kWritesPerRound; ++i) store.set(key, int64_t{round} * kWritesPerRound + i);
  return nanosPerWriteSince(start);
}

struct Figures {
  double ours = 0;
  double theirs = 0;
};

// The medians for a suite of `bytes`, false when the value written last is
// not the one the suite holds.
bool measure(const std::string& suiteName, size_t bytes, Figures* figures) {
  std::shared_ptr<UserDefaults> defaults = UserDefaults::suite(suiteName);
  for (const auto& [key, value] : suiteValues(bytes)) defaults->setObject(value, key, UserDefaults::Persist::Later);
  if (!defaults->synchronize()) return false;
  MapStore store;
  store.values = suiteValues(bytes);
  oursRound(*defaults, 0);
  mapRound(store, 0);
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      ours.push_back(oursRound(*defaults, round));
      theirs.push_back(mapRound(store, round));
    } else {
      theirs.push_back(mapRound(store, round));
      ours.push_back(oursRound(*defaults, round));
    }
  }
  figures->ours = bench::median(ours);
  figures->theirs = bench::median(theirs);
  const int64_t last = int64_t{kRounds - 1} * kWritesPerRound + kWritesPerRound - 1;
  return defaults->integerForKey("counter") == last && defaults->synchronize();
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  if (bench::makeScratchHome("tessera-bench-defaults-").empty()) return 1;
  Figures small, large;
  if (!measure("zoz.bench.small", 10 * 1000, &small) || !measure("zoz.bench.large", 3 << 20, &large)) {
    std::fprintf(stderr, "a suite does not hold the last value written\n");
    return 1;
  }
  std::printf("ratio user_defaults_deferred_write_10kb_vs_map = %.3f\n", small.ours / small.theirs);
  std::printf("ratio user_defaults_deferred_write_3mib_vs_map = %.3f\n", large.ours / large.theirs);
  std::printf("  deferred write of one integer: %.0f ns with a 10 KB suite, %.0f ns with a 3 MiB suite; a map: %.0f "
              "ns and %.0f ns; medians of %d rounds of %d writes after one untimed\n",
              small.ours, large.ours, small.theirs, large.theirs, kRounds, kWritesPerRound);
  return 0;
}
