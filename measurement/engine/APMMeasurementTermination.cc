// The engine's part of the application's orderly end: what the resign-active
// queued is committed, and nothing new goes out once the process is ending.
#include <algorithm>
#include <memory>

#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/ui/Application.h"

namespace tessera {

void APMMeasurement::addTerminationStep() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  ui::Application::sharedApplication()->addTerminationStep("the measurement engine", [weak](double seconds) {
    if (auto engine = weak.lock()) engine->finishForTermination(seconds);
  });
}

void APMMeasurement::stopStartingRequests() {
  base::MutexLock lock(requestMutex_);
  terminating_.store(true);
}

bool APMMeasurement::beginNetworkRequest() {
  base::MutexLock lock(requestMutex_);
  // An upload or fetch that passed its first look at terminating_ before
  // the quit stopped new work may have gone on since: sent now, its answer
  // would come after the quit had stopped waiting, and the next launch
  // would send the same bundles again.
  if (terminating_.load()) return false;
  isNetworkRequestPending_.store(true);
  return true;
}

void APMMeasurement::finishForTermination(double seconds) {
  const base::Clock::TimePoint deadline = base::Clock::deadlineAfter(seconds);
  const auto left = [deadline] { return dispatch::secondsUntil(deadline); };
  // The resign-active's engagement and background events, and the upload
  // it asked for, pass the entry and the worker queue first.
  APMAnalytics::drainForTermination(left());
  // From here on no upload, plan or configuration fetch starts and no
  // request is sent, so the pending mark covers every request whose answer
  // must be stored before the end. A request already out gets a short
  // while; one that does not answer in it is cut when the process's
  // transfers end, and its bundles, deleted only on a success, wait for the
  // next launch.
  stopStartingRequests();
  dispatch::RunLoop::runUntil([this] { return !isNetworkRequestPending(); },
                              std::min(kTerminationUploadWaitSeconds, left()));
  // What the request's completion handed the worker queue.
  dispatch::waitForEarlierBlocks(*scheduler_->workerQueue(), left());
  // The persisted values changed within the last second wait for a
  // write-back that no queue runs once the process is ending.
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
}

}  // namespace tessera
