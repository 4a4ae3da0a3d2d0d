/*
 * Wraps a serial queue so that an exception from a block ends in a log line instead of unwinding
 * into the queue. Both ways of running a block reject an empty one first, then run it inside a
 * catch-all that reports through the process monitor with the block ID.
 */
#include "measurement/base/APMScheduler.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace tessera {

APMScheduler::APMScheduler(std::string workerQueueLabel)
    : workerQueue_(dispatch::Queue::createSerial(std::move(workerQueueLabel))) {
  workerQueue_->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
}

void APMScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, std::function<void()> block) {
  if (!block) {
    APMProcessMonitor()->log(1, 30005,
                             "Nil block dispatched asynchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  // The block runs after this call may have returned, so the ID is copied and the function moved
  // into the closure; references would dangle.
  workerQueue_->async([blockID, block = std::move(block)] {
    try {
      block();
    } catch (...) {
      APMProcessMonitor()->log(1, 30000, "Exception on worker queue. Block ID=" + blockID + ". Exception",
                               APMException::current());
    }
  });
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const std::function<void()>& block) {
  if (!block) {
    APMProcessMonitor()->log(1, 30002,
                             "Nil block dispatched synchronously on worker queue. Block ID=" + blockID + ".");
    return;
  }
  // Written on the worker queue and read here after sync() has returned, so it needs no lock. It
  // stays false when the block throws, because the assignment after block() is skipped.
  bool finished = false;
  workerQueue_->sync([&] {
    try {
      block();
      finished = true;
    } catch (...) {
      APMProcessMonitor()->log(
          1, 30003, "Exception on worker queue when processing sync block. Block ID=" + blockID + ". Exception",
          APMException::current());
    }
  });
  if (!finished) APMProcessMonitor()->log(4, 30004, "Synchronous task failed. Block ID=" + blockID);
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view name) {
  if (!dispatch::RunLoop::isMainThread()) return true;
  std::string method = name.empty() ? std::string("<empty method name>") : std::string(name);
  APMProcessMonitor()->log(1, 30001, "Method " + method + " should execute on background thread");
  return false;
}

}  // namespace tessera
