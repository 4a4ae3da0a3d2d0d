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
        {
          DriverLock nested;
          if (!DriverLock::isHeld()) ++wrongHeld;
        }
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
  {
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
  }
  EXPECT_TRUE(DriverLock::isHeld());  // the outer hold is still there
  other.join();
}

}  // namespace
}  // namespace tessera::gl
