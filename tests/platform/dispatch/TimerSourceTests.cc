#include "platform/dispatch/TimerSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace tessera::dispatch {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TimerSourceTest, RepeatingTimerFiresOnItsQueueUntilCancelled) {
  auto queue = Queue::createSerial("test.timer");
  auto timer = TimerSource::create(queue);
  std::atomic<int> fires{0};
  std::atomic<bool> offQueue{false};
  Semaphore thirdFire(0);
  Semaphore cancelled(0);
  std::atomic<int> cancelRuns{0};
  auto start = Clock::now();
  timer->setTimer(0.01, 0.01, 0);
  timer->setEventHandler([&] {
    if (!queue->isCurrent()) offQueue = true;
    if (++fires == 3) thirdFire.signal();
  });
  timer->setCancelHandler([&] {
    if (!queue->isCurrent()) offQueue = true;
    ++cancelRuns;
    cancelled.signal();
  });
  timer->resume();
  ASSERT_TRUE(thirdFire.wait(5));
  EXPECT_GE(secondsSince(start), 0.029);

  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  int afterCancel = fires.load();
  ASSERT_TRUE(cancelled.wait(5));
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(fires.load(), afterCancel);
  EXPECT_EQ(cancelRuns.load(), 1);
  EXPECT_FALSE(offQueue.load());
  timer->cancel();  // a second cancel changes nothing
  queue->sync([] {});
  EXPECT_EQ(cancelRuns.load(), 1);
}

TEST(TimerSourceTest, OneShotTimerFiresOnce) {
  for (double interval : {0.0, kForever}) {
    SCOPED_TRACE(interval);
    auto timer = TimerSource::create(Queue::createSerial("test.once"));
    std::atomic<int> fires{0};
    Semaphore fired(0);
    timer->setEventHandler([&] {
      ++fires;
      fired.signal();
    });
    timer->setTimer(0.01, interval, 0.005);
    timer->resume();
    ASSERT_TRUE(fired.wait(5));
    std::this_thread::sleep_for(milliseconds(40));
    EXPECT_EQ(fires.load(), 1);
  }
}

TEST(TimerSourceTest, SuspendedTimerDoesNotFireAndDeliversOnceOnResume) {
  auto queue = Queue::createSerial("test.suspended-timer");
  auto timer = TimerSource::create(queue);
  std::atomic<int> fires{0};
  Semaphore fired(0);
  timer->setEventHandler([&] {
    ++fires;
    fired.signal();
  });
  // A new source stays suspended until its first resume; the deadline that
  // passed meanwhile is delivered then, once.
  timer->setTimer(0.005, 0, 0);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(fires.load(), 0);
  timer->resume();
  ASSERT_TRUE(fired.wait(5));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(fires.load(), 1);

  // A repeating timer stops while suspended and goes on after resume.
  timer->setTimer(0.005, 0.005, 0);
  ASSERT_TRUE(fired.wait(5));
  timer->suspend();
  queue->sync([] {});  // a run queued before the suspend is held, not run
  int whileSuspended = fires.load();
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(fires.load(), whileSuspended);
  while (fired.tryWait()) {
  }
  timer->resume();
  EXPECT_TRUE(fired.wait(5));
  timer->cancel();
}

TEST(TimerSourceTest, NoHandlerStartsAfterCancelReturns) {
  // A fast timer on a concurrent queue races with cancel from outside.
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
    ASSERT_TRUE(firstFire.wait(5));
    timer->cancel();
    cancelReturned = true;
    ASSERT_TRUE(cancelHandled.wait(5));
    EXPECT_FALSE(lateStart.load());
    EXPECT_FALSE(overlapped.load()) << "handler runs overlapped each other or the cancel handler";
  }
}

TEST(TimerSourceTest, CancelFromInsideTheHandler) {
  auto queue = Queue::createSerial("test.self-cancel");
  auto timer = TimerSource::create(queue);
  std::atomic<int> fires{0};
  Semaphore cancelled(0);
  std::weak_ptr<TimerSource> weak = timer;
  // The handler holds the timer; cancelling releases the handler and so the timer.
  timer->setEventHandler([&fires, timer] {
    ++fires;
    timer->cancel();
  });
  timer->setCancelHandler([&] { cancelled.signal(); });
  timer->setTimer(0, 0.005, 0);
  timer->resume();
  timer.reset();
  ASSERT_TRUE(cancelled.wait(5));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(fires.load(), 1);
  queue->sync([] {});
  EXPECT_TRUE(weak.expired());
}

TEST(TimerSourceTest, SetTimerAgainReplacesTheSchedule) {
  auto timer = TimerSource::create(Queue::createSerial("test.reset"));
  std::atomic<int> fires{0};
  timer->setEventHandler([&] { ++fires; });
  timer->setTimer(0.02, 0, 0);
  timer->setTimer(10, 0, 0);
  timer->resume();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(fires.load(), 0);
  timer->cancel();
}

}  // namespace
}  // namespace tessera::dispatch
