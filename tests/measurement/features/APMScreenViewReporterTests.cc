/*
 * Drives the screen view reporter through posted application notifications, a key window with
 * navigation controllers, and direct naming calls. Accepted names and appearances are checked
 * through the "_vs" events the recorder caught, refused calls through counts of log codes. Outside
 * the first test the reporter under test is the process-wide shared one, so each test clears the
 * recorder or counts from the view its own window logs on appearing. Log counts are read last,
 * after the shared logger has been drained.
 */
#include "measurement/features/APMScreenViewReporter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/APMAEU.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/features/APMScreen.h"
#include "measurement/features/APMViewControllerTracking.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/NavigationController.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/ScreenTesting.h"

namespace tessera {
namespace {

TEST(APMScreenViewReporterTest, ForegroundFollowsTheApplication) {
  auto center = foundation::NotificationCenter::defaultCenter();
  APMScreenViewReporter::sharedInstance();  // observing from now on
  // A second reporter built here starts out inactive and has to follow the same notifications as
  // the shared one.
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

using Home = test::NamedController<11>;
using Detail = test::NamedController<12>;
using LongNamed = test::NamedController<13>;

using ScreenNamingTest = test::ScreenTest;

// The five digits complete the prefix, so "31001" counts the lines containing "I-ACS031001".
int count(const test::LogCapture& log, const std::string& code) {
  return static_cast<int>(log.linesContaining("I-ACS0" + code).size());
}

TEST_F(ScreenNamingTest, NamingTheTopScreenLogsItOnceAndItsControllerKeepsTheName) {
  test::LogCapture log;
  auto reporter = APMScreenViewReporter::sharedInstance();
  reporter->setScreenName("Early", std::nullopt);  // nothing has appeared in a key window yet
  auto home = std::make_shared<Home>("App.HomeScreen");
  auto navigation = ui::NavigationController::create(home);
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  // Showing the window logs a view for the home controller. Dropping it makes index 0 below the
  // first view caused by naming.
  recorder.clear();

  struct Refused {
    std::optional<std::string> name, className;
    std::string code;
  };
  // An empty string is refused, while nullopt means the argument was not given. The lengths 120
  // and 101 lie beyond the limit of 100 characters. Two rows fail on the name and two on the
  // class, which gives the counts of 2 and 2 checked at the end.
  const Refused refused[] = {
      {"", std::nullopt, "31001"},
      {std::string(120, 'n'), std::nullopt, "31001"},
      {std::nullopt, "", "31002"},
      {"Home", std::string(101, 'c'), "31002"},
  };
  for (const Refused& r : refused) reporter->setScreenName(r.name, r.className);
  EXPECT_TRUE(recorder.named("_vs").empty());

  reporter->setScreenName("Settings", std::nullopt);
  reporter->setScreenName("Settings", std::nullopt);  // nothing changes: no second "_vs"
  // Exactly 100 characters is still accepted. The same kind of name with 101 is refused in the
  // next test.
  const std::string longest(100, 'n');
  reporter->setScreenName(longest, "Custom");
  auto views = recorder.named("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].text("_sn"), "Settings");
  EXPECT_EQ(views[0].text("_sc"), "HomeScreen") << "the controller's class, without the module prefix";
  EXPECT_EQ(views[0].text("_pc"), "HomeScreen");
  EXPECT_EQ(views[1].text("_sn"), longest);
  EXPECT_EQ(views[1].text("_sc"), "Custom");
  // The previous name comes from the screen that was current before: "Settings" was replaced by
  // the long name on the same controller.
  EXPECT_EQ(views[1].text("_pn"), "Settings");
  std::optional<std::string> name, className;
  reporter->getScreenName(&name, &className);
  EXPECT_EQ(name, longest);
  EXPECT_EQ(className, "Custom");

  // Back from another screen, the named controller shows its name again.
  navigation->pushViewController(std::make_shared<Detail>("DetailScreen"), false);
  // The push logs views[2] for the detail controller and the pop logs views[3] for the home
  // controller, with no further naming call.
  navigation->popViewControllerAnimated(false);
  views = recorder.named("_vs");
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[2].text("_sc"), "DetailScreen");
  EXPECT_EQ(views[3].text("_sc"), "Custom");
  EXPECT_EQ(views[3].text("_sn"), longest);
  // An equal instance ID shows that the controller returns with the screen it was given when
  // named, not with a new one of the same name.
  EXPECT_EQ(views[3].integer("_si"), views[1].integer("_si"));

  // Draining comes before counting, so that lines still on their way to the capture are not
  // missed.
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(count(log, "31003"), 1);
  EXPECT_EQ(count(log, "31001"), 2);
  EXPECT_EQ(count(log, "31002"), 2);
}

// Naming a controller that is not on show attaches a screen to it and logs nothing. The name
// appears in a "_vs" event once the controller is pushed.
TEST_F(ScreenNamingTest, NamingAControllerShowsWhenItNextBecomesCurrent) {
  test::LogCapture log;
  auto reporter = APMScreenViewReporter::sharedInstance();
  auto navigation = ui::NavigationController::create(std::make_shared<Home>("App.HomeScreen"));
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  auto detail = std::make_shared<Detail>("DetailScreen");
  APMAnalytics::setScreenName("Photo detail", std::nullopt, detail);
  const std::shared_ptr<APMScreen> named = APMViewControllerScreen(*detail);
  ASSERT_NE(named, nullptr);
  APMAnalytics::setScreenName("Photo detail", std::nullopt, detail);
  EXPECT_EQ(APMViewControllerScreen(*detail), named) << "the same name and class keep the screen";
  // Three refused calls: a name of 101 characters, an empty class and a null controller. None
  // replaces the screen already attached, and each of the three codes is expected once below.
  reporter->setScreenName(std::string(101, 'n'), std::nullopt, detail);
  reporter->setScreenName("Other", "", detail);
  reporter->setScreenName("Other", std::nullopt, nullptr);
  EXPECT_EQ(APMViewControllerScreen(*detail), named);
  // The one view so far is the home controller's own appearance.
  EXPECT_EQ(recorder.named("_vs").size(), 1u) << "the current screen stays";

  navigation->pushViewController(detail, false);
  auto views = recorder.named("_vs");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].text("_sn"), "Photo detail");
  EXPECT_EQ(views[1].text("_sc"), "DetailScreen");
  // The pushed view carries the ID of the screen attached earlier, which ties the event to that
  // very object.
  EXPECT_EQ(views[1].integer("_si"), named->instanceID());

  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(count(log, "31020"), 1);
  EXPECT_EQ(count(log, "31021"), 1);
  EXPECT_EQ(count(log, "31022"), 1);
}

TEST_F(ScreenNamingTest, ManualScreenViewsAreLoggedAtTheirTimeWithTheirOwnParameters) {
  test::LogCapture log;
  auto reporter = APMScreenViewReporter::sharedInstance();
  window->setRootViewController(std::make_shared<Home>("App.HomeScreen"));
  window->makeKeyAndVisible();
  recorder.clear();
  using foundation::Value;
  reporter->trackScreenWithParameters({{"screen_name", Value("Gallery")}, {"level", Value(int64_t{3})}}, 1000.5);
  reporter->trackScreenWithParameters({{"screen_name", Value("Shop")}, {"screen_class", Value("ShopView")}}, 1001);
  // The join ends the call from the other thread, but its event may still be pending, hence the
  // pumping on this thread until three views are there.
  std::thread([&] { reporter->trackScreenWithParameters({{"screen_name", Value("Cart")}}, 1002); }).join();
  pumpUntil([&] { return recorder.named("_vs").size() == 3; });

  struct Expected {
    std::string name, className, previousClass;
    double timestamp;
  };
  // Each previousClass is the class of the view before it. "Shop" sets ShopView after HomeScreen,
  // and "Cart" names no class, so it keeps ShopView and also has it as its previous class.
  const Expected expected[] = {
      {"Gallery", "HomeScreen", "HomeScreen", 1000.5},  // the key window's root names the class
      {"Shop", "ShopView", "HomeScreen", 1001},
      {"Cart", "ShopView", "ShopView", 1002},  // off the main thread: the current screen's class
  };
  auto views = recorder.named("_vs");
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(views[i].origin, "app");
    EXPECT_EQ(views[i].timestamp, expected[i].timestamp);
    EXPECT_EQ(views[i].text("_sn"), expected[i].name);
    EXPECT_EQ(views[i].text("_sc"), expected[i].className);
    EXPECT_EQ(views[i].text("_pc"), expected[i].previousClass);
    // The two screen keys are taken out of the parameters and come back as "_sn" and "_sc".
    EXPECT_FALSE(views[i].has("screen_name") || views[i].has("screen_class"));
  }
  EXPECT_EQ(views[0].integer("level"), 3) << "the application's own parameters stay";

