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

void APMMeasurement::finishForTermination(double seconds) {
  const base::Clock::TimePoint deadline = base::Clock::deadlineAfter(seconds);
  const auto left = [deadline] { return dispatch::secondsUntil(deadline); };
  // The resign-active's engagement and background events, and the upload
  // it asked for, pass the entry and the worker queue first.
  APMAnalytics::drainForTermination(left());
  // From here on no upload, plan or configuration fetch starts. A request
  // already out gets a short while; one that does not answer in it is cut
  // when the process's transfers end, and its bundles, deleted only on a
  // success, wait for the next launch.
  terminating_.store(true);
  dispatch::RunLoop::runUntil([this] { return !isNetworkRequestPending(); },
                              std::min(kTerminationUploadWaitSeconds, left()));
  // What the request's completion handed the worker queue.
  dispatch::waitForEarlierBlocks(*scheduler_->workerQueue(), left());
  // The persisted values changed within the last second wait for a
  // write-back that no queue runs once the process is ending.
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
}

}  // namespace tessera
