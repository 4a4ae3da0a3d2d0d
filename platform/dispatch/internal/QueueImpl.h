// The state behind a Queue and the hooks between queues and the main run
// loop. Internal to platform/dispatch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/dispatch/Queue.h"

namespace tessera::dispatch {

class Queue::Impl {
 public:
  enum class Kind { Serial, Concurrent, Main };

  Impl(Kind kind, std::string label, Priority priority, bool global);

  // One submitted block. A sync item carries no block: the waiting caller runs
  // its own block once the queue lets it start.
  struct SyncWaiter {
    std::condition_variable go;
    bool started = false;
  };
  struct Item {
    Block block;
    bool barrier = false;
    SyncWaiter* waiter = nullptr;
  };

  void submit(Item item);
  void sync(const Block& block, bool barrier);
  void suspend();
  void resume();
  // On the main thread only: runs the next main-queue block if one may start.
  bool runOneMainBlock();

  Queue* self = nullptr;
  const Kind kind;
  const std::string label;
  const bool global;
  std::atomic<Priority> priority;

  mutable std::mutex specificMutex;
  std::unordered_map<const void*, std::shared_ptr<void>> specifics;

 private:
  bool exclusive(const Item& item) const { return kind != Kind::Concurrent || item.barrier; }
  void pumpLocked();
  void launchLocked(Item& item);
  void runItem(Item& item);
  void finish(bool wasBarrier);
  void syncOnMain(const Block& block);

  std::mutex mutex_;
  std::deque<Item> items_;
  int running_ = 0;
  bool barrierRunning_ = false;
  int suspendCount_ = 0;
};

namespace internal {
// A block of some queue finished: a waiting runUntil re-checks its condition.
void noteBlockFinished();
// The main queue may have a block ready to start.
void noteMainQueueWork();
}  // namespace internal

}  // namespace tessera::dispatch
