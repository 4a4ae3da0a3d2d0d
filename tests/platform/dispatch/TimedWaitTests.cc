// The layer's timed waits end at a deadline of the current clock: on a manual
// clock, exactly when it is advanced to the deadline, never before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "tests/common/Wait.h"

namespace tessera::dispatch {
namespace {

struct TimedWaitCase {
  const char* name;
  // Waits up to `seconds` for something that never comes; returns its result.
  std::function<bool(double seconds)> wait;
};

TEST(TimedWaitTest, EachTimedWaitEndsWhenTheClockReachesItsDeadline) {
  Semaphore semaphore(0);
  auto group = Group::create();
  group->enter();
  const TimedWaitCase cases[] = {
      {"Semaphore::wait", [&](double seconds) { return semaphore.wait(seconds); }},
      {"Group::wait", [&](double seconds) { return group->wait(seconds); }},
      // Off the main thread, runUntil merely waits.
      {"RunLoop::runUntil", [](double seconds) { return RunLoop::runUntil([] { return false; }, seconds); }},
  };
  for (const TimedWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClockScope clock;
    const size_t waitersBefore = base::ClockWaiter::count();
    std::atomic<bool> returned{false};
    std::atomic<bool> result{true};
    std::thread waiter([&] {
      result = c.wait(30);
      returned = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return base::ClockWaiter::count() > waitersBefore; }))
        << "the wait never started";
    // advance returns once the waiter has seen the new time.
    clock.clock().advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(returned.load()) << "the wait ended before its deadline";
    clock.clock().advance(std::chrono::nanoseconds(1));
    waiter.join();
    EXPECT_FALSE(result.load()) << "reported success without the event";
  }
  group->leave();
}

}  // namespace
}  // namespace tessera::dispatch
