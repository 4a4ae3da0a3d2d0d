#include "platform/ui/Timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/RunLoop.h"
#include "tests/common/Wait.h"

namespace tessera::ui {
namespace {

TEST(TimerTest, RepeatingAndOneShotTimersOnTheMainRunLoop) {
  int repeats = 0, once = 0;
  bool onMain = true;
  auto repeating = Timer::scheduledTimer(0.01, true, [&](const std::shared_ptr<Timer>& timer) {
    onMain = onMain && dispatch::RunLoop::isMainThread();
    if (++repeats == 3) timer->invalidate();
  });
  std::weak_ptr<Timer> oneShot = Timer::scheduledTimer(0.01, false, [&](const std::shared_ptr<Timer>&) { ++once; });
  // Scheduled timers live on without being held by the caller.
  EXPECT_FALSE(oneShot.expired());
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return repeats == 3 && once == 1; }, test::kWaitDeadlineSeconds));
  dispatch::RunLoop::runUntil([] { return false; }, 0.1);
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
  dispatch::RunLoop::runUntil([] { return false; }, 0.15);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tessera::ui
