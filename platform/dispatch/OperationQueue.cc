/*
 * Runs operations once their dependencies have finished, within each queue's limit. addOperation()
 * ties an operation to the queue's state and calls schedule(), which picks ready operations by
 * priority and submits them to a dispatch queue, where start() calls main(). setFinished() then
 * runs the completion block, lets dependents look at their readiness again, gives the slot back
 * through operationFinished() and wakes waiters. A queue's mutex may be held while an operation's
 * is taken, never the other way round; observers, completion blocks and submits run with neither
 * held.
 */
#include "platform/dispatch/OperationQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace tessera::dispatch {

namespace {
const std::string kIsReady = "isReady";
const std::string kIsExecuting = "isExecuting";
const std::string kIsFinished = "isFinished";
const std::string kIsCancelled = "isCancelled";
}  // namespace

// Shared so that operations and submitted blocks can point to it weakly: they reach the queue's
// state while it lives and do not keep it alive.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  mutable base::Mutex mutex;
  std::condition_variable drained;
  std::string name;  // set once by create(), before anyone else sees the queue
  int maxConcurrent GUARDED_BY(mutex) = kDefaultMaxConcurrentOperationCount;
  bool suspended GUARDED_BY(mutex) = false;
  // Added and not yet finished, in order added.
  std::vector<std::shared_ptr<Operation>> operations GUARDED_BY(mutex);
  // Slots in use: operations picked by schedule() and neither finished nor given back. One still
  // waiting in the dispatch queue counts too, so this can exceed the number whose isExecuting() is
  // true.
  int executing GUARDED_BY(mutex) = 0;
  std::shared_ptr<Queue> underlying GUARDED_BY(mutex);

  void schedule() EXCLUDES(mutex);
  void returnUnready(Operation& operation) EXCLUDES(mutex);
  void operationFinished(Operation& operation) EXCLUDES(mutex);
};

