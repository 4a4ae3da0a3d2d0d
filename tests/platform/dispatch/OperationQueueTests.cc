/*
 * Drives operation queues through limits, suspension, dependencies, priorities, cancellation and
 * misuse, and checks the order in which operations start and finish. Semaphores or a suspended
 * queue hold operations at a known point while the test inspects them; a shared log or atomic
 * counters record what ran. Operations go in as bare blocks, as block operations or as a subclass
 * that finishes later from another thread. Since the blocks refer to the test's locals, the tests
 * wait for the work before those locals go away.
 */
#include "platform/dispatch/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

using std::chrono::milliseconds;

// An ordered record written from several threads.
struct Log {
  // Guards `entries`; both methods take it, so neither may be called with it already held.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // adding.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

TEST(OperationQueueTest, NoMoreThanTheMaximumRunAtOnce) {
  auto queue = OperationQueue::create("test.ops");
  EXPECT_EQ(queue->maxConcurrentOperationCount(), OperationQueue::kDefaultMaxConcurrentOperationCount);
  queue->setMaxConcurrentOperationCount(2);
  EXPECT_EQ(queue->maxConcurrentOperationCount(), 2);
  Semaphore started(0);
  Semaphore release(0);
  std::atomic<int> startedCount{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  for (int i = 0; i < 6; ++i) {
    queue->addOperationWithBlock([&] {
      const int now = ++running;
      // Raises the recorded peak without a lock. A failed exchange reloads `most`, so the loop
      // ends once another thread has stored a value at least as high: with now 2 and most 1 it
      // stores 2, but if someone else got there first, most becomes 2 and nothing is left to do.
      for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
      }
      ++startedCount;
      started.signal();
      release.wait(test::kWaitDeadlineSeconds);
      --running;
    });
  }
  ASSERT_TRUE(started.wait(test::kWaitDeadlineSeconds));
  // Two starts seen means both slots are taken and held by `release`. The count of 6 below
  // therefore covers the two running operations as well as the four pending ones.
  ASSERT_TRUE(started.wait(test::kWaitDeadlineSeconds));
  EXPECT_EQ(queue->operationCount(), 6u);
  // One at a time: each release lets exactly one more start, which is seen
  // starting before the next release; one started beyond the limit
  // meanwhile would show in the most seen at once.
  for (int i = 2; i < 6; ++i) {
    release.signal();
    ASSERT_TRUE(started.wait(test::kWaitDeadlineSeconds)) << "operation " << i << " never started";
  }
  // The loop above released four operations (i from 2 to 5) and saw all six start, so two are
  // still parked; without these last two signals they would sit until their wait timed out.
  for (int i = 0; i < 2; ++i) release.signal();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(startedCount.load(), 6);
  EXPECT_EQ(mostAtOnce.load(), 2);
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueueTest, SuspendedQueueStartsNothingUntilResumed) {
  auto queue = OperationQueue::create("test.suspended");
  // A serial queue under it: the queue hands an operation it starts to it
  // at once, so a later block there has run after any such operation.
  auto underlying = Queue::createSerial("test.suspended.underlying");
  queue->setUnderlyingQueue(underlying);
  queue->setSuspended(true);
  EXPECT_TRUE(queue->isSuspended());
  std::atomic<int> ran{0};
  queue->addOperationWithBlock([&] { ++ran; });
  queue->addOperationWithBlock([&] { ++ran; });
  underlying->sync([] {});
  EXPECT_EQ(ran.load(), 0);
  // Operations held back by the suspension still count as belonging to the queue.
  EXPECT_EQ(queue->operationCount(), 2u);
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 2);
}

TEST(OperationQueueTest, DependenciesOrderOperationsAcrossQueues) {
  auto first = OperationQueue::create("test.first");
  auto second = OperationQueue::create("test.second");
  Log log;
  auto a = BlockOperation::create([&] {
    // Gives `b` and `c` time to overtake `a` if the dependencies were ignored.
    std::this_thread::sleep_for(milliseconds(10));
    log.add("a");
  });
  auto b = BlockOperation::create([&] { log.add("b"); });
  auto c = BlockOperation::create([&] { log.add("c"); });
  b->addDependency(a);
  c->addDependency(b);
  c->addDependency(a);
  EXPECT_FALSE(c->isReady());
  EXPECT_EQ(c->dependencies().size(), 2u);
  // Added in the reverse of the expected order and over two queues, so only the dependencies can
  // produce a, b, c.
  second->addOperation(c);
  first->addOperation(b);
  first->addOperation(a);
  c->waitUntilFinished();
  first->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(c->isReady());
}

