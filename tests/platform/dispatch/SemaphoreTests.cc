/*
 * Tests permits on a counting semaphore, then the one-time initialiser built for several threads.
 * A signal adds a permit and a successful wait uses one up, so each test balances the two and
 * checks that nothing is left over. Contention comes from real threads, which are joined before
 * the results are read.
 */
#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/Once.h"
#include "platform/dispatch/Queue.h"

namespace tessera::dispatch {
namespace {

// Timing out is tested with the other timed waits (TimedWaitTests.cc).
TEST(SemaphoreTest, WaitTakesAPermitSignalledMeanwhile) {
  Semaphore semaphore(0);
  EXPECT_FALSE(semaphore.tryWait());
  Queue::global()->after(0.01, [&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(60));
  EXPECT_FALSE(semaphore.tryWait()) << "the permit was taken once";
}

TEST(SemaphoreTest, CountsPermits) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.tryWait());
  // Takes the second and last permit without blocking, so the next attempt must fail.
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.tryWait());
  semaphore.signal();
  semaphore.signal();
  EXPECT_TRUE(semaphore.wait());
  EXPECT_TRUE(semaphore.wait());
  EXPECT_FALSE(semaphore.wait(0));
  EXPECT_THROW(Semaphore(-1), std::invalid_argument);
}

TEST(SemaphoreTest, OneSignalWakesOneWaiter) {
  Semaphore semaphore(0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // The timeout lets the two threads that get no permit give up; otherwise the joins below
      // would hang.
      if (semaphore.wait(0.2)) ++woken;
    });
  }
  semaphore.signal();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(OnceTest, RunsOnceUnderContentionAndLosersWaitForTheWinner) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::atomic<bool> sawUnfinished{false};
  std::atomic<bool> initialised{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once(flag, [&] {
        ++runs;
        // Keeps the winner busy so that the others arrive while it is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        initialised = true;
      });
      // Checked right after once() returns: a loser let through early would find the flag still
      // false.
      if (!initialised.load()) sawUnfinished = true;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(sawUnfinished.load());
}

}  // namespace
}  // namespace tessera::dispatch
