// APMESnapshot: the experiments delivered for one SDK, one per experiment ID
// (a later one of an ID replaces an earlier one), with the time the snapshot
// was made and its manually-activated mark (a pending snapshot whose SDK
// activates it itself, so the start-up upkeep leaves it pending). Built from
// experiments or from its message (APMPBSnapshot: slot 0 SDK name, slot 1
// experiments) and turned back into one for the database.
//
// Thread-safety: every method may be called from any thread; the
// experiments, the timestamp and the mark are kept under the snapshot's own
// lock. Not copyable (copy() makes a new snapshot).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/experiments/APMEExperiment.h"
#include "measurement/experiments/APMEFlag.h"
#include "measurement/messages/APMPBMessages.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class APMESnapshot {
 public:
  // A snapshot of SDKName holding a copy of each experiment, stamped now and
  // not manually activated; nullptr (monitor line 840000) for an empty name,
  // or (840002) when an experiment is null.
  static std::shared_ptr<APMESnapshot> initWithSDKName(const std::string& SDKName,
                                                       const std::vector<std::shared_ptr<APMEExperiment>>& experiments);
  // The snapshot of the message; an experiment that cannot be converted is
  // left out. nullptr when the message has no name.
  static std::shared_ptr<APMESnapshot> initWithProtobuf(const measurement::APMPBSnapshot& proto);
  APMESnapshot(const APMESnapshot&) = delete;
  APMESnapshot& operator=(const APMESnapshot&) = delete;

  const std::string& SDKName() const { return SDKName_; }
  // The experiments in ID order.
  std::vector<std::shared_ptr<APMEExperiment>> experiments() const;
  // The flag of that name from the first experiment (in ID order) holding
  // one; nullptr when none does.
  APMEFlagPtr flagByName(std::string_view name) const;
  // Adds flag to the experiment of experimentID, made with this one flag
  // when missing. Without an ID (840003) or with a null flag (840004)
  // nothing changes.
  void addFlag(const APMEFlagPtr& flag, std::optional<int64_t> experimentID);
  void addFlags(const std::vector<APMEFlagPtr>& flags, std::optional<int64_t> experimentID);

  // Seconds since 1970.
  double timestamp() const;
  void setTimestamp(double timestamp);
  bool manuallyActivated() const;
  void setManuallyActivated(bool manuallyActivated);

  // initWithSDKName with the same name and experiments: the copy is stamped
  // with the time of copying and is not manually activated.
  std::shared_ptr<APMESnapshot> copy() const;
  // The message: slot 0 the SDK name, slot 1 the experiments (set even when
  // empty).
  std::unique_ptr<measurement::APMPBSnapshot> proto() const;
  // The name, the time and the experiments, for log lines.
  std::string description() const;

 private:
  explicit APMESnapshot(std::string SDKName);

  const std::string SDKName_;
  mutable base::Mutex mutex_;
  std::map<int64_t, std::shared_ptr<APMEExperiment>> experiments_ GUARDED_BY(mutex_);
  double timestamp_ GUARDED_BY(mutex_);
  bool manuallyActivated_ GUARDED_BY(mutex_) = false;
};

}  // namespace tessera