TEST(OperationQueueTest, DependencyAddedAfterTheQueuePickedTheOperationIsHonoured) {
  auto queue = OperationQueue::create("test.late-dependency");
  auto underlying = Queue::createSerial("test.held");
  queue->setUnderlyingQueue(underlying);
  Log log;
  underlying->suspend();  // the operation is picked but cannot start yet
  auto operation = BlockOperation::create([&] { log.add("dependent"); });
  queue->addOperation(operation);
  auto dependency = BlockOperation::create([&] { log.add("dependency"); });
  operation->addDependency(dependency);
  underlying->resume();
  // Returns only after whatever the queue had handed to the serial queue has had its turn. The
  // operation was therefore offered a chance to run and must have held back, because the
  // dependency added meanwhile is on no queue yet.
  underlying->sync([] {});
  EXPECT_FALSE(operation->isFinished());
  auto other = OperationQueue::create("test.other");
  other->addOperation(dependency);
  operation->waitUntilFinished();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"dependency", "dependent"}));
}

TEST(OperationQueueTest, HigherPriorityReadyOperationsStartFirst) {
  auto queue = OperationQueue::create("test.priority");
  // With one slot, the order of the log is the order of starting. The suspension on the next line
  // keeps the first operation added from starting before the others are there to compete with it.
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  Log log;
  const std::pair<const char*, Operation::QueuePriority> operations[] = {
      {"low", Operation::QueuePriority::Low},      {"normal-1", Operation::QueuePriority::Normal},
      {"high", Operation::QueuePriority::VeryHigh}, {"normal-2", Operation::QueuePriority::Normal}};
  for (auto [name, priority] : operations) {
    // The block owns a copy of the name, since it runs after this loop iteration has ended.
    auto operation = BlockOperation::create([&log, name = std::string(name)] { log.add(name); });
    operation->setQueuePriority(priority);
    queue->addOperation(operation);
  }
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  // Priority decides first; the two Normal operations then keep the order in which they were
  // added.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"high", "normal-1", "normal-2", "low"}));
}

TEST(OperationQueueTest, CancelledOperationsFinishWithoutRunning) {
  auto queue = OperationQueue::create("test.cancel");
  queue->setSuspended(true);
  std::atomic<int> ran{0};
  std::atomic<int> completions{0};
  // One waits on a dependency that never runs: cancelling must still let it finish.
  auto never = BlockOperation::create([&] { ++ran; });
  std::vector<std::shared_ptr<Operation>> operations;
  for (int i = 0; i < 3; ++i) {
    auto operation = BlockOperation::create([&] { ++ran; });
    operation->setCompletionBlock([&] { ++completions; });
    operations.push_back(operation);
    queue->addOperation(operation);
  }
  operations[2]->addDependency(never);
  // Cancelled while still suspended, so none of the three can have begun and `ran` must stay 0.
  queue->cancelAllOperations();
  for (auto& operation : operations) EXPECT_TRUE(operation->isCancelled());
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 0);
  // A cancelled operation still runs its completion block. The count is read straight after the
  // wait, so those blocks must have run before the wait returns.
  EXPECT_EQ(completions.load(), 3);
  for (auto& operation : operations) EXPECT_TRUE(operation->isFinished());
}