  // A name that is no string, a class of 101 characters and a call while the application is
  // inactive are all refused. Each leaves one log line and no event.
  reporter->trackScreenWithParameters({{"screen_name", Value(int64_t{5})}}, 1003);
  reporter->trackScreenWithParameters({{"screen_class", Value(std::string(101, 'c'))}}, 1003);
  resignActive();
  reporter->trackScreenWithParameters({{"screen_name", Value("Away")}}, 1004);
  becomeActive();
  reporter->getScreenName(nullptr, nullptr);  // asks for nothing: answers nothing
  std::optional<std::string> name;
  reporter->getScreenName(&name, nullptr);
  // "Cart" is still current after the refused calls and after the trip through the inactive state,
  // which added no view either: the count stays at 3.
  EXPECT_EQ(name, "Cart");
  EXPECT_EQ(recorder.named("_vs").size(), 3u);
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(count(log, "31027"), 1);
  EXPECT_EQ(count(log, "31028"), 1);
  EXPECT_EQ(count(log, "31026"), 1);
}

// A class passed in by the caller is refused above 100 characters, but one derived from the
// controller is shortened. The "App." prefix goes before the cut, so the full 100 characters come
// from the class name itself.
TEST_F(ScreenNamingTest, ADefaultClassOfAHundredAndTwentyCharactersIsCutNotLost) {
  const std::string className(120, 'L');
  window->setRootViewController(std::make_shared<LongNamed>("App." + className));
  window->makeKeyAndVisible();
  auto reporter = APMScreenViewReporter::sharedInstance();
  reporter->setScreenName("Named", std::nullopt);
  reporter->trackScreenWithParameters({{"screen_name", foundation::Value("Viewed")}}, 1000);
  // The three views are the window's appearance, the naming call and the manual view, so every way
  // to a default class is checked for the same cut.
  pumpUntil([&] { return recorder.named("_vs").size() == 3; });
  for (const auto& view : recorder.named("_vs")) {
    EXPECT_EQ(view.text("_sc"), className.substr(0, 100));
  }
  EXPECT_EQ(recorder.named("_vs")[1].text("_sn"), "Named");
  EXPECT_EQ(recorder.named("_vs")[2].text("_sn"), "Viewed");
}

}  // namespace
}  // namespace tessera
