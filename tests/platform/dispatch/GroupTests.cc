/*
 * Exercises how a group counts outstanding work, whether it comes through async() or a bare
 * enter() and leave() pair. A caller learns that the count is back at zero by blocking in wait()
 * or by having notify() submit a block to a queue. The blocks capture locals by reference, so the
 * tests wait for them before returning.
 */
#include "platform/dispatch/Group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace tessera::dispatch {
namespace {

TEST(GroupTest, WaitReturnsOnceEveryMemberFinished) {
  auto group = Group::create();
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    group->async(i % 2 ? Queue::global() : Queue::createSerial("test.member"), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++finished;
    });
  }
  // Counts the delayed block by hand before it is scheduled, so wait() cannot finish without it: 8
  // async members plus this one make 9.
  group->enter();
  Queue::global()->after(0.02, [&] {
    ++finished;
    group->leave();
  });
  EXPECT_TRUE(group->wait(60));
  EXPECT_EQ(finished.load(), 9);
  EXPECT_TRUE(group->wait(0)) << "an empty group never waits";
}


TEST(GroupTest, NotifyRunsOnItsQueueAfterTheLastMember) {
  auto group = Group::create();
  auto queue = Queue::createSerial("test.notified");
  std::atomic<int> members{0};
  std::atomic<int> seenByNotify{-1};
  std::atomic<bool> onQueue{false};
  Semaphore notified(0);
  Semaphore release(0);
  group->async(Queue::global(), [&] {
    release.wait(5);
    ++members;
  });
  group->notify(queue, [&] {
    seenByNotify = members.load();
    onQueue = queue->isCurrent();
    notified.signal();
  });
  // The member is still parked on `release`, so this wait has to time out.
  EXPECT_FALSE(notified.wait(0.02)) << "notify ran with a member outstanding";
  release.signal();
  ASSERT_TRUE(notified.wait(5));
  EXPECT_EQ(seenByNotify.load(), 1);
  EXPECT_TRUE(onQueue.load());

  // On an empty group the notification is submitted at once.
  group->notify(queue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(5));
}

TEST(GroupDeathTest, UnbalancedLeaveAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Group::create()->leave(), "without a matching enter");
}

}  // namespace
}  // namespace tessera::dispatch
