/*
 * Holds a notification center to its promises about who a post reaches, where the block runs and
 * what a removal guarantees. An observer without a queue is called inside the post itself; one
 * with a queue is called there, so those tests drain the queue before they look. The token from
 * adding an observer is what ends it, and the blocks capture locals of their test by reference.
 * The later tests set removal against deliveries that are running, queued or posted from several
 * threads.
 */
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "tests/common/Wait.h"

namespace tessera::foundation {
namespace {

// An empty name matches every name and a null sender every sender. Thus the Ping from `other`
// skips only the observer tied to `sender`, and Pong reaches only the last one. Calls are expected
// in the order the observers were added.
TEST(NotificationCenterTest, DeliversSynchronouslyToMatchingObservers) {
  NotificationCenter center;
  int sender = 0, other = 0;
  std::vector<std::string> calls;
  auto byName = center.addObserver("Ping", nullptr, nullptr, [&](const Notification& n) {
    // A post without user info reads as an empty string here, hence the bare "name:Ping:" expected
    // below.
    calls.push_back("name:" + n.name + ":" + n.userInfo["k"].asString());
  });
  auto bySender = center.addObserver("Ping", &sender, nullptr, [&](const Notification&) { calls.push_back("sender"); });
  auto everything = center.addObserver("", nullptr, nullptr, [&](const Notification& n) { calls.push_back("all:" + n.name); });

  center.post("Ping", &sender, Value::dictionary({{"k", "v"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"name:Ping:v", "sender", "all:Ping"}));

  calls.clear();
  center.post("Ping", &other);
  center.post("Pong");
  EXPECT_EQ(calls, (std::vector<std::string>{"name:Ping:", "all:Ping", "all:Pong"}));
  center.removeObserver(byName);
  center.removeObserver(bySender);
  center.removeObserver(everything);
}

TEST(NotificationCenterTest, DeliversOnTheObserversQueue) {
  auto center = NotificationCenter::defaultCenter();
  EXPECT_EQ(center, NotificationCenter::defaultCenter());
  auto queue = dispatch::Queue::createSerial("test.notifications");
  std::atomic<bool> onQueue{false};
  std::atomic<int> count{0};
  auto token = center->addObserver("Queued", nullptr, queue, [&](const Notification& n) {
    onQueue = queue->isCurrent();
    count += static_cast<int>(n.userInfo["n"].asInt64());
  });
  center->post("Queued", nullptr, Value::dictionary({{"n", 2}}));
  // The queue is serial, so this empty block runs after the delivery queued before it; once it
  // returns, the count is final.
  queue->sync([] {});
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(count, 2);
  center->removeObserver(token);
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledAgain) {
  NotificationCenter center;
  int laterCalls = 0;
  // Declared ahead of the first observer, whose block captures it by reference and reads it only
  // when a post arrives.
  NotificationObserverToken later;
  // The first observer removes the second in the middle of a delivery.
  auto first = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { center.removeObserver(later); });
  later = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++laterCalls; });
  center.post("N");
  center.post("N");
  EXPECT_EQ(laterCalls, 0);

  // An observer may remove itself; its block is not called again.
  int selfCalls = 0;
  NotificationObserverToken self;
  self = center.addObserver("S", nullptr, nullptr, [&](const Notification&) {
    ++selfCalls;
    // Runs inside the very call it ends, so a removal that waited for that call here would never
    // return.
    center.removeObserver(self);
  });
  center.post("S");
  center.post("S");
  EXPECT_EQ(selfCalls, 1);

  // Deliveries already queued are dropped once the observer is removed.
  auto queue = dispatch::Queue::createSerial("test.removal");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  // Occupies the serial queue, so the delivery posted below is still waiting behind it when its
  // observer is removed.
  queue->async([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  std::atomic<int> queuedCalls{0};
  auto queued = center.addObserver("Q", nullptr, queue, [&](const Notification&) { ++queuedCalls; });
  center.post("Q");
  center.removeObserver(queued);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  queue->sync([] {});
  EXPECT_EQ(queuedCalls, 0);
  center.removeObserver(first);
  center.removeObserver(nullptr);
}

TEST(NotificationCenterTest, RemovalWaitsForACallRunningOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> entered{false}, removing{false}, removed{false}, finished{false};
  std::atomic<pid_t> remover{0};
  // The call goes on until the removal is seen asleep in its wait (or has
  // returned without waiting, which fails below).
  auto token = center.addObserver("Slow", nullptr, nullptr, [&](const Notification&) {
    entered = true;
    EXPECT_TRUE(test::waitUntil([&] { return removed || (removing && test::threadIsAsleep(remover)); }))
        << "the removal neither waited nor returned";
    finished = true;
  });
  std::thread poster([&] { center.post("Slow"); });
  ASSERT_TRUE(test::waitUntil([&] { return entered.load(); }));
  bool finishedWhenRemoved = false;
  std::thread removal([&] {
    remover = ::gettid();
    removing = true;
    center.removeObserver(token);
    // Copied before `removed` is set: that flag also ends the block's wait, and `finished` could
    // then turn true too late to mean anything.
    finishedWhenRemoved = finished;
    removed = true;
  });
  removal.join();
  poster.join();
  EXPECT_TRUE(finishedWhenRemoved) << "the removal returned while the call still ran";
}

TEST(NotificationCenterTest, ConcurrentPostsAddsAndRemovalsAreSafe) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto token = center.addObserver("C", nullptr, nullptr, [&](const Notification&) { ++calls; });
        center.post("C");
        center.removeObserver(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 200 posts; a post may also reach observers the other threads have registered
  // at that moment, so the total can be higher.
  EXPECT_GE(calls, 800);  // each thread sees at least its own observer every time
}

}  // namespace
}  // namespace tessera::foundation
