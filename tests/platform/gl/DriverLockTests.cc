#include "platform/gl/DriverLock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/common/Wait.h"

namespace tessera::gl {
namespace {

// Threads that take the lock, and take it again inside, are inside one at a
// time, and each knows when it holds it.
TEST(DriverLockTest, OneThreadAtATimeTakingItAgainFreely) {
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> wrongHeld{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (DriverLock::isHeld()) ++wrongHeld;
        DriverLock outer;
        const int now = ++inside;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        // A nested take, in a function of its own as the analysis wants it.
        [&] {
          DriverLock nested;
          if (!DriverLock::isHeld()) ++wrongHeld;
        }();
        if (!DriverLock::isHeld()) ++wrongHeld;
        std::this_thread::yield();
        --inside;
      }
      if (DriverLock::isHeld()) ++wrongHeld;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_EQ(wrongHeld.load(), 0);
}

// A holder waiting for another thread lets the lock go for the wait, however
// deeply it holds it, and holds it as deeply again afterwards; without a
// hold, Released does nothing.
TEST(DriverLockTest, ReleasedLetsAnotherThreadInForTheWait) {
  {
    DriverLock::Released nothingHeld;
    EXPECT_FALSE(DriverLock::isHeld());
  }
  EXPECT_FALSE(DriverLock::isHeld());

  DriverLock outer;
  std::atomic<bool> otherWasIn{false};
  std::thread other;
  [&] {
    DriverLock nested;
    other = std::thread([&] {
      DriverLock lock;
      otherWasIn = true;
    });
    {
      DriverLock::Released released;
      EXPECT_FALSE(DriverLock::isHeld());
      EXPECT_TRUE(test::waitUntil([&] { return otherWasIn.load(); }))
          << "the other thread never got the lock the waiting holder let go";
    }
    EXPECT_TRUE(DriverLock::isHeld());
  }();
  EXPECT_TRUE(DriverLock::isHeld());  // the outer hold is still there
  other.join();
}

#ifndef NDEBUG
// A lock taken inside the driver lock keeps its order at run time, where the
// analysis cannot check it: letting the driver lock go (at the end of its
// hold, or for a wait) while holding the inner lock aborts, as does taking
// the inner lock without the driver lock.
TEST(DriverLockDeathTest, InnerLockOutOfOrderAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static DriverInnerMutex inner;
  // Each breach runs where the analysis cannot see it, as a breach would.
  auto takeInnerAlone = []() NO_THREAD_SAFETY_ANALYSIS { inner.lock(); };
  auto letDriverGoFirst = []() NO_THREAD_SAFETY_ANALYSIS {
    {
      DriverLock driver;
      inner.lock();
    }
  };
  auto releaseForWaitInside = []() NO_THREAD_SAFETY_ANALYSIS {
    DriverLock driver;
    inner.lock();
    DriverLock::Released released;
  };
  EXPECT_DEATH(takeInnerAlone(), "order broken: a lock that is taken inside the driver lock was taken without it");
  EXPECT_DEATH(letDriverGoFirst(), "order broken: the driver lock was let go before a lock taken inside it");
  EXPECT_DEATH(releaseForWaitInside(), "order broken: the driver lock was let go for a wait");
  EXPECT_DEATH(DriverLock::assertHeld(), "GL driver lock not held");

  // In order, nothing happens.
  DriverLock driver;
  {
    DriverInnerLock lock(inner);
    [] { DriverLock nested; }();
  }
  DriverLock::Released released;
}
#endif

}  // namespace
}  // namespace tessera::gl
