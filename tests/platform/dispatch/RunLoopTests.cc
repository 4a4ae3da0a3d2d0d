#include "platform/dispatch/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/ThreadInfo.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

TEST(RunLoopTest, MainQueueBlocksRunOnlyInsideTheRunLoopOnTheMainThread) {
  RunLoop::markMainThread();
  EXPECT_TRUE(RunLoop::isMainThread());
  auto mainThread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  bool onMainThread = false, isCurrent = false;
  std::string label;
  Queue::main()->async([&] {
    onMainThread = RunLoop::isMainThread() && std::this_thread::get_id() == mainThread;
    isCurrent = Queue::main()->isCurrent();
    char copied[kQueueLabelCapacity];
    currentQueueLabelForSignalHandler(copied);
    label = copied;
    ran = true;
  });
  // The workers have taken later work: they would have run it by now.
  Semaphore laterRan(0);
  Queue::global()->async([&laterRan] { laterRan.signal(); });
  ASSERT_TRUE(laterRan.wait(test::kWaitDeadlineSeconds));
  EXPECT_FALSE(ran.load()) << "a main-queue block ran outside the run loop";

  // Another thread's run loop must not drain the main queue either.
  std::thread other([] {
    EXPECT_FALSE(RunLoop::isMainThread());
    EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 0.03));
  });
  other.join();
  EXPECT_FALSE(ran.load());

  EXPECT_TRUE(RunLoop::runUntil([&] { return ran.load(); }, 5));
  EXPECT_TRUE(onMainThread);
  EXPECT_TRUE(isCurrent);
  EXPECT_EQ(label, Queue::main()->label());
  EXPECT_FALSE(Queue::main()->isCurrent());
}

TEST(RunLoopTest, OnlyTheFirstMarkedThreadIsTheMainThread) {
  EXPECT_TRUE(RunLoop::isMainThread());  // the initial thread, marked or not
  RunLoop::markMainThread();
  std::thread([] {
    EXPECT_FALSE(RunLoop::isMainThread());
    RunLoop::markMainThread();
    EXPECT_FALSE(RunLoop::isMainThread());
  }).join();
  EXPECT_TRUE(RunLoop::isMainThread());
}

TEST(RunLoopTest, RunUntilTimesOutOnTheClock) {
  base::ManualClockScope clock;
  const size_t waitersBefore = base::ClockWaiter::count();
  std::thread advancer([&] {
    EXPECT_TRUE(test::waitUntil([&] { return base::ClockWaiter::count() > waitersBefore; }))
        << "the run loop never waited";
    clock.advance(30);
  });
  EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 30));
  advancer.join();
  // A condition already true returns at once.
  EXPECT_TRUE(RunLoop::runUntil([] { return true; }, 0));
}

// A main queue that always holds a block (each run queues the next, as a
// turn of another event loop does) still ends the wait at its deadline.
TEST(RunLoopTest, RunUntilTimesOutWhileTheMainQueueIsNeverEmpty) {
  base::ManualClockScope clock;
  int runs = 0;
  std::function<void()> turn = [&] {
    ++runs;
    clock.advance(1);
    if (runs < 1000) Queue::main()->async(turn);
  };
  Queue::main()->async(turn);
  EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 30));
  EXPECT_GE(runs, 30);
  EXPECT_LT(runs, 1000) << "the loop ran on past its deadline until the blocks stopped";
  // What is left of the chain runs out before the next test.
  RunLoop::runUntil([&] { return runs >= 1000; }, kForever);
}

TEST(RunLoopTest, RunUntilWakesWhenAWorkerBlockChangesTheCondition) {
  std::atomic<bool> done{false};
  Queue::global()->after(0.02, [&] { done = true; });
  EXPECT_TRUE(RunLoop::runUntil([&] { return done.load(); }, 60));

  // A thread outside the layer nudges the loop with wakeUp().
  std::atomic<bool> flag{false};
  const size_t waitersBefore = base::ClockWaiter::count();
  std::thread setter([&] {
    EXPECT_TRUE(test::waitUntil([&] { return base::ClockWaiter::count() > waitersBefore; }))
        << "the run loop never waited";
    flag = true;
    RunLoop::wakeUp();
  });
  EXPECT_TRUE(RunLoop::runUntil([&] { return flag.load(); }, 60));
  setter.join();
}

TEST(RunLoopTest, SyncOntoMainQueue) {
  // From the main thread outside any main-queue block: inline.
  bool inline_ = false;
  Queue::main()->sync([&] { inline_ = Queue::main()->isCurrent() && RunLoop::isMainThread(); });
  EXPECT_TRUE(inline_);

  // From a worker while the main thread runs its loop: on the main thread.
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  Queue::global()->async([&] {
    Queue::main()->sync([&] { ranOnMain = RunLoop::isMainThread(); });
    returned = true;
  });
  EXPECT_TRUE(RunLoop::runUntil([&] { return returned.load(); }, 5));
  EXPECT_TRUE(ranOnMain);
}

TEST(RunLoopTest, RunEndsOnStopAndMainQueueTimersFire) {
  base::ManualClockScope clock;
  std::vector<int> order;
  Queue::main()->after(30, [&] {
    order.push_back(2);
    RunLoop::stop();
  });
  Queue::main()->async([&] { order.push_back(1); });
  clock.advance(29);
  RunLoop::runUntil([] { return false; }, 0);  // runs what is due, no more
  EXPECT_EQ(order, (std::vector<int>{1}));
  clock.advance(1);
  RunLoop::run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // A stop made before run() is not lost.
  RunLoop::stop();
  RunLoop::run();
}

TEST(RunLoopTest, NestedRunUntilInsideAMainBlockRunsNoOtherMainBlock) {
  bool innerRan = false;
  bool nestedResult = true;
  bool outerDone = false;
  Queue::main()->async([&] {
    Queue::main()->async([&] { innerRan = true; });
    nestedResult = RunLoop::runUntil([&] { return innerRan; }, 0.03);
    outerDone = true;
  });
  EXPECT_TRUE(RunLoop::runUntil([&] { return innerRan; }, 5));
  EXPECT_TRUE(outerDone);
  EXPECT_FALSE(nestedResult);
}

TEST(RunLoopDeathTest, MainSyncInsideAMainBlockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Queue::main()->async([] { Queue::main()->sync([] {}); });
        RunLoop::runUntil([] { return false; }, 5);
      },
      "sync onto queue \"main\"");
}

}  // namespace
}  // namespace tessera::dispatch