TEST(OperationQueueTest, StateChangesAreObservedInOrder) {
  auto queue = OperationQueue::create("test.observed");
  Log log;
  bool executingInsideMain = false;
  auto operation = BlockOperation::create([&] { log.add("main"); });
  // A second block of the same operation, run while it still counts as executing. The plain bool
  // is safe to read later because waitUntilFinished() comes between the write and the read.
  operation->addExecutionBlock([&] { executingInsideMain = operation->isExecuting(); });
  operation->setCompletionBlock([&] { log.add("completion"); });
  auto token = operation->addObserver([&](Operation& changed, const std::string& key) {
    EXPECT_EQ(&changed, operation.get());
    // The same key is reported when execution begins and when it ends, so the current value is
    // read to tell the two apart.
    if (key == "isExecuting") {
      log.add(changed.isExecuting() ? "executing" : "not executing");
    } else {
      log.add(key);
    }
  });
  auto dependency = BlockOperation::create([] {});
  operation->addDependency(dependency);  // not ready
  queue->addOperation(operation);
  queue->addOperation(dependency);       // ready again once it finishes
  operation->waitUntilFinished();
  EXPECT_TRUE(executingInsideMain);
  // The first isReady comes from adding an unfinished dependency, the second from that dependency
  // finishing. The completion block comes last, yet it must already be in the log when
  // waitUntilFinished() returns.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"isReady", "isReady", "executing", "main", "not executing",
                                                 "isFinished", "completion"}));

  operation->removeObserver(token);
  auto second = BlockOperation::create([] {});
  second->addObserver([&](Operation&, const std::string& key) { log.add("second " + key); });
  second->cancel();
  // Starting a cancelled operation by hand takes it straight to finished, with no isExecuting
  // change in between. The log grows from 7 entries to 9.
  second->start();
  EXPECT_EQ(log.get().back(), "second isFinished");
  EXPECT_EQ(log.get().size(), 9u);  // "second isCancelled", "second isFinished"; nothing from the first
}

// Finishes a little after main() returns, from another thread.
class DelayedOperation : public Operation {
 public:
  explicit DelayedOperation(Log& log) : log_(log) {}
  // Tells the base class that returning from main() does not finish the operation; setFinished()
  // does that later.
  bool isAsynchronous() const override { return true; }
  void main() override {
    log_.add("begin");
    // Keeps the operation alive until the delayed block has run, whoever else lets go of it
    // meanwhile.
    auto self = shared_from_this();
    Queue::global()->after(0.02, [this, self] {
      log_.add("end");
      // Comes after the "end" entry, because finishing frees the slot and the next operation may
      // log at once.
      setFinished(true);
    });
  }

 private:
  // Not owned: the log must outlive the operation and its delayed block.
  Log& log_;
};

TEST(OperationQueueTest, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
  auto queue = OperationQueue::create("test.async");
  queue->setMaxConcurrentOperationCount(1);
  Log log;
  auto delayed = std::make_shared<DelayedOperation>(log);
  queue->addOperation(delayed);
  // If the slot were freed when main() returned, "next" would land between "begin" and "end".
  queue->addOperationWithBlock([&] { log.add("next"); });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"begin", "end", "next"}));
  EXPECT_TRUE(delayed->isFinished());
  EXPECT_FALSE(delayed->isExecuting());
}

TEST(OperationQueueTest, OperationsRunOnTheUnderlyingQueue) {
  auto queue = OperationQueue::create("test.underlying");
  auto serial = Queue::createSerial("test.under");
  queue->setUnderlyingQueue(serial);
  EXPECT_EQ(queue->underlyingQueue(), serial);
  std::atomic<int> onSerial{0};
  for (int i = 0; i < 3; ++i) {
    queue->addOperationWithBlock([&] {
      if (serial->isCurrent()) ++onSerial;
    });
  }
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(onSerial.load(), 3);
}

TEST(OperationQueueTest, MisuseIsRefused) {
  auto queue = OperationQueue::create("test.misuse");
  auto operation = BlockOperation::create([] {});
  queue->addOperation(operation);
  EXPECT_THROW(queue->addOperation(operation), std::invalid_argument);
  EXPECT_THROW(queue->addOperation(nullptr), std::invalid_argument);
  queue->waitUntilAllOperationsAreFinished();
  // The operation has finished by now, but it still cannot be added again, not even to a different
  // queue.
  EXPECT_THROW(OperationQueue::create("test.other")->addOperation(operation), std::invalid_argument);

  auto waiting = BlockOperation::create([] {});
  // This dependency is never queued or started, so `waiting` cannot become ready, and starting it
  // by hand throws.
  waiting->addDependency(BlockOperation::create([] {}));
  EXPECT_THROW(waiting->start(), std::logic_error);
}

}  // namespace
}  // namespace tessera::dispatch