struct Operation::State {
  mutable base::Mutex mutex;
  std::condition_variable completed;
  // The four flags are atomic so that they can be read without the mutex. readyLocked() depends on
  // this: it asks each dependency isFinished() while holding its own mutex, and so never needs two
  // operations' mutexes together.
  std::atomic<bool> started{false};
  std::atomic<bool> executing{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
  bool done GUARDED_BY(mutex) = false;  // finished and completion block run
  // The readiness last told to observers. It starts true because an operation without dependencies
  // is ready.
  bool readyReported GUARDED_BY(mutex) = true;
  std::vector<std::shared_ptr<Operation>> dependencies GUARDED_BY(mutex);
  // Weak, because dependencies are held strongly in the other direction and two strong links would
  // form a cycle that is never freed.
  std::vector<std::weak_ptr<Operation>> dependents GUARDED_BY(mutex);
  std::map<uint64_t, StateObserver> observers GUARDED_BY(mutex);
  uint64_t nextToken GUARDED_BY(mutex) = 1;
  Block completion GUARDED_BY(mutex);
  QueuePriority priority GUARDED_BY(mutex) = QueuePriority::Normal;
  std::string name GUARDED_BY(mutex);
  // Set once the operation joins a queue.
  std::weak_ptr<OperationQueue::State> queue GUARDED_BY(mutex);
  bool inQueue GUARDED_BY(mutex) = false;
  // Read and written under the mutex of the queue that holds the operation
  // (which the analysis cannot name from here).
  bool dispatchedByQueue = false;

  bool readyLocked() const REQUIRES(mutex) {
    // A cancelled operation no longer waits for its dependencies; it goes through start(), which
    // finishes it without calling main().
    if (cancelled.load()) return true;
    return std::all_of(dependencies.begin(), dependencies.end(),
                       [](const auto& dependency) { return dependency->isFinished(); });
  }
};

// ---------------------------------------------------------------------------
// Operation

Operation::Operation() : state_(std::make_unique<State>()) {}

Operation::~Operation() = default;

bool Operation::isReady() const {
  base::MutexLock lock(state_->mutex);
  return state_->readyLocked();
}

bool Operation::isExecuting() const { return state_->executing.load(); }
bool Operation::isFinished() const { return state_->finished.load(); }
bool Operation::isCancelled() const { return state_->cancelled.load(); }

void Operation::notify(const std::string& key) {
  // Observers are called from a copy, with the mutex free, so they may call back into the
  // operation. One removed after the copy was made can still get this call.
  std::vector<StateObserver> observers;
  {
    base::MutexLock lock(state_->mutex);
    observers.reserve(state_->observers.size());
    for (auto& [token, observer] : state_->observers) observers.push_back(observer);
  }
  for (auto& observer : observers) observer(*this, key);
}

// Re-evaluates readiness after a dependency or cancellation changed, and
// tells observers and the queue when it flipped.
void Operation::dependencyFinished() {
  bool becameReady = false;
  bool changed = false;
  std::shared_ptr<OperationQueue::State> queue;
  {
    base::MutexLock lock(state_->mutex);
    // Only a change is reported. Adding an unfinished dependency turns true into false: observers
    // hear of it, but the queue is left alone. When that dependency finishes, false turns into
    // true, and the queue is scheduled as well.
    bool ready = state_->readyLocked();
    if (ready != state_->readyReported) {
      state_->readyReported = ready;
      changed = true;
      becameReady = ready;
      queue = state_->queue.lock();
    }
  }
  if (!changed) return;
  notify(kIsReady);
  if (becameReady && queue) queue->schedule();
}

void Operation::start() {
  // Tested before readiness so that a repeated call returns quietly instead of throwing. The
  // exchange below settles a race: one caller gets false and goes on, the others return.
  if (state_->started.load()) return;
  if (!isCancelled() && !isReady()) throw std::logic_error("Operation::start() before its dependencies finished");
  if (state_->started.exchange(true)) return;
  if (isCancelled()) {
    setFinished(true);
    return;
  }
  setExecuting(true);
  main();
  // An asynchronous operation is still at work when main() returns and has to call
  // setFinished(true) itself; until then it keeps its queue slot and its dependents wait.
  if (!isAsynchronous()) setFinished(true);
}

void Operation::cancel() {
  // Only sets the flag and reports it. A main() already running is not interrupted and has to look
  // at isCancelled() itself.
  if (state_->cancelled.exchange(true)) return;
  notify(kIsCancelled);
  dependencyFinished();
}

void Operation::setExecuting(bool executing) {
  if (state_->finished.load() && executing) return;
  if (state_->executing.exchange(executing) != executing) notify(kIsExecuting);
}

void Operation::setFinished(bool finished) {
  // Finishing is final: false is ignored, and only the first true goes on, so the completion block
  // and the queue's bookkeeping happen once.
  if (!finished || state_->finished.exchange(true)) return;
  // The queue lets go of the operation below; keep it alive until we are done.
  auto keepAlive = weak_from_this().lock();
  if (state_->executing.exchange(false)) notify(kIsExecuting);
  notify(kIsFinished);

  Block completion;
  std::vector<std::weak_ptr<Operation>> dependents;
  std::shared_ptr<OperationQueue::State> queue;
  {
    base::MutexLock lock(state_->mutex);
    // Moved out so that it runs without the mutex. It is emptied below, after the call, so that
    // what it captured is released before waiters wake.
    completion = std::move(state_->completion);
    state_->completion = nullptr;
    dependents = state_->dependents;
    queue = state_->queue.lock();
  }
  if (completion) completion();
  completion = nullptr;
  for (auto& weak : dependents) {
    if (auto dependent = weak.lock()) dependent->dependencyFinished();
  }
  if (queue) queue->operationFinished(*this);
  // Done comes last, so waitUntilFinished() returns only after the completion block, the
  // dependents and the queue have been dealt with. The lock is declared after keepAlive and so is
  // released before that reference is dropped.
  base::MutexLock lock(state_->mutex);
  state_->done = true;
  state_->completed.notify_all();
}

void Operation::addDependency(std::shared_ptr<Operation> operation) {
  // An operation that depended on itself could never become ready without being cancelled.
  if (!operation || operation.get() == this) return;
  {
    // The two mutexes are taken one after the other, never nested, so two operations being linked
    // at the same time cannot deadlock.
    base::MutexLock lock(operation->state_->mutex);
    operation->state_->dependents.push_back(weak_from_this());
  }
  {
    base::MutexLock lock(state_->mutex);
    state_->dependencies.push_back(std::move(operation));
  }
  // Needed even if the dependency finished meanwhile: its setFinished() may have copied the
  // dependents before this one was listed, or called back before the dependency was stored.
  // Looking again here covers both.
  dependencyFinished();
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  {
    base::MutexLock lock(state_->mutex);
    auto& list = state_->dependencies;
    // Takes out one entry. If the same dependency was added twice, one removal leaves the other
    // entry in both lists, and the operation still waits for it.
    auto it = std::find(list.begin(), list.end(), operation);
    if (it == list.end()) return;
    list.erase(it);
  }
  {
    base::MutexLock lock(operation->state_->mutex);
    auto& list = operation->state_->dependents;
    auto it = std::find_if(list.begin(), list.end(), [this](const auto& weak) { return weak.lock().get() == this; });
    if (it != list.end()) list.erase(it);
  }
  dependencyFinished();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  base::MutexLock lock(state_->mutex);
  return state_->dependencies;
}

void Operation::setCompletionBlock(Block block) {
  // Declared before the lock, so the old block is destroyed after the mutex is released, and
  // destructors of what it captured may use this operation.
  Block previous;
  base::MutexLock lock(state_->mutex);
  previous = std::move(state_->completion);
  state_->completion = std::move(block);
}

Block Operation::completionBlock() const {
  base::MutexLock lock(state_->mutex);
  return state_->completion;
}

void Operation::setQueuePriority(QueuePriority priority) {
  base::MutexLock lock(state_->mutex);
  state_->priority = priority;
}

Operation::QueuePriority Operation::queuePriority() const {
  base::MutexLock lock(state_->mutex);
  return state_->priority;
}

void Operation::setName(std::string name) {
  base::MutexLock lock(state_->mutex);
  state_->name = std::move(name);
}

std::string Operation::name() const {
  base::MutexLock lock(state_->mutex);
  return state_->name;
}

uint64_t Operation::addObserver(StateObserver observer) {
  base::MutexLock lock(state_->mutex);
  // Tokens count up from 1 and are not reused, so the map, sorted by token, calls observers in the
  // order they were added.
  uint64_t token = state_->nextToken++;
  state_->observers.emplace(token, std::move(observer));
  return token;
}

void Operation::removeObserver(uint64_t token) {
  // Outlives the lock for the same reason as in setCompletionBlock(). An unknown token is ignored.
  StateObserver removed;
  base::MutexLock lock(state_->mutex);
  auto it = state_->observers.find(token);
  if (it == state_->observers.end()) return;
  removed = std::move(it->second);
  state_->observers.erase(it);
}

void Operation::waitUntilFinished() {
  base::MutexLock lock(state_->mutex);
  // Waits for done, not for isFinished(), which turns true before the completion block has run.
  // That block must therefore not wait on its own operation.
  lock.wait(state_->completed, [this] {
    state_->mutex.assertHeld();
    return state_->done;
  });
}

// ---------------------------------------------------------------------------
// BlockOperation

struct BlockOperation::Blocks {
  base::Mutex mutex;
  std::vector<Block> list GUARDED_BY(mutex);
};

BlockOperation::BlockOperation() : blocks_(std::make_unique<Blocks>()) {}

BlockOperation::BlockOperation(Block block) : BlockOperation() {
  // No lock: nothing else can reach the object yet. An empty block is dropped, which leaves an
  // operation that does nothing and finishes.
  if (block) blocks_->list.push_back(std::move(block));
}

BlockOperation::~BlockOperation() = default;

std::shared_ptr<BlockOperation> BlockOperation::create(Block block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::addExecutionBlock(Block block) {
  if (isExecuting() || isFinished()) throw std::logic_error("BlockOperation: block added after the start");
  base::MutexLock lock(blocks_->mutex);
  blocks_->list.push_back(std::move(block));
}

void BlockOperation::main() {
  // Takes the whole list at once and runs the blocks in the order added, one after another on the
  // calling thread, with the mutex free.
  std::vector<Block> blocks;
  {
    base::MutexLock lock(blocks_->mutex);
    blocks.swap(blocks_->list);
  }
  for (auto& block : blocks) {
    if (block) block();
  }
}

// ---------------------------------------------------------------------------
// OperationQueue

void OperationQueue::State::schedule() {
  // Picked operations are gathered here and submitted after the mutex is released, because what
  // they run comes back to this state and takes the mutex.
  std::vector<std::shared_ptr<Operation>> toStart;
  std::shared_ptr<Queue> target;
  {
    base::MutexLock lock(mutex);
    if (suspended) return;
    // A negative limit means no limit, and 0 starts nothing. With a limit of 2 and one slot in
    // use, and A, B and C ready with B and C sharing the highest priority, B is picked, the count
    // becomes 2 and the loop ends.
    while (maxConcurrent < 0 || executing < maxConcurrent) {
      // The highest priority among ready operations; the earliest added on a tie.
      std::shared_ptr<Operation> best;
      Operation::QueuePriority bestPriority{};
      for (auto& operation : operations) {
        if (operation->state_->dispatchedByQueue || !operation->isReady()) continue;
        auto priority = operation->queuePriority();
        if (!best || priority > bestPriority) {
          best = operation;
          bestPriority = priority;
        }
      }
      if (!best) break;
      // Marked and counted while still locked, so a schedule() on another thread can neither pick
      // the same operation nor exceed the limit.
      best->state_->dispatchedByQueue = true;
      ++executing;
      toStart.push_back(std::move(best));
    }
    target = underlying ? underlying : Queue::global();
  }
  for (auto& operation : toStart) {
    target->async([operation, weak = weak_from_this()] {
      // A dependency added after the operation was picked: give it back; it is
      // picked again when ready.
      if (!operation->isCancelled() && !operation->isReady()) {
        if (auto state = weak.lock()) state->returnUnready(*operation);
        return;
      }
      operation->start();
    });
  }
}

void OperationQueue::State::returnUnready(Operation& operation) {
  {
    base::MutexLock lock(mutex);
    // The slot is given back only if the operation still holds one, so the count drops once.
    if (!operation.state_->dispatchedByQueue) return;
    operation.state_->dispatchedByQueue = false;
    --executing;
  }
  // The free slot may go to another operation, or to this one if it has become ready meanwhile.
  schedule();
}

void OperationQueue::State::operationFinished(Operation& operation) {
  bool empty = false;
  {
    base::MutexLock lock(mutex);
    auto it = std::find_if(operations.begin(), operations.end(),
                           [&](const auto& candidate) { return candidate.get() == &operation; });
    if (it != operations.end()) {
      // An operation started by a direct start() never took a slot. With a count of 2, finishing a
      // picked one gives 1; finishing one started by hand leaves 2.
      if ((*it)->state_->dispatchedByQueue) --executing;
      operations.erase(it);
    }
    empty = operations.empty();
    if (empty) drained.notify_all();
  }
  // A timed wait looks again: an asynchronous operation may finish on a
  // thread of no queue.
  if (empty) RunLoop::wakeUp();
  schedule();
}

OperationQueue::OperationQueue() : state_(std::make_shared<State>()) {}

OperationQueue::~OperationQueue() = default;

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name) {
  auto queue = std::shared_ptr<OperationQueue>(new OperationQueue);
  queue->state_->name = std::move(name);
  return queue;
}

const std::string& OperationQueue::name() const { return state_->name; }

void OperationQueue::setMaxConcurrentOperationCount(int n) {
  {
    base::MutexLock lock(state_->mutex);
    // Lowering the limit stops nothing already picked: with 4 slots in use and a new limit of 2,
    // the next pick waits until the count is down to 1. Raising it can start waiting operations at
    // once.
    state_->maxConcurrent = n;
  }
  state_->schedule();
}

int OperationQueue::maxConcurrentOperationCount() const {
  base::MutexLock lock(state_->mutex);
  return state_->maxConcurrent;
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) throw std::invalid_argument("OperationQueue::addOperation: no operation");
  {
    // Test and mark share one lock, so of two queues adding the same operation only one succeeds.
    // The mark is not cleared, so an operation joins a queue once in its life.
    base::MutexLock lock(operation->state_->mutex);
    if (operation->state_->inQueue || operation->state_->started.load()) {
      throw std::invalid_argument("OperationQueue::addOperation: operation already queued or started");
    }
    operation->state_->inQueue = true;
    operation->state_->queue = state_;
  }
  {
    base::MutexLock lock(state_->mutex);
    state_->operations.push_back(std::move(operation));
  }
  // Also catches an operation that became ready before it was in the list, when the schedule()
  // made for it found nothing.
  state_->schedule();
}

