// APMETaskManager: the experiment client's worker. On its serial queue
// "APMExperimentWorkerQueue" it opens the experiment database, does the
// start-up upkeep (stale activated snapshots dropped, pending ones not marked
// manually activated applied) and hands the stored snapshots to its
// delegate; schedules fetches on its alarm "APMExperimentAlarm" (10 s after
// the first schedule of a process, every 4 hours after a success, retries
// 1800 * 2^i s apart after failures, giving up after six, no fetch within
// 12 hours of a 503 or 429); exchanges one request and one response with
// the measurement service per fetch (POST "/sdk-exp" on the "Measurement"
// address, the body gzip-compressed); stores what comes back as pending
// snapshots; and does the database work its delegate, the manager, asks for.
//
// The fetch times live in the preference suite "APMExperimentSuiteName"
// (kAPMEFetch...Key, seconds since 1970) and survive restarts; every time
// is read from the clock seam (platform/base/Clock.h).
//
// Thread-safety: the public methods may be called from any thread; the work
// itself, every schedule, the alarm's block, the network completion and all
// database access run on the worker queue. The delegate is called there.
// The alarm's block and the network completion hold the task manager
// weakly. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/APMEDatabase.h"
#include "measurement/experiments/APMESnapshot.h"
#include "measurement/messages/APMPBMessages.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMAlarm;
class APMETaskManager;
class APMUserDefaults;

inline constexpr const char* kAPMEExperimentSuiteName = "APMExperimentSuiteName";
inline constexpr const char* kAPMEFetchSuccessTimestampKey = "APMExperimentFetchSuccessTimestamp";
inline constexpr const char* kAPMEFetchFailureTimestampKey = "APMExperimentFetchFailureTimestamp";
inline constexpr const char* kAPMEFetchBackoffTimestampKey = "APMExperimentFetchBackoffTimestamp";
inline constexpr const char* kAPMEExperimentErrorDomain = "zoz.revavi.vad.measurement.experiment.ErrorDomain";
inline constexpr const char* kAPMEExperimentPath = "/sdk-exp";

// Implemented by the manager; every call arrives on the worker queue.
class APMETaskManagerDelegate {
 public:
  using Snapshots = std::vector<std::shared_ptr<APMESnapshot>>;
  using Errors = std::map<std::string, foundation::Error>;

  virtual ~APMETaskManagerDelegate() = default;
  // Asked at each schedule: whether the coming firing fetches (true) or
  // postpones the fetch by four hours.
  virtual bool taskManagerShouldFetchExperiments(APMETaskManager& taskManager) = 0;
  // After the start-up upkeep: the stored snapshots (nullopt for a table
  // that could not be read).
  virtual void taskManagerDidStartWithActivatedSnapshots(APMETaskManager& taskManager,
                                                         const std::optional<Snapshots>& activated,
                                                         const std::optional<Snapshots>& pending,
                                                         const std::optional<Snapshots>& launched) = 0;
  // After each successful fetch: the snapshots delivered and the errors per
  // SDK the service reported.
  virtual void taskManagerDidFinishFetchingExperimentSnapshots(APMETaskManager& taskManager,
                                                               const Snapshots& snapshots, const Errors& errors) = 0;
  // After upsertPendingSnapshots stored them.
  virtual void taskManagerDidUpsertPendingSnapshots(APMETaskManager& taskManager, const Snapshots& snapshots) = 0;
};

class APMETaskManager : public std::enable_shared_from_this<APMETaskManager> {
 public:
  using Snapshots = APMETaskManagerDelegate::Snapshots;
  using Errors = APMETaskManagerDelegate::Errors;

  // The task manager of the process: its queue, alarm, network client
  // (watching the experiment address), the suite, the database path under
  // Application Support, and now as its initialization time.
  static std::shared_ptr<APMETaskManager> init();
  // The designated initialiser: a test hands in its own parts. A null
  // network makes every fetch fail as if no answer came.
  static std::shared_ptr<APMETaskManager> initWithQueue(std::shared_ptr<dispatch::Queue> queue,
                                                        std::shared_ptr<APMAlarm> alarm,
                                                        std::shared_ptr<RULNetwork> network,
                                                        std::shared_ptr<APMUserDefaults> persistedStorage,
                                                        std::string databasePath, double initTimestamp);
  ~APMETaskManager();
  APMETaskManager(const APMETaskManager&) = delete;
  APMETaskManager& operator=(const APMETaskManager&) = delete;

