/*
 * Checks how long requests are held back after a failure and what lifts the wait. The first test
 * asks the interval function directly, by kind of event and count. The second takes one controller
 * through failures and a success on a manual clock, so a day passes without waiting.
 */
#include <gtest/gtest.h>

#include "tests/installations/InstallationsTesting.h"
#include "installations/RUDInstallationsBackoffController.h"
#include "platform/base/Clock.h"

#include <cmath>
#include <cstdint>

namespace tessera {
namespace {

TEST(RUDInstallationsBackoffTest, IntervalsGrowWithRecoverableErrorsAndCap) {
  // The wait is 2^n seconds plus a part below one second: n = 3 gives at least 8 and less than 9.
  for (int64_t n = 1; n <= 10; ++n) {
    const double interval = RUDInstallationsBackoffEventData::backoffTimeIntervalWithEvent(1, n);
    EXPECT_GE(interval, std::ldexp(1.0, static_cast<int>(n)));
    EXPECT_LT(interval, std::ldexp(1.0, static_cast<int>(n)) + 1.0);
  }
  // 2^11 would be 2048, above the cap of 1800. INT64_MAX shows that a huge count ends at the cap
  // too.
  for (int64_t n : {int64_t{11}, int64_t{12}, int64_t{100}, INT64_MAX}) {
    EXPECT_EQ(RUDInstallationsBackoffEventData::backoffTimeIntervalWithEvent(1, n), 1800);
  }
  EXPECT_EQ(RUDInstallationsBackoffEventData::backoffTimeIntervalWithEvent(2, 1), 86400);
  EXPECT_EQ(RUDInstallationsBackoffEventData::backoffTimeIntervalWithEvent(0, 5), 0);
  EXPECT_EQ(RUDInstallationsBackoffEventData::backoffTimeIntervalWithEvent(7, 1), 0);
}

TEST(RUDInstallationsBackoffTest, RequestsAreGatedByTheLastOutcome) {
  base::ManualClockScope clock;
  RUDInstallationsBackoffController controller;
  EXPECT_TRUE(controller.isNextRequestAllowed());

  controller.registerEvent(RUDInstallationsBackoffEventRecoverableFailure);
  // A first failure blocks for 2 to 3 seconds, so 1.9 is too early and 3.0 is late enough whatever
  // the added part.
  clock.advance(1.9);
  EXPECT_FALSE(controller.isNextRequestAllowed());
  clock.advance(1.1);
  EXPECT_TRUE(controller.isNextRequestAllowed());

  controller.registerEvent(RUDInstallationsBackoffEventRecoverableFailure);
  controller.registerEvent(RUDInstallationsBackoffEventRecoverableFailure);
  // Failures of the same kind add up; a failure of another kind starts again at 1.
  EXPECT_EQ(controller.lastEventData()->eventCount(), 3);
  controller.registerEvent(RUDInstallationsBackoffEventUnrecoverableFailure);
  EXPECT_EQ(controller.lastEventData()->eventCount(), 1);
  clock.advance(86399);
  EXPECT_FALSE(controller.isNextRequestAllowed());
  controller.registerEvent(RUDInstallationsBackoffEventSuccess);
  EXPECT_TRUE(controller.isNextRequestAllowed());

  // A clock set back before the last event keeps requests refused, even
  // after a success, until it passes that event again.
  base::ManualClockScope setBack(std::make_shared<base::ManualClock>(clock.clock().wallTime() - 10));
  EXPECT_FALSE(controller.isNextRequestAllowed());
  // This reaches the instant of the success again, which is enough because a success adds no wait.
  setBack.advance(10);
  EXPECT_TRUE(controller.isNextRequestAllowed());
}

}  // namespace
}  // namespace tessera
