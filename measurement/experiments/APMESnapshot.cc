/*
 * Gathers the experiments of one SDK into a map keyed by ID, answers flag look-ups from it and
 * turns it into a message and back. Both initWithProtobuf and copy end in initWithSDKName, so its
 * checks and its copying of experiments hold for them too. One mutex guards the map, the time and
 * the mark, but not the contents of the experiments, which experiments() hands out as shared
 * pointers. The message carries neither the time nor the mark, so a snapshot read back is stamped
 * anew and unmarked.
 */
#include "measurement/experiments/APMESnapshot.h"

#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"
#include "platform/base/Clock.h"

namespace tessera {

using foundation::Value;
using measurement::APMPBExperiment;
using measurement::APMPBSnapshot;

APMESnapshot::APMESnapshot(std::string SDKName)
    : SDKName_(std::move(SDKName)), timestamp_(base::Clock::current()->wallTime()) {}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithSDKName(
    const std::string& SDKName, const std::vector<std::shared_ptr<APMEExperiment>>& experiments) {
  if (SDKName.empty()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 840000, "Cannot create snapshot with an invalid SDK name",
                                SDKName);
    return nullptr;
  }
  std::shared_ptr<APMESnapshot> snapshot(new APMESnapshot(SDKName));
  for (const auto& experiment : experiments) {
    // One null entry refuses the set as a whole; the partly filled snapshot is dropped with its
    // last pointer.
    if (!experiment) {
      APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 840002, "Cannot create snapshot with an invalid experiment",
                                  Value());
      return nullptr;
    }
    // No other thread can hold the snapshot yet; the lock is here to meet the GUARDED_BY rule on
    // experiments_.
    base::MutexLock lock(snapshot->mutex_);
    snapshot->experiments_.insert_or_assign(experiment->experimentID(), experiment->copy());
  }
  return snapshot;
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithProtobuf(const APMPBSnapshot& proto) {
  Value name = measurement::NANOGetString(&proto, 0);
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  for (const auto& message : measurement::NANOGetArray<APMPBExperiment>(&proto, 1)) {
    // Failed conversions are dropped here, so the null check in initWithSDKName does not refuse
    // the rest.
    if (auto experiment = APMEExperiment::initWithProtobuf(*message)) experiments.push_back(std::move(experiment));
  }
  return initWithSDKName(name.isString() ? name.asString() : std::string(), experiments);
}

std::vector<std::shared_ptr<APMEExperiment>> APMESnapshot::experiments() const {
  base::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<APMEExperiment>> all;
  all.reserve(experiments_.size());
  for (const auto& [id, experiment] : experiments_) all.push_back(experiment);
  return all;
}

APMEFlagPtr APMESnapshot::flagByName(std::string_view name) const {
  base::MutexLock lock(mutex_);
  // The map is sorted by ID, so when experiments 7 and 12 both hold the name, the flag of 7 is
  // returned.
  for (const auto& [id, experiment] : experiments_) {
    if (APMEFlagPtr flag = experiment->flagWithName(name)) return flag;
  }
  return nullptr;
}

void APMESnapshot::addFlag(const APMEFlagPtr& flag, std::optional<int64_t> experimentID) {
  if (!experimentID) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 840003, "Cannot add flag into empty experiment ID");
    return;
  }
  if (!flag) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 840004, "Cannot add an invalid flag into a snapshot",
                                *experimentID);
    return;
  }
  std::shared_ptr<APMEExperiment> experiment;
  {
    // Look-up and insertion share one lock, so two threads adding to the same missing ID end up
    // with one experiment. The flag itself is added after the lock is released, through the shared
    // pointer.
    base::MutexLock lock(mutex_);
    auto it = experiments_.find(*experimentID);
    if (it != experiments_.end()) {
      experiment = it->second;
    } else {
      experiment = APMEExperiment::initWithExperimentID(*experimentID, {});
      experiments_.emplace(*experimentID, experiment);
    }
  }
  experiment->addFlag(flag);
}

void APMESnapshot::addFlags(const std::vector<APMEFlagPtr>& flags, std::optional<int64_t> experimentID) {
  // A null flag is logged and skipped while the others go in; a missing ID logs 840003 once per
  // flag.
  for (const APMEFlagPtr& flag : flags) addFlag(flag, experimentID);
}

double APMESnapshot::timestamp() const {
  base::MutexLock lock(mutex_);
  return timestamp_;
}

void APMESnapshot::setTimestamp(double timestamp) {
  base::MutexLock lock(mutex_);
  timestamp_ = timestamp;
}

bool APMESnapshot::manuallyActivated() const {
  base::MutexLock lock(mutex_);
  return manuallyActivated_;
}

void APMESnapshot::setManuallyActivated(bool manuallyActivated) {
  base::MutexLock lock(mutex_);
  manuallyActivated_ = manuallyActivated;
}

std::shared_ptr<APMESnapshot> APMESnapshot::copy() const { return initWithSDKName(SDKName_, experiments()); }

std::unique_ptr<APMPBSnapshot> APMESnapshot::proto() const {
  std::unique_ptr<APMPBSnapshot> message = APMPBSnapshot::createWithMessageInfo(nullptr);
  if (!message) return nullptr;
  measurement::NANOSetString(message.get(), 0, Value(SDKName_));
  std::vector<std::unique_ptr<APMPBExperiment>> items;
  for (const auto& experiment : experiments()) {
    if (auto item = experiment->proto()) items.push_back(std::move(item));
  }
  measurement::NANOSetArray(message.get(), 1, items);
  return message;
}

std::string APMESnapshot::description() const {
  std::string text = "<";
  text += SDKName_;
  text += " at ";
  // Time, mark and experiments are read under separate locks, so a line written during a change
  // can mix old and new values.
  text += std::to_string(timestamp());
  if (manuallyActivated()) text += " manual";
  for (const auto& experiment : experiments()) {
    text += ' ';
    text += experiment->description();
  }
  text += '>';
  return text;
}

}  // namespace tessera
