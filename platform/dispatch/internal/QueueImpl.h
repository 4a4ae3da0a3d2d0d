// The state behind a Queue and the hooks between queues and the main run
// loop. Internal to platform/dispatch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"

namespace tessera::dispatch {

class Queue::Impl {
 public:
  enum class Kind { Serial, Concurrent, Main };

  Impl(Kind kind, std::string label, Priority priority, bool global);

  // One submitted block. A sync item carries no block: the waiting caller runs
  // its own block once the queue lets it start.
  // Its fields are read and written under the queue's mutex.
  struct SyncWaiter {
    std::condition_variable go;
    bool started = false;
  };
  struct Item {
    Block block;
    bool barrier = false;
    SyncWaiter* waiter = nullptr;
    // On the main queue: a thread waits for the block (a sync from off the
    // main thread).
    bool awaited = false;
  };

  void submit(Item item);
  void sync(const Block& block, bool barrier);
  void suspend();
  void resume();
  // On the main thread only: runs the next main-queue block if one may start.
  bool runOneMainBlock();
  // The same for the oldest block another thread waits for, ahead of the
  // others: once the process ends, the main queue serves only those.
  bool runOneAwaitedMainBlock();

  Queue* self = nullptr;
  const Kind kind;
  const std::string label;
  const bool global;
  std::atomic<Priority> priority;

  mutable base::Mutex specificMutex;
  std::unordered_map<const void*, std::shared_ptr<void>> specifics GUARDED_BY(specificMutex);

 private:
  bool exclusive(const Item& item) const { return kind != Kind::Concurrent || item.barrier; }
  void pumpLocked() REQUIRES(mutex_);
  // Starts the item; false when the worker pool has stopped and keeps it
  // unrun, so that it does not count as running.
  bool launchLocked(Item& item) REQUIRES(mutex_);
  // A block launched before the pool stopped will never run after all.
  void abandonLaunched(bool wasBarrier);
  void runItem(Item& item);
  void finish(bool wasBarrier);
  void syncOnMain(const Block& block);

  base::Mutex mutex_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  int running_ GUARDED_BY(mutex_) = 0;
  bool barrierRunning_ GUARDED_BY(mutex_) = false;
  int suspendCount_ GUARDED_BY(mutex_) = 0;
};

namespace internal {
// A block of some queue finished: a waiting runUntil re-checks its condition.
void noteBlockFinished();
// The main queue may have a block ready to start.
void noteMainQueueWork();
// What holds the main thread now: a main-queue block running (and for how
// long), a wait to enter another queue; "" when neither. Any thread.
std::string describeMainThread();
// On the main thread, at the end of the process: runs the main-queue blocks
// other threads wait for (and no other) until done() is true or the real
// time `deadline` passed; returns done(). Elsewhere it only waits.
bool runAwaitedMainBlocksUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
}  // namespace internal

}  // namespace tessera::dispatch
