/*
 * Checks what serial, concurrent, global and main queues promise about ordering, overlap,
 * barriers, suspension, timers and the notion of a current queue. Tests submit blocks that record
 * what they see, then use an empty sync or a semaphore to know that the blocks are done before
 * reading the record. That hand-over is what lets many of them use plain variables. Syncs that
 * would deadlock are run as death tests, and timers run on a clock the test moves by hand.
 */
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// Counts blocks running at once and remembers the peak.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    int value = ++now;
    int seen = peak.load();
    // A failed exchange refreshes `seen`, so the loop stops as soon as the stored peak is no lower
    // than `value`.
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  }
  void leave() { --now; }
};

TEST(QueueTest, SerialQueueRunsOneBlockAtATimeInOrder) {
  auto queue = Queue::createSerial("test.serial");
  EXPECT_TRUE(queue->isSerial());
  EXPECT_EQ(queue->label(), "test.serial");
  Overlap overlap;
  std::vector<int> order;
  constexpr int kBlocks = 200;
  for (int i = 0; i < kBlocks; ++i) {
    // Takes `i` by value, because the block usually runs after the loop has moved on; the rest is
    // shared by reference.
    auto submit = [&, i] {
      overlap.enter();
      order.push_back(i);  // unsynchronised on purpose: the queue must serialise it
      std::this_thread::yield();
      overlap.leave();
    };
    // Mixing the entry points must not break FIFO order.
    if (i % 3 == 0) {
      queue->barrierAsync(submit);
    } else {
      queue->async(submit);
    }
  }
  // On a serial queue this returns only after the 200 earlier blocks, so `order` can then be read
  // here without a lock.
  queue->sync([] {});
  ASSERT_EQ(order.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlap.peak.load(), 1);
}

TEST(QueueTest, ConcurrentQueueRunsBlocksInParallelAndBarrierRunsAlone) {
  auto queue = Queue::createConcurrent("test.concurrent");
  EXPECT_FALSE(queue->isSerial());
  constexpr int kParallel = 4;
  Semaphore arrived(0);
  Semaphore release(0);
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](std::string entry) {
    std::lock_guard lock(logMutex);
    log.push_back(std::move(entry));
  };
  for (int i = 0; i < kParallel; ++i) {
    queue->async([&] {
      note("start");
      arrived.signal();
      release.wait(5);
      note("end");
    });
  }
  // All of them are running at the same moment: each waits for the release.
  for (int i = 0; i < kParallel; ++i) ASSERT_TRUE(arrived.wait(5)) << "only " << i << " blocks ran in parallel";

  // Submitted while all four blocks are still parked on `release`, so it has something to wait
  // for. The "after" blocks are also queued before the release, which makes the barrier hold them
  // back as well.
  queue->barrierAsync([&] {
    note("barrier");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    note("barrier end");
  });
  for (int i = 0; i < kParallel; ++i) queue->async([&] { note("after"); });
  for (int i = 0; i < kParallel; ++i) release.signal();
  // Waits for everything submitted before it, so the log is complete and no block is still writing
  // to it.
  queue->barrierSync([] {});

  // Every earlier block ended before the barrier began, and every later one
  // began after it ended.
  std::vector<std::string> expected;
  // All four starts come first because no block was released until each had arrived. The whole log
  // is 4 + 4 + 2 + 4 = 14 entries.
  expected.insert(expected.end(), kParallel, "start");
  expected.insert(expected.end(), kParallel, "end");
  expected.push_back("barrier");
  expected.push_back("barrier end");
  expected.insert(expected.end(), kParallel, "after");
  EXPECT_EQ(log, expected);
}

