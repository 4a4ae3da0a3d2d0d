// APMEManager: the hub of the experiment client, one per process. An SDK
// registers with a set of default flag values and gets an APMEClient; its
// flags then resolve to the value of the activated snapshot, else the
// launched snapshot (experiment 0 of the last applied snapshot), else the
// registered default. A flag without a registered default never resolves.
// Per SDK the manager keeps the client, the defaults and three snapshots in
// memory (activated, pending, launched); fetching, scheduling and storage
// belong to the task manager (APMETaskManager), whose delegate it is.
//
// Thread-safety: every method may be called from any thread. State changes
// that the task manager reports, registration and reset run in order on the
// serial queue "APMEExperimentSerialQueue"; lookups, activation, status and
// reset to defaults run on the caller's thread once every change queued
// before them has been made, so a lookup after registerSDKProperty returned
// sees the registration. The state itself sits under a reader-writer lock,
// so flag lookups from many threads do not wait on one another. No call
// made from a block of the serial queue waits for that queue. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "measurement/experiments/APMEClient.h"
#include "measurement/experiments/APMEFlag.h"
#include "measurement/experiments/APMESDKProperty.h"
#include "measurement/experiments/APMESnapshot.h"
#include "measurement/experiments/APMETaskManager.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMEMonitor;

class APMEManager : public APMETaskManagerDelegate, public std::enable_shared_from_this<APMEManager> {
 public:
  // The manager of the process, made on first use over a started task
  // manager (which opens the database and schedules the first fetch).
  static std::shared_ptr<APMEManager> sharedInstance();
  // The experiment client's way to the engine's monitor.
  static const std::shared_ptr<APMEMonitor>& monitor();
  // The experiment client's own version, 10000: the text "10000000" without
  // its last three characters.
  static int64_t version();
  // A manager over taskManager, which it makes its delegate. The caller
  // starts the task manager.
  static std::shared_ptr<APMEManager> initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager);
  ~APMEManager() override;
  APMEManager(const APMEManager&) = delete;
  APMEManager& operator=(const APMEManager&) = delete;

  // Registers property's SDK with defaultFlags (flag name -> number or
  // string) and returns its client at once; the registration itself (which
  // replaces an earlier one of the name, 800003, and adds the property to
  // every later fetch request) is queued. nullptr for a null property
  // (800000), an empty name (800001) or a default that cannot be a flag
  // (800002).
  std::shared_ptr<APMEClient> registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                                                  const foundation::Value::Dictionary& defaultFlags);
  // The client registered under the name; nullptr (800007) for an empty one.
  std::shared_ptr<APMEClient> clientForSDKName(std::string_view SDKName);
  // The activated experiment IDs of every SDK without its own diversion
  // key, ascending; never 0.
  std::vector<int64_t> experimentIDs();
  // The flag's value: activated snapshot over launched snapshot over the
  // registered default; null for an unregistered SDK or flag.
  foundation::Value flagValueForFlagName(std::string_view flagName, std::string_view SDKName);
  // Applies the SDK's pending snapshot now: its experiment 0 becomes the
  // launched snapshot, the flags of the others a new activated snapshot;
  // the task manager persists it. False without a pending snapshot (error
  // untouched) or for an empty name (error code 1).
  bool activateSnapshotOfSDK(const std::string& SDKName, foundation::Error* error);
  // -1 for an empty or unregistered name, -2 without an activated snapshot,
  // 1 when it is more than 259200 s from now, else 0.
  int activatedSnapshotStatusOfSDKName(const std::string& SDKName);
  // Drops the SDK's activated snapshot from memory and the database.
  void resetToDefaultsOfSDKName(const std::string& SDKName);
  // Empties every snapshot (and the database, fetch times forgotten); the
  // registrations stay.
  void reset();

  void dispatchAsyncOnSerialQueue(std::function<void()> block);
  // REQUIRES: not called from the serial queue.
  void dispatchSyncOnSerialQueue(const std::function<void()>& block);

  // The in-memory snapshots of an SDK, for tests and log lines.
  std::shared_ptr<APMESnapshot> activatedSnapshotOfSDKName(std::string_view SDKName);
  std::shared_ptr<APMESnapshot> pendingSnapshotOfSDKName(std::string_view SDKName);
  std::shared_ptr<APMESnapshot> launchedSnapshotOfSDKName(std::string_view SDKName);
  const std::shared_ptr<APMETaskManager>& taskManager() const { return taskManager_; }
  // Shared with the clients (see APMEClient.h).
  const std::shared_ptr<APMELookupState>& lookupState() const { return lookup_; }

  // APMETaskManagerDelegate, called on the worker queue.
  bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) override;
  void taskManagerDidStartWithActivatedSnapshots(APMETaskManager& taskManager,
                                                 const std::optional<Snapshots>& activated,
                                                 const std::optional<Snapshots>& pending,
                                                 const std::optional<Snapshots>& launched) override;
  void taskManagerDidFinishFetchingExperimentSnapshots(APMETaskManager& taskManager, const Snapshots& snapshots,
                                                       const Errors& errors) override;
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager, const Snapshots& snapshots) override;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class T>
  using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;
  struct DefaultFlag {
    APMEFlagPtr flag;
    foundation::Value value;
  };

  APMEManager() = default;
  // Queues a state change on the serial queue; lookups wait for it.
  void dispatchChange(std::function<void()> block);
  // Returns once every queued change has been made (at once on the queue).
  void awaitPendingChanges() const;
  // After a change that can alter a flag's value: the clients' kept values
  // are no longer current. REQUIRES: the state lock held exclusively.
  void flagsChanged() { lookup_->generation.fetch_add(1, std::memory_order_acq_rel); }
  std::shared_ptr<APMESnapshot> snapshotIn(const Map<std::shared_ptr<APMESnapshot>>& map,
                                           std::string_view SDKName);

  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<dispatch::Queue> serialQueue_;
  std::shared_ptr<APMELookupState> lookup_ = std::make_shared<APMELookupState>();
  mutable base::SharedMutex mutex_;
  Map<std::shared_ptr<APMESnapshot>> activated_ GUARDED_BY(mutex_);
  Map<std::shared_ptr<APMESnapshot>> pending_ GUARDED_BY(mutex_);
  Map<std::shared_ptr<APMESnapshot>> launched_ GUARDED_BY(mutex_);
  Map<std::shared_ptr<APMEClient>> clients_ GUARDED_BY(mutex_);
  Map<Map<DefaultFlag>> defaultFlags_ GUARDED_BY(mutex_);
};

}  // namespace tessera
