/*
 * Holds one experiment as a fixed ID and a lock-guarded map of flags by name, and converts it to
 * and from its protobuf message. Both factories end in addFlag, which alone decides under what
 * name a flag is kept, so a list and a message follow the same rules. Readers take the lock and
 * hand out shared flag pointers, which stay valid after the map changes.
 */
#include "measurement/experiments/APMEExperiment.h"

#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"

namespace tessera {

using foundation::Value;
using measurement::APMPBExperiment;
using measurement::APMPBFlag;

// Flags a=1, b=2, a=3 give an experiment with two flags, a=3 and b=2. The result can thus hold
// fewer flags than the list.
std::shared_ptr<APMEExperiment> APMEExperiment::initWithExperimentID(std::optional<int64_t> experimentID,
                                                                     const std::vector<APMEFlagPtr>& flags) {
  if (!experimentID) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 870000, "Cannot create an experiment without ID");
    return nullptr;
  }
  // The whole list is checked before anything is built, so a null element refuses the experiment
  // instead of being skipped by addFlag.
  for (const APMEFlagPtr& flag : flags) {
    if (!flag) {
      APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 870003, "Cannot add non-flag into the experiment. Flag",
                                  Value());
      return nullptr;
    }
  }
  std::shared_ptr<APMEExperiment> experiment(new APMEExperiment(*experimentID));
  for (const APMEFlagPtr& flag : flags) experiment->addFlag(flag);
  return experiment;
}

// Always passes an ID, so the refusal for a missing ID cannot happen on this path.
std::shared_ptr<APMEExperiment> APMEExperiment::initWithProtobuf(const APMPBExperiment& proto) {
  const int64_t experimentID = measurement::NANOGetInt32(&proto, 0);
  std::vector<APMEFlagPtr> flags;
  for (auto& flag : measurement::NANOGetArray<APMPBFlag>(&proto, 1)) flags.push_back(std::move(flag));
  return initWithExperimentID(experimentID, flags);
}

std::vector<APMEFlagPtr> APMEExperiment::flags() const {
  base::MutexLock lock(mutex_);
  std::vector<APMEFlagPtr> all;
  all.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) all.push_back(flag);
  return all;
}

APMEFlagPtr APMEExperiment::flagWithName(std::string_view name) const {
  if (name.empty()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 870007, "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  base::MutexLock lock(mutex_);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

void APMEExperiment::addFlag(const APMEFlagPtr& flag) {
  if (!flag) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 870004, "Cannot add empty flag into an experiment. ID",
                                experimentID_);
    return;
  }
  // The name is worked out and checked before locking, which keeps logging outside the lock.
  std::string name = APMEFlagName(*flag);
  if (name.empty()) {
    APMEManager::monitor()->log(APMLogLevel::ErrorSilent, 870006,
                                "Cannot add a flag without name into an experiment. ID", experimentID_);
    return;
  }
  base::MutexLock lock(mutex_);
  flags_.insert_or_assign(std::move(name), flag);
}

std::shared_ptr<APMEExperiment> APMEExperiment::copy() const {
  std::shared_ptr<APMEExperiment> experiment(new APMEExperiment(experimentID_));
  base::MutexLock lock(mutex_);
  // Nobody else can see the new experiment yet, so holding both locks cannot deadlock.
  base::MutexLock copyLock(experiment->mutex_);
  experiment->flags_ = flags_;
  return experiment;
}

std::unique_ptr<APMPBExperiment> APMEExperiment::proto() const {
  std::unique_ptr<APMPBExperiment> message = APMPBExperiment::createWithMessageInfo(nullptr);
  if (!message) return nullptr;
  // The slot is 32 bits wide, so an ID must fit in that range to read back as the same number.
  measurement::NANOSetInt32(message.get(), 0, static_cast<int32_t>(experimentID_));
  std::vector<const measurement::NANOMessageBase*> items;
  base::MutexLock lock(mutex_);
  // These are bare pointers; the lock, held until return, keeps the map from dropping the flags
  // while the array is set.
  for (const auto& [name, flag] : flags_) items.push_back(flag.get());
  measurement::NANOSetArray(message.get(), 1, items);
  return message;
}

// Without flags, experiment 0 reads "{0: []}"; otherwise the flags come in name order, as the map
// is sorted.
std::string APMEExperiment::description() const {
  // Appended bit by bit: GCC 12 warns (wrongly) about "literal" + a
  // temporary string.
  std::string text = "{";
  text += std::to_string(experimentID_);
  text += ": [";
  base::MutexLock lock(mutex_);
  bool first = true;
  for (const auto& [name, flag] : flags_) {
    if (!first) text += ", ";
    first = false;
    text += name + "=" + APMEFlagValue(flag).description();
  }
  return text + "]}";
}

}  // namespace tessera
