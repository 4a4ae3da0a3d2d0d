// APMEExperiment: one experiment of a snapshot: its ID (0 for the launched
// experiment) and its flags, one per name (a later flag of a name replaces
// an earlier one). Built from a flag list or from its message
// (APMPBExperiment: slot 0 ID, slot 1 flags), and turned back into one.
//
// Thread-safety: every method may be called from any thread; the flags are
// kept under the experiment's own lock, so the manager's queue and the task
// manager's worker queue may read one experiment at once. Flags are shared
// read-only with copies. Not copyable (copy() makes a new experiment).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/experiments/APMEFlag.h"
#include "measurement/messages/APMPBMessages.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class APMEExperiment {
 public:
  // An experiment holding flags under their names; nullptr (monitor line
  // 870000) without an ID, or (870003) when an element is null. A flag
  // without a name is left out (870006), since flags are found by name.
  static std::shared_ptr<APMEExperiment> initWithExperimentID(std::optional<int64_t> experimentID,
                                                              const std::vector<APMEFlagPtr>& flags);
  // The experiment of the message: its ID (0 when unset) and its flags.
  static std::shared_ptr<APMEExperiment> initWithProtobuf(const measurement::APMPBExperiment& proto);
  APMEExperiment(const APMEExperiment&) = delete;
  APMEExperiment& operator=(const APMEExperiment&) = delete;

  int64_t experimentID() const { return experimentID_; }
  // The flags in name order.
  std::vector<APMEFlagPtr> flags() const;
  // The flag of that name; nullptr when missing or (870007) for an empty
  // name.
  APMEFlagPtr flagWithName(std::string_view name) const;
  // Stores flag under its name. A null flag (870004) or one without a name
  // (870006) leaves the experiment unchanged.
  void addFlag(const APMEFlagPtr& flag);
  // A new experiment with the same ID and the same (shared) flags.
  std::shared_ptr<APMEExperiment> copy() const;
  // The message: slot 0 the ID's 32-bit value, slot 1 the flags (set even
  // when empty).
  std::unique_ptr<measurement::APMPBExperiment> proto() const;
  // "{id: [name=value, ...]}", for log lines.
  std::string description() const;

 private:
  explicit APMEExperiment(int64_t experimentID) : experimentID_(experimentID) {}

  const int64_t experimentID_;
  mutable base::Mutex mutex_;
  std::map<std::string, APMEFlagPtr, std::less<>> flags_ GUARDED_BY(mutex_);
};

}  // namespace tessera
