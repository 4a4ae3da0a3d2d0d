/*
 * Checks the worker-queue scheduler, which turns exceptions and null blocks into log lines instead
 * of letting them stop the queue, and the alarm, which runs one block on a queue after a delay.
 * The scheduler tests use real queues and wait for a flag, a signal or a log line. The alarm tests
 * hold a manual clock: advancing it makes a timer due, and flush then lets the queued block finish
 * before the counts are read.
 */
#include "measurement/base/APMScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "measurement/base/APMAlarm.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "support/utilities/RULLogger.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

TEST(APMSchedulerTest, ThrowingBlocksAreLoggedAndTheQueueGoesOn) {
  APMScheduler scheduler("zoz.revavi.dave.worker");
  test::LogCapture log;
  std::atomic<bool> next{false};
  scheduler.scheduleOnWorkerQueueBlockID("APMMeasurement:1", [] { throw std::runtime_error("boom"); });
  scheduler.scheduleOnWorkerQueueBlockID("APMMeasurement:2", [&] { next = true; });
  scheduler.scheduleOnWorkerQueueBlockID("APMMeasurement:3", nullptr);
  // The flag from block 2 proves that the throw in block 1 didn't end the queue. It has to be
  // waited for, since these calls queue their blocks and return.
  ASSERT_TRUE(test::waitUntil([&] { return next.load(); }));
  ASSERT_TRUE(log.waitForLine("[I-ACS030000] Exception on worker queue. Block ID=APMMeasurement:1. Exception: boom"));
  ASSERT_TRUE(log.waitForLine("[I-ACS030005] Nil block dispatched asynchronously on worker queue. Block ID=APMMeasurement:3."));

  // A throw in a synchronous block doesn't reach the caller either. It leaves two lines, one for
  // the exception and one for the failed task.
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMAnalytics:4", [] { throw std::logic_error("sync boom"); });
  ASSERT_TRUE(log.waitForLine("[I-ACS030003] Exception on worker queue when processing sync block. Block ID=APMAnalytics:4"));
  ASSERT_TRUE(log.waitForLine("[I-ACS030004] Synchronous task failed. Block ID=APMAnalytics:4"));
  bool ran = false;
  // The call returns only after the block has run on the worker queue, so ran can be a plain bool.
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMAnalytics:5", [&] { ran = scheduler.workerQueue()->isCurrent(); });
  EXPECT_TRUE(ran);
}

TEST(APMSchedulerTest, BackgroundCheckLogsOnTheMainThread) {
  test::LogCapture log;
  // The test body runs on the main thread, so the check answers false. An empty method name is
  // replaced by a placeholder in the log line.
  EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(""));
  ASSERT_TRUE(log.waitForLine("[I-ACS030001] Method <empty method name> should execute on background thread"));
  bool background = false;
  test::Signal done;
  dispatch::Queue::global()->async([&] {
    background = APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
    done.set();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(background);
}

class APMAlarmTest : public testing::Test {
 protected:
  // The level is shared by the whole process, so TearDown sets 5 again for the tests that follow.
  void SetUp() override { RULLoggerSetLevel(7); }
  void TearDown() override { RULLoggerSetLevel(5); }
  // Lets every block the queue was handed run.
  void flush() { queue_->sync([] {}); }

  base::ManualClockScope clock_;
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("alarm");
};

TEST_F(APMAlarmTest, RescheduledAlarmFiresOnceWithTheLaterBlock) {
  APMAlarm alarm(queue_, "Measurement timer");
  std::atomic<int> first{0}, second{0};
  alarm.runAfterDelay(10, [&] { ++first; });
  clock_.advance(1);
  alarm.runAfterDelay(10, [&] { ++second; });
  ASSERT_TRUE(alarm.scheduledTimestamp());
  // The delay counts from the second call, which puts the deadline 11 s after the first one.
  EXPECT_DOUBLE_EQ(alarm.scheduledTimestamp()->timeIntervalSince1970(), clock_.clock().wallTime() + 10);
  clock_.advance(9.5);
  flush();
  EXPECT_EQ(first + second, 0) << "10.5 s after the first call: neither is due";
  // This reaches 11.5 s after the first call, past the deadline at 11 s. The replaced block must
  // not run even now.
  clock_.advance(1);
  flush();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(alarm.scheduledTimestamp());
  EXPECT_FALSE(alarm.hasActiveTimer());
  clock_.advance(100);
  flush();
  EXPECT_EQ(second, 1);
}

TEST_F(APMAlarmTest, BlockMayRescheduleItsAlarm) {
  APMAlarm alarm(queue_, "Session timer");
  std::atomic<int> runs{0};
  // The block takes itself by reference to hand itself back to the alarm, so it must outlive its
  // last run. It also schedules while the alarm is still firing: if the alarm dropped its state
  // after the block and not before, the new timer would be lost.
  std::function<void()> again = [&] {
    if (++runs < 3) alarm.runAfterDelay(5, again);
  };
  alarm.runAfterDelay(5, again);
  // Four steps for three runs: the third run doesn't reschedule, so the fourth step finds no
  // timer.
  for (int i = 0; i < 4; ++i) {
    clock_.advance(5);
    flush();
  }
  EXPECT_EQ(runs, 3);
}

TEST_F(APMAlarmTest, CancelLogsOnlyAPendingAlarmAndEmptyNameIsTimer) {
  test::LogCapture log;
  APMAlarm alarm(queue_, "");
  alarm.cancel();
  std::atomic<bool> ran{false};
  alarm.runAfterDelay(3, [&] { ran = true; });
  alarm.cancel();
  clock_.advance(5);
  flush();
  EXPECT_FALSE(ran);
  alarm.runAfterDelay(1, [] {});
  clock_.advance(1);
  flush();
  // Lines still on their way would spoil the count, so the logger is drained first. The two cancel
  // lines expected belong to the 3 s alarm canceled by hand and the 1 s alarm that fired.
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("Timer canceled").size(), 2u) << "idle cancel logs nothing; a firing cancels too";
  EXPECT_TRUE(log.contains("[I-ACS002001] Timer fired"));
  EXPECT_TRUE(log.contains("[I-ACS002002] Timer scheduled to fire in approx. (s): 3"));
  alarm.runAfterDelay(1, nullptr);
  ASSERT_TRUE(log.waitForLine("[I-ACS002000] Timer tried to schedule an empty block"));
}

}  // namespace
}  // namespace tessera
