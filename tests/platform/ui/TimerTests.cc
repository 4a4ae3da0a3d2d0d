#include "platform/ui/Timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"

namespace tessera::ui {
namespace {

// Moves the clock on by `seconds` and runs what came due on the main queue:
// an advance returns once every timer then due has been handed to it.
void advanceAndDrain(base::ManualClock& clock, double seconds) {
  clock.advance(seconds);
  dispatch::RunLoop::runUntil([] { return false; }, 0);
}

TEST(TimerTest, RepeatingAndOneShotTimersOnTheMainRunLoop) {
  base::ManualClockScope clock;
  int repeats = 0, once = 0;
  bool onMain = true;
  auto repeating = Timer::scheduledTimer(0.01, true, [&](const std::shared_ptr<Timer>& timer) {
    onMain = onMain && dispatch::RunLoop::isMainThread();
    if (++repeats == 3) timer->invalidate();
  });
  std::weak_ptr<Timer> oneShot = Timer::scheduledTimer(0.01, false, [&](const std::shared_ptr<Timer>&) { ++once; });
  // Scheduled timers live on without being held by the caller.
  EXPECT_FALSE(oneShot.expired());
  for (int period = 0; period < 3; ++period) advanceAndDrain(clock.clock(), 0.01);
  EXPECT_EQ(repeats, 3);
  EXPECT_EQ(once, 1);
  // Ten more periods, in which a timer still running would fire again.
  for (int period = 0; period < 10; ++period) advanceAndDrain(clock.clock(), 0.01);
  EXPECT_EQ(repeats, 3);
  EXPECT_EQ(once, 1);
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(repeating->isValid());
  // A one-shot timer lets itself go after firing.
  EXPECT_TRUE(oneShot.expired());

  // fire() runs the block at once; invalidate() stops what was scheduled.
  int fired = 0;
  auto later = Timer::scheduledTimer(0.05, true, [&](const std::shared_ptr<Timer>&) { ++fired; });
  later->fire();
  EXPECT_EQ(fired, 1);
  later->invalidate();
  advanceAndDrain(clock.clock(), 0.15);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tessera::ui
