/*
 * Decides when each target's uploader is asked to upload: on a repeating timer, on a forced
 * request, or when the network returns. All of these end in uploadTargets, which works on one
 * serial coordination queue. Offline targets are parked in a map and sent through uploadTargets
 * again once a connection is allowed. The timer and that map have no lock, so they must be touched
 * on the queue only. Queued blocks and handlers hold the coordinator weakly, and the registrar is
 * held weakly too, so each is checked before use.
 */
#include "transport/RDTCORUploadCoordinator.h"

#include <set>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORRegistrar.h"
#include "transport/RDTCORUploader.h"

namespace tessera {

std::shared_ptr<RDTCORUploadCoordinator> RDTCORUploadCoordinator::sharedInstance() {
  static std::shared_ptr<RDTCORUploadCoordinator> shared = [] {
    return std::make_shared<RDTCORUploadCoordinator>(RDTCORRegistrar::sharedInstance());
  }();
  return shared;
}

RDTCORUploadCoordinator::RDTCORUploadCoordinator(std::shared_ptr<RDTCORRegistrar> registrar)
    : coordinationQueue_(dispatch::Queue::createSerial("zoz.revavi.RDTCORUploadCoordinator")),
      registrar_(std::move(registrar)) {}

RDTCORUploadCoordinator::~RDTCORUploadCoordinator() {
  if (timer_) timer_->cancel();
}

void RDTCORUploadCoordinator::startTimer() {
  std::weak_ptr<RDTCORUploadCoordinator> weakSelf = weak_from_this();
  coordinationQueue_->async([weakSelf] {
    auto self = weakSelf.lock();
    // Testing for a timer on the queue lets startTimer be called repeatedly, at load and on every
    // return to the foreground, without a second timer being made.
    if (!self || self->timer_) return;
    self->timer_ = dispatch::TimerSource::create(self->coordinationQueue_);
    // The first tick is due at once. The interval and leeway fields are in nanoseconds and the
    // timer takes seconds, so a field of 5000000000 becomes 5.0.
    self->timer_->setTimer(0, static_cast<double>(self->timerInterval_) / 1e9,
                           static_cast<double>(self->timerLeeway_) / 1e9);
    self->timer_->setEventHandler([weakSelf] {
      if (auto strong = weakSelf.lock()) strong->tick();
    });
    RDTCORLogDebug("Upload timer started");
    self->timer_->resume();
  });
}

// Must run on the coordination queue, as both life-cycle callers arrange. Clearing the pointer
// matters as much as cancelling: startTimer does nothing while a timer is still set.
void RDTCORUploadCoordinator::stopTimer() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

bool RDTCORUploadCoordinator::hasTimer() const {
  bool exists = false;
  // The wait gives a settled answer after any start or stop queued earlier. It would deadlock if
  // called from the coordination queue itself.
  coordinationQueue_->sync([&] { exists = timer_ != nullptr; });
  return exists;
}

void RDTCORUploadCoordinator::tick() {
  // In the background a tick does nothing, but the timer goes on until it is stopped.
  if (RDTCORApplication::sharedApplication()->isRunningInBackground()) return;
  int64_t conditions = uploadConditions();
  RDTCORLogDebug("Upload timer fired");
  std::vector<RDTCORTarget> targets;
  std::shared_ptr<RDTCORRegistrar> registrar = registrar_.lock();
  if (!registrar) return;
  for (const auto& [target, uploader] : registrar->targetToUploader()) targets.push_back(target);
  uploadTargets(targets, conditions);
}

int64_t RDTCORUploadCoordinator::uploadConditions() const {
  uint32_t flags = RDTCORReachability::currentFlags();
  // No network is reported alone, without a mobile or Wi-Fi bit; callers may still add the
  // high-priority bit to it.
  if (!RDTCORFlagsAllowConnection(flags)) return RDTCORUploadConditionNoNetwork;
  return RDTCORFlagsOnCellular(flags) ? RDTCORUploadConditionMobileData : RDTCORUploadConditionWifiData;
}

void RDTCORUploadCoordinator::uploadTargets(const std::vector<RDTCORTarget>& targets, int64_t conditions) {
  std::weak_ptr<RDTCORUploadCoordinator> weakSelf = weak_from_this();
  coordinationQueue_->async([weakSelf, targets, conditions] {
    auto self = weakSelf.lock();
    if (!self) return;
    // Tested as a bit, not for equality, because a forced upload made offline carries both the
    // no-network and the high-priority bits.
    if (conditions & RDTCORUploadConditionNoNetwork) {
      self->awaitNetwork(targets, conditions);
      return;
    }
    std::shared_ptr<RDTCORRegistrar> registrar = self->registrar_.lock();
    if (!registrar) return;
    // The uploaders are looked up again when the block runs, and a target without one is skipped.
    auto uploaders = registrar->targetToUploader();
    for (RDTCORTarget target : targets) {
      auto found = uploaders.find(target);
      if (found == uploaders.end()) continue;
      found->second->uploadTarget(target, conditions);
    }
  });
}

void RDTCORUploadCoordinator::awaitNetwork(const std::vector<RDTCORTarget>& targets, int64_t conditions) {
  // Only the high-priority bit is kept, as the network bits will be out of date by the time of the
  // retry. Since bits are only added, a forced upload followed by an ordinary tick while offline
  // stays high priority. An ordinary target is stored with 0, and being in the map is what makes
  // it wait.
  for (RDTCORTarget target : targets) awaitingNetwork_[target] |= conditions & RDTCORUploadConditionHighPriority;
  // The exchange returns the old value, so the first call goes on to add the handler and later
  // ones stop here, having only added their targets.
  if (std::exchange(followingNetwork_, true)) return;
  // The handler also runs at once: a network that came between the reading
  // that dropped these uploads and now is not missed.
  std::weak_ptr<RDTCORUploadCoordinator> weakSelf = weak_from_this();
  RDTCORReachability::sharedInstance()->addChangeHandler([weakSelf](uint32_t flags) {
    auto self = weakSelf.lock();
    if (!self) return false;
    if (RDTCORFlagsAllowConnection(flags)) {
      // The handler goes through the queue because the map of waiting targets belongs to it.
      self->coordinationQueue_->async([weakSelf] {
        if (auto strong = weakSelf.lock()) strong->uploadTargetsAwaitingNetwork();
      });
    }
    return true;
  });
}

void RDTCORUploadCoordinator::uploadTargetsAwaitingNetwork() {
  if (awaitingNetwork_.empty()) return;
  std::map<RDTCORTarget, int64_t> waiting;
  // Emptying the map first matters: the uploads queued below may put targets back into it, and
  // those entries must survive for the next change.
  waiting.swap(awaitingNetwork_);
  const int64_t conditions = uploadConditions();
  RDTCORLogDebug("Uploading the %zu targets that waited for the network", waiting.size());
  // Without a network after all (the flags changed again), they wait on.
  for (const auto& [target, priority] : waiting) uploadTargets({target}, conditions | priority);
}

void RDTCORUploadCoordinator::forceUploadForTarget(RDTCORTarget target) {
  std::weak_ptr<RDTCORUploadCoordinator> weakSelf = weak_from_this();
  coordinationQueue_->async([weakSelf, target] {
    auto self = weakSelf.lock();
    if (!self) return;
    RDTCORLogDebug("Forcing an upload of target %ld", static_cast<long>(target));
    self->uploadTargets({target}, self->uploadConditions() | RDTCORUploadConditionHighPriority);
  });
}

void RDTCORUploadCoordinator::signalToStoragesToCheckExpirations() {
  std::shared_ptr<RDTCORRegistrar> registrar = registrar_.lock();
  if (!registrar) return;
  // One storage may be registered for several targets. Keyed by pointer, a store that serves
  // targets 999 to 1003 is swept once, not five times.
  std::set<RDTCORStorageProtocol*> seen;
  for (const auto& [target, storage] : registrar->targetToStorage()) {
    if (seen.insert(storage.get()).second) storage->checkForExpirations();
  }
}

std::shared_ptr<RDTCORStorageProtocol> RDTCORUploadCoordinator::storageForTarget(RDTCORTarget target) const {
  std::shared_ptr<RDTCORRegistrar> registrar = registrar_.lock();
  if (!registrar) return nullptr;
  auto mapping = registrar->targetToStorage();
  auto found = mapping.find(target);
  return found == mapping.end() ? nullptr : found->second;
}

void RDTCORUploadCoordinator::appWillForeground(RDTCORApplication&) {
  startTimer();
  signalToStoragesToCheckExpirations();
}

void RDTCORUploadCoordinator::appWillBackground(RDTCORApplication&) {
  std::weak_ptr<RDTCORUploadCoordinator> weakSelf = weak_from_this();
  coordinationQueue_->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->stopTimer();
  });
}

void RDTCORUploadCoordinator::appWillTerminate(RDTCORApplication&) {
  // Waits until the timer is gone before returning, which is why the block can use this directly
  // where the queued ones need a weak pointer.
  coordinationQueue_->sync([this] { stopTimer(); });
}

}  // namespace tessera
