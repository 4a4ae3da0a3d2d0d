// Experiment flag lookup against a plain lock-guarded hash map, same run:
// valueForFlag of a registered client (the call the engine's tunables make
// for three of their switches), once for a flag its default decides and once
// for a flag an activated snapshot decides, beside a std::mutex-guarded
// std::unordered_map lookup of the same name giving the same value. The
// sides take turns at going first, round by round, and each ratio is the
// median of the rounds' own ratios. Each side's answer is checked first.
// Prints `ratio flag_lookup_vs_map = X` (the default's path) and
// `ratio flag_lookup_activated_vs_map = X`, then the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMETaskManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "support/Median.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;
using foundation::Value;

constexpr int kLookups = 200000;
constexpr int kRounds = 9;

using bench::median;

// Nanoseconds per call of lookup, which answers the flag's value.
template <class Lookup>
double nanosecondsPerLookup(Lookup&& lookup, int64_t& sink) {
  const auto start = Clock::now();
  for (int i = 0; i < kLookups; ++i) sink += lookup().asInt64();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
}

class LockedMap {
 public:
  void set(const std::string& key, Value value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
  }
  Value get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Value> values_;
};

int run() {
  // A manager whose task manager never starts: no file, no network, no
  // schedule; the lookups are all that runs.
  auto queue = dispatch::Queue::createSerial("APMExperimentWorkerQueue");
  auto taskManager =
      APMETaskManager::initWithQueue(queue, std::make_shared<APMAlarm>(queue, "APMExperimentAlarm"), nullptr,
                                     std::make_shared<APMUserDefaults>(kAPMEExperimentSuiteName), "", 0);
  auto manager = APMEManager::initWithTaskManager(taskManager);
  auto property = APMESDKProperty::initWithName("app_measurement");
  property->setVersion(70300);
  const std::string byDefault = "efficient_engagement_reporting_enabled";
  const std::string byExperiment = "network_background_session_enabled";
  auto client = manager->registerSDKProperty(
      property, {{byDefault, Value(0)}, {"redundant_engagement_removal_enabled", Value(0)}, {byExperiment, Value(0)}});
  auto experiment = APMEExperiment::initWithExperimentID(12, {APMEFlagWithNameAndValue(byExperiment, Value(1))});
  auto snapshot = APMESnapshot::initWithSDKName("app_measurement", {experiment});
  taskManager->dispatchSyncOnWorkerQueue(
      [&] { manager->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager, {snapshot}, {}); });
  foundation::Error error;
  if (!client->activateLatestSnapshot(&error)) {
    std::fprintf(stderr, "bench_experiment_flags: the snapshot was not activated\n");
    return 1;
  }

  LockedMap map;
  map.set(byDefault, Value(int64_t{0}));
  map.set(byExperiment, Value(int64_t{1}));
  map.set("redundant_engagement_removal_enabled", Value(int64_t{0}));
  if (client->valueForFlag(byDefault) != map.get(byDefault) ||
      client->valueForFlag(byExperiment) != map.get(byExperiment) || map.get(byExperiment) != Value(int64_t{1})) {
    std::fprintf(stderr, "bench_experiment_flags: the sides disagree\n");
    return 1;
  }

  int64_t sink = 0;
  struct Side {
    std::vector<double> ours, theirs, ratios;
  } sides[2];
  const std::string* names[2] = {&byDefault, &byExperiment};
  for (int round = 0; round < kRounds; ++round) {
    for (int s = 0; s < 2; ++s) {
      const std::string& name = *names[s];
      auto ours = [&] { return nanosecondsPerLookup([&] { return client->valueForFlag(name); }, sink); };
      auto theirs = [&] { return nanosecondsPerLookup([&] { return map.get(name); }, sink); };
      double a, b;
      if (round % 2 == 0) {
        a = ours();
        b = theirs();
      } else {
        b = theirs();
        a = ours();
      }
      sides[s].ours.push_back(a);
      sides[s].theirs.push_back(b);
      sides[s].ratios.push_back(a / b);
    }
  }
  std::printf("ratio flag_lookup_vs_map = %.2f\n", median(sides[0].ratios));
  std::printf("ratio flag_lookup_activated_vs_map = %.2f\n", median(sides[1].ratios));
  std::printf("flag lookup, default decides: %.1f ns; activated snapshot decides: %.1f ns; locked map: %.1f ns "
              "(medians of %d rounds of %d lookups; checksum %lld)\n",
              median(sides[0].ours), median(sides[1].ours), median(sides[0].theirs), kRounds, kLookups,
              static_cast<long long>(sink));
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