TEST(QueueTest, GlobalQueuesAreSharedConcurrentQueuesPerPriority) {
  const Priority priorities[] = {Priority::High, Priority::Default, Priority::Low, Priority::Background};
  std::vector<std::string> labels;
  for (auto priority : priorities) {
    auto queue = Queue::global(priority);
    EXPECT_EQ(queue, Queue::global(priority));
    EXPECT_FALSE(queue->isSerial());
    labels.push_back(queue->label());
    std::atomic<bool> ran{false};
    queue->sync([&] {
      EXPECT_TRUE(queue->isCurrent());
      ran = true;
    });
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(Queue::global(), Queue::global(Priority::Default));
  std::sort(labels.begin(), labels.end());
  // Sorting puts equal labels side by side, and unique() returns the end only if it found no such
  // pair, so this proves the four labels differ.
  EXPECT_EQ(std::unique(labels.begin(), labels.end()), labels.end());
}

TEST(QueueTest, TargetQueueMustBeGlobal) {
  auto queue = Queue::createSerial("test.targeted");
  EXPECT_NO_THROW(queue->setTargetQueue(Queue::global(Priority::Background)));
  EXPECT_THROW(queue->setTargetQueue(Queue::createSerial("test.other")), std::invalid_argument);
  EXPECT_THROW(queue->setTargetQueue(nullptr), std::invalid_argument);
  // The main queue refuses a new target even when that target is a global queue.
  EXPECT_THROW(Queue::main()->setTargetQueue(Queue::global()), std::invalid_argument);
  std::atomic<bool> ran{false};
  // The refused calls above must leave the queue working.
  queue->sync([&] { ran = queue->isCurrent(); });
  EXPECT_TRUE(ran);
}

TEST(QueueTest, CurrentQueueAndSpecificsInsideAndOutsideBlocks) {
  // Only the address serves as the key; the value stored there plays no part.
  static const int kKey = 0;
  auto queue = Queue::createSerial("test.outer");
  auto value = std::make_shared<int>(7);
  queue->setSpecific(&kKey, value);
  EXPECT_EQ(queue->specific(&kKey), value);

  EXPECT_FALSE(queue->isCurrent());
  // The test's own thread is inside no block, so there is no current queue to look a specific up
  // on.
  EXPECT_EQ(Queue::current(), nullptr);
  EXPECT_EQ(Queue::currentSpecific(&kKey), nullptr);

  Semaphore done(0);
  bool isCurrent = false;
  std::shared_ptr<Queue> current;
  std::shared_ptr<void> specific;
  queue->async([&] {
    isCurrent = queue->isCurrent();
    current = Queue::current();
    specific = Queue::currentSpecific(&kKey);
    done.signal();
  });
  ASSERT_TRUE(done.wait(5));
  EXPECT_TRUE(isCurrent);
  EXPECT_EQ(current, queue);
  EXPECT_EQ(specific, value);

  // Storing null removes the value.
  queue->setSpecific(&kKey, nullptr);
  EXPECT_EQ(queue->specific(&kKey), nullptr);
}

TEST(QueueTest, SyncOntoAnotherQueueReportsTargetThenCallerAgain) {
  // Two separate objects have two addresses, so these are different keys although both hold 0.
  static const int kOuterKey = 0;
  static const int kInnerKey = 0;
  auto outer = Queue::createSerial("test.outer");
  auto inner = Queue::createSerial("test.inner");
  auto outerValue = std::make_shared<int>(1);
  auto innerValue = std::make_shared<int>(2);
  outer->setSpecific(&kOuterKey, outerValue);
  inner->setSpecific(&kInnerKey, innerValue);

  struct Seen {
    std::shared_ptr<Queue> current;
    std::shared_ptr<void> innerSpecific, outerSpecific;
    bool innerIsCurrent = false, outerIsCurrent = false;
  } during, after;
  // Code that may already hold the outer queue checks before it syncs; that
  // check must hold inside a sync the outer queue's block made.
  auto runOnOuter = [&](const Block& block) {
    // Calling sync here while the thread already holds `outer` would abort, so isCurrent() has to
    // answer for queues further up the chain of syncs, not just the innermost one.
    if (outer->isCurrent()) {
      block();
    } else {
      outer->sync(block);
    }
  };
  bool reentered = false;
  outer->sync([&] {
    inner->sync([&] {
      // Inside the nested sync, current() names only `inner`, but both queues report isCurrent()
      // and a key set on `outer` is still found.
      during = {Queue::current(), Queue::currentSpecific(&kInnerKey), Queue::currentSpecific(&kOuterKey),
                inner->isCurrent(), outer->isCurrent()};
      runOnOuter([&] { reentered = true; });
    });
    // Leaving the inner sync must undo its effect: `inner` and its key vanish, while `outer` is
    // current again.
    after = {Queue::current(), Queue::currentSpecific(&kInnerKey), Queue::currentSpecific(&kOuterKey),
             inner->isCurrent(), outer->isCurrent()};
  });
  EXPECT_EQ(during.current, inner);
  EXPECT_EQ(during.innerSpecific, innerValue);
  EXPECT_EQ(during.outerSpecific, outerValue);
  EXPECT_TRUE(during.innerIsCurrent);
  EXPECT_TRUE(during.outerIsCurrent);
  EXPECT_TRUE(reentered);

  EXPECT_EQ(after.current, outer);
  EXPECT_EQ(after.innerSpecific, nullptr);
  EXPECT_EQ(after.outerSpecific, outerValue);
  EXPECT_FALSE(after.innerIsCurrent);
  EXPECT_TRUE(after.outerIsCurrent);

  EXPECT_EQ(Queue::current(), nullptr);
}

TEST(QueueTest, SyncWaitsForEarlierBlocksAndPropagatesExceptions) {
  auto queue = Queue::createSerial("test.sync");
  std::atomic<int> counter{0};
  for (int i = 0; i < 10; ++i) {
    queue->async([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++counter;
    });
  }
  int seen = -1;
  queue->sync([&] { seen = counter.load(); });
  EXPECT_EQ(seen, 10);

  // The exception comes out in the thread that called sync, not in a worker.
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue is usable afterwards: the failed sync released it.
  bool ran = false;
  queue->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(QueueTest, NonBarrierSyncFromInsideAConcurrentQueueRuns) {
  auto queue = Queue::createConcurrent("test.concurrent");
  bool ran = false;
  // Two ordinary blocks may overlap on a concurrent queue, so the inner sync need not wait for the
  // outer one. On a serial queue the same nesting aborts.
  queue->sync([&] { queue->sync([&] { ran = queue->isCurrent(); }); });
  EXPECT_TRUE(ran);
}

using QueueDeathTest = ::testing::Test;

TEST(QueueDeathTest, SyncOntoAQueueThisThreadHoldsAborts) {
  // This style runs the test program afresh for the child instead of continuing from a bare fork,
  // which matters here because worker threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  const Case cases[] = {
      {"serial", [] {
         auto q = Queue::createSerial("test.self");
         q->sync([&] { q->sync([] {}); });
       }},
      {"serial, through another queue", [] {
         auto q = Queue::createSerial("test.self");
         auto other = Queue::createSerial("test.between");
         // The thread still holds `q` while it runs on `other`, so the check has to look past the
         // current queue.
         q->sync([&] { other->sync([&] { q->sync([] {}); }); });
       }},
      {"barrier inside concurrent", [] {
         auto q = Queue::createConcurrent("test.self");
         // A barrier waits for the blocks before it, and one of those is the block making this
         // call.
         q->sync([&] { q->barrierSync([] {}); });
       }},
      {"sync inside a barrier", [] {
         auto q = Queue::createConcurrent("test.self");
         // While a barrier runs nothing else may start, so even an ordinary sync could not get in.
         q->barrierSync([&] { q->sync([] {}); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.body(), "sync onto queue \"test.self\" from code already running on it");
  }
}

TEST(QueueTest, SuspendedQueueHoldsBlocksUntilResumed) {
  auto queue = Queue::createSerial("test.suspended");
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](const std::string& entry) {
    std::lock_guard lock(logMutex);
    log.push_back(entry);
  };
  // A block handed to the workers would be taken before a later one of the
  // same priority: once that one has run, the held block would have started.
  auto laterWorkRan = [] {
    Semaphore ran(0);
    Queue::global()->async([&ran] { ran.signal(); });
    return ran.wait(test::kWaitDeadlineSeconds);
  };
  queue->suspend();
  // Suspensions nest: two of them need two resumes, and the first resume must release nothing.
  queue->suspend();
  queue->async([&] { note("async ran"); });
  ASSERT_TRUE(laterWorkRan());
  note("first resume");
  queue->resume();
  ASSERT_TRUE(laterWorkRan());

  // A sync from another thread waits for the last resume as well.
  Semaphore syncing(0);
  std::thread waiter([&] {
    // Signalled just before the sync, so the sync may not have been entered yet when the test goes
    // on. The expected log holds either way, since the async block was queued long before.
    syncing.signal();
    queue->sync([&] { note("sync ran"); });
  });
  ASSERT_TRUE(syncing.wait(test::kWaitDeadlineSeconds));
  ASSERT_TRUE(laterWorkRan());
  note("last resume");
  queue->resume();
  waiter.join();
  // The waiter has been joined and its sync ran behind the async block, so nothing writes to the
  // log any more.
  EXPECT_EQ(log, (std::vector<std::string>{"first resume", "last resume", "async ran", "sync ran"}));
  queue->resume();  // surplus: no effect
}

TEST(QueueTest, SuspendingAGlobalQueueHasNoEffect) {
  Queue::global()->suspend();
  bool ran = false;
  Queue::global()->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(QueueTest, AfterRunsEachBlockAtItsDeadlineInDeadlineOrder) {
  // Time stands still unless the test calls advance(), so the deadlines do not depend on how fast
  // the machine is.
  base::ManualClockScope clock;
  auto queue = Queue::createSerial("test.after");
  std::vector<int> fired;  // touched on the queue only
  for (int delay : {6, 2, 4, 0, 3}) {
    queue->after(delay, [&, delay] {
      EXPECT_TRUE(queue->isCurrent());
      fired.push_back(delay);
    });
  }
  // Step through time a second at a time: each block runs at its deadline,
  // never before.
  std::vector<int> expected;
  for (int now = 0; now <= 7; ++now) {
    if (now > 0) clock.advance(1);
    for (int delay : {0, 2, 3, 4, 6}) {
      if (delay == now) expected.push_back(delay);
    }
    // Flushes the blocks that have come due, so advance() must have put them on the queue by the
    // time it returns. At second 3, for example, `fired` must be 0, 2, 3; seconds 1, 5 and 7 must
    // add nothing.
    queue->sync([] {});
    EXPECT_EQ(fired, expected) << "at second " << now;
  }
}

TEST(QueueTest, QueueOutlivesItsLastHolderUntilBlocksRan) {
  Semaphore done(0);
  {
    // The test's only reference goes at the closing brace, with blocks and a timer still pending.
    // `done` is declared outside because they signal it later, once each, hence the two waits.
    auto queue = Queue::createSerial("test.dropped");
    queue->async([] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    queue->async([&done] { done.signal(); });
    queue->after(0.01, [&done] { done.signal(); });
  }
  EXPECT_TRUE(done.wait(5));
  EXPECT_TRUE(done.wait(5));
}

}  // namespace
}  // namespace tessera::dispatch
