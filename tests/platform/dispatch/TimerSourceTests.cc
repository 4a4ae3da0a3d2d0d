#include "platform/dispatch/TimerSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

// Timers run on a manual clock: advance() returns once every handler then due
// is on its queue, so a sync onto the queue shows exactly what fired.
class TimerSourceTest : public ::testing::Test {
 protected:
  base::ManualClockScope clock_;
  std::shared_ptr<Queue> queue_ = Queue::createSerial("test.timer");
  std::atomic<int> fires_{0};

  std::shared_ptr<TimerSource> countingTimer() {
    auto timer = TimerSource::create(queue_);
    timer->setEventHandler([this] { ++fires_; });
    return timer;
  }
  // Advances the clock and returns the fires counted so far.
  int advance(double seconds) {
    clock_.advance(seconds);
    queue_->sync([] {});
    return fires_.load();
  }
};

TEST_F(TimerSourceTest, RepeatingTimerFiresOncePerPeriodOnItsQueueUntilCancelled) {
  auto timer = TimerSource::create(queue_);
  std::atomic<bool> offQueue{false};
  std::atomic<int> cancelRuns{0};
  timer->setEventHandler([&] {
    if (!queue_->isCurrent()) offQueue = true;
    ++fires_;
  });
  timer->setCancelHandler([&] {
    if (!queue_->isCurrent()) offQueue = true;
    ++cancelRuns;
  });
  timer->setTimer(30, 30, 0);
  timer->resume();
  EXPECT_EQ(advance(29), 0);
  EXPECT_EQ(advance(1), 1);
  EXPECT_EQ(advance(29), 1);
  EXPECT_EQ(advance(1), 2);
  EXPECT_EQ(advance(30), 3);

  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  EXPECT_EQ(advance(300), 3) << "fired after cancel";
  EXPECT_EQ(cancelRuns.load(), 1);
  timer->cancel();  // a second cancel changes nothing
  queue_->sync([] {});
  EXPECT_EQ(cancelRuns.load(), 1);
  EXPECT_FALSE(offQueue.load());
}

TEST_F(TimerSourceTest, RepeatingTimerAcrossABigJumpFiresOnceAndKeepsItsPhase) {
  auto timer = countingTimer();
  timer->setTimer(10, 10, 0);
  timer->resume();
  // 100 periods pass at once: the missed ones are merged into one fire.
  EXPECT_EQ(advance(1000), 1);
  EXPECT_EQ(advance(9), 1);
  EXPECT_EQ(advance(1), 2) << "the next fire left the timer's phase";
  timer->cancel();
}

TEST_F(TimerSourceTest, OneShotTimerFiresOnceAtItsDeadline) {
  for (double interval : {0.0, kForever}) {
    SCOPED_TRACE(interval);
    fires_ = 0;
    auto timer = countingTimer();
    timer->setTimer(5, interval, 0.005);
    timer->resume();
    EXPECT_EQ(advance(4.5), 0) << "fired early";
    EXPECT_EQ(advance(0.5), 1);
    EXPECT_EQ(advance(100), 1);
  }
}

TEST_F(TimerSourceTest, SuspendedTimerDoesNotFireAndDeliversOnceOnResume) {
  auto timer = countingTimer();
  // A new source stays suspended until its first resume; the deadline that
  // passed meanwhile is delivered then, once.
  timer->setTimer(5, 0, 0);
  EXPECT_EQ(advance(60), 0);
  timer->resume();
  EXPECT_EQ(advance(0), 1);
  EXPECT_EQ(advance(60), 1);

  // A repeating timer stops while suspended and goes on after resume, its
  // period counted afresh from the resume.
  timer->setTimer(5, 5, 0);
  EXPECT_EQ(advance(5), 2);
  timer->suspend();
  EXPECT_EQ(advance(60), 2);
  timer->resume();
  EXPECT_EQ(advance(0), 3);
  EXPECT_EQ(advance(4), 3);
  EXPECT_EQ(advance(1), 4);
  timer->cancel();
}

TEST_F(TimerSourceTest, TimersAndDelayedBlocksComeDueInDeadlineOrder) {
  std::vector<int> order;  // touched on queue_ only
  std::vector<std::shared_ptr<TimerSource>> timers;
  for (int seconds : {3, 1, 4}) {
    auto timer = TimerSource::create(queue_);
    timer->setEventHandler([&order, seconds] { order.push_back(seconds); });
    timer->setTimer(seconds, 0, 0);
    timer->resume();
    timers.push_back(timer);
  }
  for (int seconds : {2, 5}) queue_->after(seconds, [&order, seconds] { order.push_back(seconds); });
  queue_->after(2, [&order] { order.push_back(20); });  // same deadline: in the order scheduled
  advance(10);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 20, 3, 4, 5}));
}

TEST_F(TimerSourceTest, CancelFromInsideTheHandler) {
  auto timer = TimerSource::create(queue_);
  test::Signal cancelled;
  std::weak_ptr<TimerSource> weak = timer;
  // The handler holds the timer; cancelling releases the handler and so the timer.
  timer->setEventHandler([this, timer] {
    ++fires_;
    timer->cancel();
  });
  timer->setCancelHandler([&] { cancelled.set(); });
  timer->setTimer(0, 5, 0);
  timer->resume();
  timer.reset();
  ASSERT_TRUE(cancelled.wait()) << "the cancel handler never ran";
  EXPECT_EQ(advance(50), 1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(TimerSourceTest, SetTimerAgainReplacesTheSchedule) {
  auto timer = countingTimer();
  timer->setTimer(2, 0, 0);
  timer->setTimer(10, 0, 0);
  timer->resume();
  EXPECT_EQ(advance(9), 0) << "the replaced deadline fired";
  EXPECT_EQ(advance(1), 1);
  timer->cancel();
}

// On the system clock: a fast timer on a concurrent queue races with cancel
// from outside, which no manual clock could stage.
TEST(TimerSourceRaceTest, NoHandlerStartsAfterCancelReturns) {
  for (int round = 0; round < 20; ++round) {
    auto timer = TimerSource::create(Queue::createConcurrent("test.race"));
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> lateStart{false};
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    Semaphore firstFire(0);
    timer->setEventHandler([&] {
      if (cancelReturned.load()) lateStart = true;
      if (++concurrent > 1) overlapped = true;
      firstFire.signal();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --concurrent;
    });
    Semaphore cancelHandled(0);
    timer->setCancelHandler([&] {
      if (concurrent.load() != 0) overlapped = true;
      cancelHandled.signal();
    });
    timer->setTimer(0, 0.0001, 0);
    timer->resume();
    ASSERT_TRUE(firstFire.wait(60));
    timer->cancel();
    cancelReturned = true;
    ASSERT_TRUE(cancelHandled.wait(60));
    EXPECT_FALSE(lateStart.load());
    EXPECT_FALSE(overlapped.load()) << "handler runs overlapped each other or the cancel handler";
  }
}

}  // namespace
}  // namespace tessera::dispatch