  // The address of the experiment exchange: the "Measurement" address with
  // "/sdk-exp" appended; "" when none is configured.
  static std::string experimentEndpointAddress();

  // Opens the database, runs the upkeep and schedules the first fetch, on
  // the worker queue. Call once, right after creation. When the database
  // cannot be opened nothing further happens in this process.
  void startTaskManager();
  // The task manager's step of the application's orderly end (registered
  // by init(); at most `seconds`): no fetch is planned, sent or answered
  // any more, and the work queued so far has run.
  void finishForTermination(double seconds);
  // Work for the manager, each later on the worker queue: persist the
  // activation of a pending snapshot (in one transaction), delete the SDK's
  // activated row, store snapshots as pending (then tell the delegate), and
  // reset (database emptied, fetch times forgotten, a fetch scheduled).
  void activatePendingSnapshot(const std::shared_ptr<APMESnapshot>& snapshot, double timestamp);
  void resetToDefaultsForSDKName(const std::string& SDKName);
  void upsertPendingSnapshots(const Snapshots& snapshots);
  void reset();

  std::shared_ptr<APMETaskManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate);
  bool hasMadeInitialFetch() const;
  void setHasMadeInitialFetch(bool made);
  double initializationTimestamp() const;
  void setInitializationTimestamp(double timestamp);

  // Runs block on the worker queue (later / now, waiting).
  // REQUIRES (sync): not called from the worker queue.
  void dispatchAsyncOnWorkerQueue(std::function<void()> block);
  void dispatchSyncOnWorkerQueue(const std::function<void()>& block);

  // --- steps, each on the worker queue --------------------------------------
  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();
  // When the next fetch is due (seconds since 1970), from the stored success
  // and failure times; 0 to give up. The first call in the task manager's
  // life answers no earlier than 10 s from now and marks the initial fetch
  // made.
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccessfulTimestamp, double lastFailedTimestamp);
  void scheduleFetchingExperimentsOnWorkerQueue();
  void fetchExperiments();
  void postponeFetchExperiments();
  // response: none without an answer; data: the inflated body, if any.
  void handleFetchingExperimentsResponse(const std::shared_ptr<const net::HttpUrlResponse>& response,
                                         const std::optional<std::vector<uint8_t>>& data,
                                         const std::optional<foundation::Error>& error);
  static std::optional<Snapshots> experimentSnapshotsFromExperimentResponse(
      const measurement::APMPBExperimentResponse* response);
  static std::optional<Errors> errorsFromExperimentResponse(const measurement::APMPBExperimentResponse* response);
  // The snapshots of an encoded response; nullopt for empty data (820025)
  // or bytes that do not decode.
  static std::optional<Snapshots> experimentSnapshotsFromData(const std::vector<uint8_t>& data);

  // The parts, for tests.
  const std::shared_ptr<dispatch::Queue>& workerQueue() const { return queue_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<APMUserDefaults>& persistedStorage() const { return storage_; }
  // The database once started (worker queue only); nullptr before or when
  // it could not be opened.
  APMEDatabase* database() const { return database_.get(); }
  const std::string& databasePath() const { return databasePath_; }

 private:
  APMETaskManager() = default;

  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<RULNetwork> network_;
  std::shared_ptr<APMUserDefaults> storage_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::unique_ptr<APMEDatabase> database_;
  std::string databasePath_;
  std::atomic<bool> stopped_{false};
  mutable base::Mutex mutex_;  // guards the three fields below
  bool hasMadeInitialFetch_ GUARDED_BY(mutex_) = false;
  std::weak_ptr<APMETaskManagerDelegate> delegate_ GUARDED_BY(mutex_);
  double initializationTimestamp_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tessera