void OperationQueue::addOperationWithBlock(Block block) { addOperation(BlockOperation::create(std::move(block))); }

void OperationQueue::setSuspended(bool suspended) {
  {
    base::MutexLock lock(state_->mutex);
    // Suspending only stops new picks; operations already submitted still run.
    state_->suspended = suspended;
  }
  if (!suspended) state_->schedule();
}

bool OperationQueue::isSuspended() const {
  base::MutexLock lock(state_->mutex);
  return state_->suspended;
}

size_t OperationQueue::operationCount() const {
  base::MutexLock lock(state_->mutex);
  return state_->operations.size();
}

void OperationQueue::cancelAllOperations() {
  std::vector<std::shared_ptr<Operation>> operations;
  {
    base::MutexLock lock(state_->mutex);
    // Works on a copy, because cancel() can lead to schedule(), which takes this mutex, and
    // operations may leave the list meanwhile.
    operations = state_->operations;
  }
  for (auto& operation : operations) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  base::MutexLock lock(state_->mutex);
  // Operations not yet picked count as well, so on a suspended queue that still holds some, this
  // waits until they have finished.
  lock.wait(state_->drained, [this] {
    state_->mutex.assertHeld();
    return state_->operations.empty();
  });
}

void OperationQueue::setUnderlyingQueue(std::shared_ptr<Queue> queue) {
  base::MutexLock lock(state_->mutex);
  // Affects later picks only; what was already submitted stays on its old queue. Null goes back to
  // the global queue.
  state_->underlying = std::move(queue);
}

std::shared_ptr<Queue> OperationQueue::underlyingQueue() const {
  base::MutexLock lock(state_->mutex);
  return state_->underlying;
}

}  // namespace tessera::dispatch
