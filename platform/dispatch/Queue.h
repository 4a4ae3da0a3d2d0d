// Queue: a FIFO of blocks run on the shared worker pool, either one at a time
// (serial) or side by side (concurrent), plus the main queue, which only the
// main thread's RunLoop drains, and the process-wide global queues.
//
// Thread safety: every method may be called from any thread at any time.
// Queues are always held in std::shared_ptr; a queue with blocks pending stays
// alive until they have run.
//
// Every block runs with its queue recorded as the thread's current queue, so
// code can ask "am I on this queue" with isCurrent(), current() or
// currentSpecific(). The label of the queue a thread is running is also kept
// where a signal handler can read it (see ThreadInfo.h).
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch {

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // Creates a queue that runs one block at a time, in the order submitted.
  static std::shared_ptr<Queue> createSerial(std::string label);
  // Creates a queue whose blocks may run in parallel; barrier blocks run alone.
  static std::shared_ptr<Queue> createConcurrent(std::string label);
  // The serial queue drained only by RunLoop on the main thread.
  static std::shared_ptr<Queue> main();
  // The shared concurrent queue of the given priority (one per priority).
  static std::shared_ptr<Queue> global(Priority priority = Priority::Default);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const;
  bool isSerial() const;

  // Submits the block and returns at once.
  void async(Block block);
  // Runs the block on this queue and returns once it has run. The block runs
  // in the calling thread (except on the main queue, whose blocks always run on
  // the main thread), with this queue as the current queue.
  // REQUIRES: the calling thread does not already hold this queue (a block of
  // a serial queue, or a barrier, calling sync onto its own queue); that would
  // wait on itself forever, so it aborts the process with a message instead.
  // Code that may already be on the queue checks isCurrent() and runs inline.
  // From the main thread outside any main-queue block, main()->sync runs the
  // block inline.
  void sync(const Block& block);
  // Submits the block after the delay (seconds; negative or 0 means now).
  void after(double seconds, Block block);
  // On a concurrent queue, the block waits for every earlier block to finish,
  // runs alone, and later blocks wait for it. On a serial queue: like async.
  void barrierAsync(Block block);
  // barrierAsync, then waits for the block. Same REQUIRES as sync.
  void barrierSync(const Block& block);

  // While suspended (suspend() called more often than resume()), the queue
  // starts no further blocks; blocks already running continue. A resume()
  // without a matching suspend() has no effect.
  void suspend();
  void resume();

  // Routes this queue's blocks through a global queue, taking its priority.
  // REQUIRES: target is one of the global() queues (otherwise throws
  // std::invalid_argument); call before submitting work.
  void setTargetQueue(const std::shared_ptr<Queue>& target);

  // Queue-specific values. A null value removes the key.
  void setSpecific(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> specific(const void* key) const;
  // The value for key on the queue the calling thread is running; when that
  // queue lacks it, the queues the thread holds further out (a block that
  // called sync onto another queue) are asked in turn. Null outside any queue.
  static std::shared_ptr<void> currentSpecific(const void* key);

  // True when the calling thread is running a block of this queue, directly
  // or from inside a sync onto another queue made by such a block.
  bool isCurrent() const;
  // The queue whose block the calling thread runs now (inside a sync, the
  // target queue), or null.
  static std::shared_ptr<Queue> current();

  // The layer's own view of the queue; not for use outside platform/dispatch.
  class Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Queue(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessera::dispatch
