// APMScheduler: the measurement engine's serial worker queue. Blocks run on
// it asynchronously or synchronously, each under a block ID (a class name, a
// colon and a number, such as "APMMeasurement:517") that appears only in log
// lines, and each inside a guard that catches and logs what it throws, so
// the queue goes on with the next block.
//
// Thread-safety: every method may be called from any thread, except that
// dispatchSyncOnWorkerQueueBlockID must not be called from the worker queue
// itself. Not copyable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessera {

namespace dispatch {
class Queue;
}

class APMScheduler {
 public:
  // A serial queue with the label, targeted at the background global queue.
  explicit APMScheduler(std::string workerQueueLabel);
  APMScheduler(const APMScheduler&) = delete;
  APMScheduler& operator=(const APMScheduler&) = delete;

  // Runs block on the worker queue later. An empty block logs 30005 and is
  // not dispatched; a block that throws logs 30000.
  void scheduleOnWorkerQueueBlockID(const std::string& blockID, std::function<void()> block);
  // Runs block on the worker queue and waits for it. An empty block logs
  // 30002; a block that throws logs 30003 and then 30004.
  // REQUIRES: not called from the worker queue.
  void dispatchSyncOnWorkerQueueBlockID(const std::string& blockID, const std::function<void()>& block);
  const std::shared_ptr<dispatch::Queue>& workerQueue() const { return workerQueue_; }

  // False (with log line 30001) on the main thread, true elsewhere. Callers
  // only log through it; they go on either way.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view name);

 private:
  std::shared_ptr<dispatch::Queue> workerQueue_;
};

}  // namespace tessera
