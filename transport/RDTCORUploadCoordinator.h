// RDTCORUploadCoordinator: drives uploads in time. A timer (every 30 s, 5 s
// leeway, first tick at once) asks every registered uploader to upload under
// the current network conditions while the application is in the
// foreground; storing an immediate event forces an upload of its target; a
// return to the foreground restarts the timer and has the storages sweep
// expired items. Uploads asked for without a network wait for it: once the
// reachability flags allow a connection, each waiting target is asked again
// (forced ones still forced), so a launch that starts offline, or whose
// first reading of the network failed, does not hold what its store found
// until a later tick.
//
// Thread-safety: every method may be called from any thread. Ticks, upload
// requests and forced uploads are serialised on the coordination queue,
// which never waits for an upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "transport/RDTCOREvent.h"
#include "transport/RDTCORLifecycle.h"
#include "transport/RDTCORStorageProtocol.h"

namespace tessera::dispatch {
class Queue;
class TimerSource;
}  // namespace tessera::dispatch

namespace tessera {

class RDTCORRegistrar;

class RDTCORUploadCoordinator final : public RDTCORLifecycleProtocol,
                                      public std::enable_shared_from_this<RDTCORUploadCoordinator> {
 public:
  // The shared coordinator. Its timer is started by the transport's load
  // (RDTCORLoadTransport), once the storage and the uploader are registered:
  // a first tick before that would find no one to ask.
  static std::shared_ptr<RDTCORUploadCoordinator> sharedInstance();

  // A stopped coordinator over the registrar (which the caller keeps alive;
  // the shared one lives for the process). Without it, nothing is uploaded.
  explicit RDTCORUploadCoordinator(std::shared_ptr<RDTCORRegistrar> registrar);
  ~RDTCORUploadCoordinator() override;
  RDTCORUploadCoordinator(const RDTCORUploadCoordinator&) = delete;
  RDTCORUploadCoordinator& operator=(const RDTCORUploadCoordinator&) = delete;

  // Queued: creates and starts the timer unless one runs.
  void startTimer();
  // Cancels and drops the timer (nothing when there is none). Runs on the
  // calling thread; the lifecycle calls move it onto the queue.
  void stopTimer();
  // Queued: asks each target's uploader, in order, to upload (targets
  // without an uploader are skipped). When the conditions say "no network",
  // the targets wait for the network instead (see above).
  void uploadTargets(const std::vector<RDTCORTarget>& targets, int64_t conditions);
  // Queued: uploadTargets for the one target with the current conditions
  // and the high-priority bit.
  void forceUploadForTarget(RDTCORTarget target);
  // 1 without a connection, else 2 on a cellular link and 4 otherwise.
  int64_t uploadConditions() const;
  // Each distinct registered storage sweeps its expired items.
  void signalToStoragesToCheckExpirations();
  std::shared_ptr<RDTCORStorageProtocol> storageForTarget(RDTCORTarget target) const;

  bool respondsToAppWillTerminate() const override { return true; }
  bool respondsToAppWillBackground() const override { return true; }
  bool respondsToAppWillForeground() const override { return true; }
  // Restarts the timer, then has the storages sweep.
  void appWillForeground(RDTCORApplication& application) override;
  // Stops the timer (queued).
  void appWillBackground(RDTCORApplication& application) override;
  // Stops the timer (waits for the queue).
  void appWillTerminate(RDTCORApplication& application) override;

  const std::shared_ptr<dispatch::Queue>& coordinationQueue() const { return coordinationQueue_; }
  // True while a timer exists (waits for the queue).
  bool hasTimer() const;
  // Nanoseconds. A change applies from the next start of the timer.
  uint64_t timerInterval() const { return timerInterval_; }
  void setTimerInterval(uint64_t nanoseconds) { timerInterval_ = nanoseconds; }
  uint64_t timerLeeway() const { return timerLeeway_; }
  void setTimerLeeway(uint64_t nanoseconds) { timerLeeway_ = nanoseconds; }
  std::shared_ptr<RDTCORRegistrar> registrar() const { return registrar_.lock(); }
  void setRegistrar(std::shared_ptr<RDTCORRegistrar> registrar) { registrar_ = std::move(registrar); }

 private:
  void tick();
  // On the coordination queue: the targets of an upload dropped for want of
  // a network wait for it; and the waiting ones are asked again.
  void awaitNetwork(const std::vector<RDTCORTarget>& targets, int64_t conditions);
  void uploadTargetsAwaitingNetwork();
  std::shared_ptr<dispatch::Queue> coordinationQueue_;
  std::shared_ptr<dispatch::TimerSource> timer_;  // on coordinationQueue_
  uint64_t timerInterval_ = 30000000000ULL;
  uint64_t timerLeeway_ = 5000000000ULL;
  // Weak: the registrar holds the storages, which hold this coordinator.
  std::weak_ptr<RDTCORRegistrar> registrar_;
  // On coordinationQueue_: the targets waiting for the network, each with
  // the high-priority bit of its forced uploads; and whether this
  // coordinator follows the reachability flags yet.
  std::map<RDTCORTarget, int64_t> awaitingNetwork_;
  bool followingNetwork_ = false;
};

}  // namespace tessera
