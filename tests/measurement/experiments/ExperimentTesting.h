// Helpers the experiment client's tests share: snapshots described in one
// line, and a task manager and manager over parts the test owns (its worker
// queue, alarm, preference suite, database file and, when given, network
// client), for a test that moves a manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMETaskManager.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/Wait.h"

namespace tessera::test {

// A flag of a snapshot: an integer, double or string value.
using FlagSpec = std::pair<std::string, foundation::Value>;
// An experiment: its ID and flags.
using ExperimentSpec = std::pair<int64_t, std::vector<FlagSpec>>;

inline std::shared_ptr<APMESnapshot> makeSnapshot(const std::string& sdk, const std::vector<ExperimentSpec>& specs) {
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  for (const auto& [id, flags] : specs) {
    std::vector<APMEFlagPtr> list;
    for (const auto& [name, value] : flags) list.push_back(APMEFlagWithNameAndValue(name, value));
    experiments.push_back(APMEExperiment::initWithExperimentID(id, list));
  }
  return APMESnapshot::initWithSDKName(sdk, experiments);
}

// The experiment IDs of a snapshot, ascending; empty for none.
inline std::vector<int64_t> idsOf(const std::shared_ptr<APMESnapshot>& snapshot) {
  std::vector<int64_t> ids;
  if (snapshot)
    for (const auto& experiment : snapshot->experiments()) ids.push_back(experiment->experimentID());
  return ids;
}

// Runs the main queue's blocks (where the network client hands its answers
// on) until condition holds, with the deadline of Wait.h.
inline bool pumpUntil(const std::function<bool()>& condition) { return waitUntilDrainingMainQueue(condition); }

struct ExperimentRig {
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("APMExperimentWorkerQueue");
  std::shared_ptr<APMAlarm> alarm = std::make_shared<APMAlarm>(queue, "APMExperimentAlarm");
  std::shared_ptr<APMUserDefaults> storage = std::make_shared<APMUserDefaults>(kAPMEExperimentSuiteName);
  std::shared_ptr<APMETaskManager> taskManager;
  std::shared_ptr<APMEManager> manager;

  // A task manager made now (its initialization time), and its manager.
  explicit ExperimentRig(std::shared_ptr<RULNetwork> network = nullptr) {
    taskManager = APMETaskManager::initWithQueue(queue, alarm, std::move(network), storage,
                                                 APMApplicationSupportPath(kAPMEDatabaseFileName),
                                                 base::Clock::current()->wallTime());
    manager = APMEManager::initWithTaskManager(taskManager);
  }
  ~ExperimentRig() {
    alarm->cancel();
    drain();
  }
  ExperimentRig(const ExperimentRig&) = delete;
  ExperimentRig& operator=(const ExperimentRig&) = delete;

  void start() {
    taskManager->startTaskManager();
    drain();
  }
  // Every block queued so far on the worker queue and the manager's queue
  // has run (twice round: each may queue work on the other).
  void drain() {
    for (int round = 0; round < 2; ++round) {
      taskManager->dispatchSyncOnWorkerQueue([] {});
      manager->dispatchSyncOnSerialQueue([] {});
    }
  }
  // When the alarm fires next, in seconds since 1970; nullopt when idle.
  std::optional<double> firingTime() const {
    std::optional<foundation::Date> date = alarm->scheduledTimestamp();
    if (!date) return std::nullopt;
    return date->timeIntervalSince1970();
  }
  std::shared_ptr<APMEClient> registerClient(const std::string& sdk, const foundation::Value::Dictionary& defaults,
                                             std::optional<std::string> diversionKey = std::nullopt) {
    auto property = APMESDKProperty::initWithName(sdk);
    property->setVersion(70300);
    property->setDiversionKey(std::move(diversionKey));
    // The manager takes the client in on its own queue: a fetch the test
    // lets fire next must find it there.
    auto client = manager->registerSDKProperty(property, defaults);
    drain();
    return client;
  }
};

}  // namespace tessera::test
