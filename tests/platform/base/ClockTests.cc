#include "platform/base/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/common/Wait.h"

namespace tessera::base {
namespace {

TEST(ClockTest, ManualClockStandsStillUntilAdvancedAndMovesEveryReadingAlike) {
  ManualClockScope scope(std::make_shared<ManualClock>(1'000'000.0, 50.0));
  std::shared_ptr<Clock> clock = Clock::current();
  ASSERT_EQ(clock.get(), &scope.clock());
  const Clock::TimePoint start = clock->monotonicNow();
  EXPECT_EQ(clock->wallTime(), 1'000'000.0);
  EXPECT_EQ(clock->uptime(), 50.0);
  EXPECT_FALSE(clock->movesByItself());

  scope.advance(2.5);
  EXPECT_EQ(clock->wallTime(), 1'000'002.5);
  EXPECT_EQ(clock->uptime(), 52.5);
  EXPECT_EQ(clock->monotonicNow() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(Clock::deadlineAfter(1) - start, std::chrono::milliseconds(3500));
  EXPECT_THROW(scope.advance(-1), std::invalid_argument);
  EXPECT_EQ(clock->uptime(), 52.5) << "a refused step moved the clock";
}

TEST(ClockTest, ScopesRestoreTheClockThatWasCurrentBefore) {
  const std::shared_ptr<Clock> system = Clock::system();
  ASSERT_EQ(Clock::current(), system);
  {
    ManualClockScope outer;
    {
      ManualClockScope inner;
      EXPECT_EQ(Clock::current().get(), &inner.clock());
    }
    EXPECT_EQ(Clock::current().get(), &outer.clock());
  }
  EXPECT_EQ(Clock::current(), system);
  EXPECT_TRUE(system->movesByItself());

  // nullptr restores the system clock and hands back the one it replaced.
  auto manual = std::make_shared<ManualClock>();
  EXPECT_EQ(Clock::setClockForTesting(manual), system);
  EXPECT_EQ(Clock::setClockForTesting(nullptr), manual);
  EXPECT_EQ(Clock::current(), system);
}

// A waiter that entered its wait on the manual clock; the test advances the
// clock only once the waiter is known to be inside the wait.
struct TimedWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool condition = false;
  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::thread thread;

  explicit TimedWaiter(double seconds) {
    const size_t before = ClockWaiter::count();
    thread = std::thread([this, seconds] {
      std::unique_lock lock(mutex);
      result = Clock::waitUntil(cv, lock, Clock::deadlineAfter(seconds), [this] { return condition; });
      returned = true;
    });
    EXPECT_TRUE(test::waitUntil([before] { return ClockWaiter::count() > before; }))
        << "the waiter never entered its wait";
  }
  ~TimedWaiter() {
    if (thread.joinable()) thread.join();
  }
};

TEST(ClockTest, AdvancingWakesATimedWaitExactlyAtItsDeadline) {
  ManualClockScope scope;
  TimedWaiter waiter(30);
  // advance returns once the waiter has looked at the new time: no window of
  // real time is needed to see that it is still waiting.
  scope.clock().advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(waiter.returned.load()) << "woke before its deadline";
  scope.clock().advance(std::chrono::nanoseconds(1));
  waiter.thread.join();
  EXPECT_TRUE(waiter.returned.load());
  EXPECT_FALSE(waiter.result.load());

  // The condition, not the clock, ends the wait when it comes first.
  TimedWaiter notified(30);
  {
    std::lock_guard lock(notified.mutex);
    notified.condition = true;
  }
  notified.cv.notify_all();
  notified.thread.join();
  EXPECT_TRUE(notified.result.load());
}

TEST(ClockTest, RestoringTheSystemClockWakesWaitsMadeOnTheManualOne) {
  auto manual = std::make_shared<ManualClock>();
  Clock::setClockForTesting(manual);
  // Due in 0.05 s of the manual clock, which never moves: only the switch to
  // the system clock, whose time passes, lets the wait end.
  TimedWaiter waiter(0.05);
  Clock::setClockForTesting(nullptr);
  waiter.thread.join();
  EXPECT_FALSE(waiter.result.load());
}

}  // namespace
}  // namespace tessera::base
