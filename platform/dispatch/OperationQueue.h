// Operations and operation queues: units of work with state, dependencies,
// priorities and cancellation, run by a queue that limits how many execute at
// once.
//
// Operation state: ready (every dependency finished, or cancelled), executing,
// finished; cancelled is a flag beside them. Each change is reported to the
// operation's observers, under the keys "isReady", "isExecuting",
// "isFinished" and "isCancelled", on the thread that made the change.
//
// Operations are always held in std::shared_ptr: dependencies and queues keep
// track of them through it.
//
// Thread safety: every public method of Operation and OperationQueue may be
// called from any thread. An operation runs on its queue's underlying dispatch
// queue (by default the global queue of default priority).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Types.h"

namespace tessera::dispatch {

class Queue;
class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  enum class QueuePriority { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };
  // Called with the operation and the key of the state that changed.
  using StateObserver = std::function<void(Operation& operation, const std::string& key)>;

  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  bool isReady() const;
  bool isExecuting() const;
  bool isFinished() const;
  bool isCancelled() const;
  // An asynchronous operation is still executing when main() returns and ends
  // itself later with setFinished(true).
  virtual bool isAsynchronous() const { return false; }

  // Runs the operation on the calling thread: a cancelled operation finishes
  // at once without running main(); otherwise it becomes executing, runs
  // main(), and (unless asynchronous) finishes. Does nothing for an operation
  // already started. REQUIRES: isReady() (throws std::logic_error otherwise).
  virtual void start();
  // The work; subclasses override it. Long work checks isCancelled().
  virtual void main() {}
  // Marks the operation cancelled. One waiting on dependencies becomes ready,
  // so its queue can start it and it finishes without running.
  virtual void cancel();

  // REQUIRES: called before the operation starts; no cycles.
  void addDependency(std::shared_ptr<Operation> operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  // Runs once, on the thread that finishes the operation, after the
  // "isFinished" observers.
  void setCompletionBlock(Block block);
  Block completionBlock() const;

  // Among ready operations of a queue, higher priority starts first.
  void setQueuePriority(QueuePriority priority);
  QueuePriority queuePriority() const;

  void setName(std::string name);
  std::string name() const;

  // Returns a token for removeObserver. Observers are called without any lock
  // of the operation held, so they may query it.
  uint64_t addObserver(StateObserver observer);
  void removeObserver(uint64_t token);

  // Blocks the calling thread until the operation has finished (and its
  // completion block has run).
  void waitUntilFinished();

 protected:
  Operation();
  // For asynchronous operations, which drive their own state. Setting finished
  // also ends executing; a finished operation stays finished (false is
  // ignored). Redundant changes are ignored.
  void setExecuting(bool executing);
  void setFinished(bool finished);

 private:
  friend class OperationQueue;
  struct State;
  void dependencyFinished();
  void notify(const std::string& key);
  std::unique_ptr<State> state_;
};

// An operation that runs one or more blocks, in the order added.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> create(Block block);
  BlockOperation();
  explicit BlockOperation(Block block);
  ~BlockOperation() override;

  // REQUIRES: called before the operation starts.
  void addExecutionBlock(Block block);
  void main() override;

 private:
  struct Blocks;
  std::unique_ptr<Blocks> blocks_;
};

class OperationQueue {
 public:
  // No limit of its own: as many operations as are ready run at once.
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;

  static std::shared_ptr<OperationQueue> create(std::string name);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const;

  // At most n operations execute at once (an asynchronous operation counts
  // until it finishes). n < 0: no limit. n == 0: none start.
  void setMaxConcurrentOperationCount(int n);
  int maxConcurrentOperationCount() const;

  // REQUIRES: the operation is in no queue and not started (throws
  // std::invalid_argument otherwise).
  void addOperation(std::shared_ptr<Operation> operation);
  void addOperationWithBlock(Block block);

  // A suspended queue starts no operation; running ones continue.
  void setSuspended(bool suspended);
  bool isSuspended() const;
  // Operations added and not yet finished.
  size_t operationCount() const;

  void cancelAllOperations();
  // Blocks the calling thread until the queue holds no operation.
  void waitUntilAllOperationsAreFinished();

  // The dispatch queue operations run on; null restores the default.
  void setUnderlyingQueue(std::shared_ptr<Queue> queue);
  std::shared_ptr<Queue> underlyingQueue() const;

  struct State;

 private:
  OperationQueue();
  std::shared_ptr<State> state_;
};

}  // namespace tessera::dispatch
