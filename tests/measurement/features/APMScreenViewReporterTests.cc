#include "measurement/features/APMScreenViewReporter.h"

#include <gtest/gtest.h>

#include "measurement/store/APMAEU.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"

namespace tessera {
namespace {

TEST(APMScreenViewReporterTest, ForegroundFollowsTheApplication) {
  auto center = foundation::NotificationCenter::defaultCenter();
  APMScreenViewReporter::sharedInstance();  // observing from now on
  APMScreenViewReporter reporter;
  EXPECT_FALSE(reporter.isAppActive());
  EXPECT_FALSE(reporter.appHasBeenInitialized()) << "launching";
  center->post(ui::kApplicationDidBecomeActiveNotification);
  EXPECT_TRUE(reporter.isAppActive());
  EXPECT_TRUE(reporter.appHasBeenInitialized());
  center->post(ui::kApplicationWillResignActiveNotification);
  EXPECT_FALSE(reporter.isAppActive());
  EXPECT_TRUE(reporter.appHasBeenInitialized()) << "never goes back";

  center->post(ui::kApplicationDidBecomeActiveNotification);
  EXPECT_TRUE(APMIsAppActive()) << "the shared reporter follows too";
  center->post(ui::kApplicationWillResignActiveNotification);
  EXPECT_FALSE(APMIsAppActive());
}

}  // namespace
}  // namespace tessera
