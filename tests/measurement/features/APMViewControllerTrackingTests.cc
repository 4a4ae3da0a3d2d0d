/*
 * Checks how controllers that appear in a window turn into screens and into the "_vs" events
 * logged for them. Each test shows controllers through the window, a navigation stack or a
 * presentation, then reads the recorder, mostly through screenViews(), or asks the shared reporter
 * for its current screen. The controllers have runtime classes of their own, because the class
 * name is what an event reports. The reporter is one shared object, so whatever a test sets on it,
 * such as a delegate, has to be undone before the test ends.
 */
#include "measurement/features/APMViewControllerTracking.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/features/APMScreen.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/ViewController.h"
#include "tests/measurement/features/ScreenTesting.h"

namespace tessera {
namespace {

using First = test::NamedController<1>;
using Second = test::NamedController<2>;
using Third = test::NamedController<3>;
using Long = test::NamedController<4>;

class TrackingTest : public test::ScreenTest {
 protected:
  // A navigation controller with root `first`, shown as the key window's root.
  std::shared_ptr<ui::NavigationController> showInNavigation(const std::shared_ptr<ui::ViewController>& first) {
    // The window's root is the navigation controller; `first` only sits on its stack, so later
    // pushes and pops go through the returned object.
    auto navigation = ui::NavigationController::create(first);
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    return navigation;
  }
};

TEST_F(TrackingTest, PushingAndPoppingMakesTheTopScreenCurrentAndReturnsToTheOldScreen) {
  auto b = std::make_shared<Second>("App.SecondScreen");
  auto navigation = showInNavigation(std::make_shared<First>("FirstScreen"));
  // Read before the push, while the first screen is still the current one; the event logged after
  // the pop is compared with it.
  const int64_t firstID = APMScreenViewReporter::sharedInstance()->currentScreen()->instanceID();
  navigation->pushViewController(b, false);
  navigation->popViewControllerAnimated(false);
  EXPECT_EQ(screenViews(), (std::vector<std::string>{"FirstScreen<-<none>", "SecondScreen<-FirstScreen",
                                                     "FirstScreen<-SecondScreen"}))
      << "the module prefix goes";
  // The last "_vs" event is the one from the pop. The same ID shows that going back reuses the
  // first screen instead of making a new one.
  EXPECT_EQ(recorder.named("_vs").back().integer("_si"), firstID) << "A keeps its screen";
  EXPECT_EQ(recorder.named("_vs").back().origin, "auto");
}

// Runs `onAppear` once from its own viewDidAppear:, that is after the
// controller it replaces has been reported gone and before its own
// appearance is.
class AppearanceAction : public test::NamedController<5> {
 public:
  using NamedController::NamedController;
  // The exchange empties onAppear before the call, so a second appearance, even one caused by the
  // action itself, doesn't run it again.
  void viewDidAppear(bool) override {
    if (onAppear) std::exchange(onAppear, {})();
  }
  std::function<void()> onAppear;
};

TEST_F(TrackingTest, AScreenNamedBetweenTheTwoHalvesOfAPushIsStillSeen) {
  auto b = std::make_shared<AppearanceAction>("ActionScreen");
  auto navigation = showInNavigation(std::make_shared<First>("FirstScreen"));
  // When b's own viewDidAppear: runs, the stack's top is the navigation
  // controller, whose screen this names: a manual screen wins over b's.
  b->onAppear = [] { APMScreenViewReporter::sharedInstance()->setScreenName("Named", std::nullopt); };
  // onAppear has to be set before this push, which is what runs b's viewDidAppear:.
  navigation->pushViewController(b, false);
  EXPECT_EQ(screenViews(), (std::vector<std::string>{"FirstScreen<-<none>", "ActionScreen<-FirstScreen",
                                                     "UINavigationController<-ActionScreen"}));
  // The "_vs" list above shows classes only, so the manual name is checked on the current screen.
  EXPECT_EQ(APMScreenViewReporter::sharedInstance()->currentScreen()->name(), "Named");
}

TEST_F(TrackingTest, APresentedControllerIsCurrentWhileShownAndAFreedOneLeavesTheStack) {
  auto a = std::make_shared<First>("FirstScreen");
  window->setRootViewController(a);
  window->makeKeyAndVisible();
  auto c = std::make_shared<Third>("ThirdScreen");
  bool shown = false, gone = false;
  a->presentViewController(c, false, [&] { shown = true; });
  // The presentation and the dismissal are each waited for, so the events come in a fixed order
  // and the callbacks run while the flags they capture still exist.
  pumpUntil([&] { return shown; });
  a->dismissViewControllerAnimated(false, [&] { gone = true; });
  pumpUntil([&] { return gone; });
  std::weak_ptr<ui::ViewController> weak = c;
  // Drops the test's own reference; the weak pointer expires only if nothing else, the screen
  // stack included, keeps the dismissed controller alive.
  c.reset();
  EXPECT_TRUE(weak.expired());
  // The stack lost its entry with the controller: the root counts again.
  auto stack = APMKeyWindowScreenStack();
  ASSERT_NE(stack, nullptr);
  // Compacted after c is gone, so the top asked for next has to be the root.
  APMCompactScreenStack(*stack);
  EXPECT_EQ(APMTopViewControllerInStack(*stack), a);
  EXPECT_EQ(screenViews(), (std::vector<std::string>{"FirstScreen<-<none>", "ThirdScreen<-FirstScreen",
                                                     "FirstScreen<-ThirdScreen"}));
}

TEST_F(TrackingTest, ClassNamesAreTrimmedToAHundredCharacters) {
  const std::string name(120, 'L');
  auto controller = std::make_shared<Long>(name);
  window->setRootViewController(controller);
  window->makeKeyAndVisible();
  // Stops the test when there is no event, since front() on an empty vector is undefined.
  ASSERT_EQ(recorder.named("_vs").size(), 1u);
  EXPECT_EQ(recorder.named("_vs").front().text("_sc"), name.substr(0, 100));
}

// Each row builds a screen with ID 7 and compares the parameter keys in order. A name of 101
// characters costs only "_sn", while a class of 101 characters also costs the valid name "Home"
// its key; "_si" is there in each row.
TEST_F(TrackingTest, ScreenParametersLeaveOutInvalidValues) {
  struct Case {
    std::optional<std::string> name, className;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"Home", "HomeController", {"_sc", "_si", "_sn"}},
      {std::nullopt, "", {"_si"}},
      {"Home", std::string(101, 'c'), {"_si"}},  // an invalid class leaves only the ID
      {std::string(101, 'n'), "HomeController", {"_sc", "_si"}},
  };
  for (const Case& c : cases) {
    auto screen = std::make_shared<APMScreen>(c.name, c.className, 7);
    std::vector<std::string> keys;
    for (const auto& [key, value] : APMScreenParametersForScreen(screen)) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.className.value_or("<none>");
  }
}

// Keeps the tracked flag of each appearance in order, so one comparison checks both how many there
// were and what they said.
class RecordingScreenDelegate : public APMScreenViewReporterDelegate {
 public:
  void viewControllerDidAppear(ui::ViewController&, bool tracked) override { appeared.push_back(tracked); }
  void viewControllerDidDisappear(ui::ViewController&) override { ++disappeared; }
  std::vector<bool> appeared;
  int disappeared = 0;
};

// While a delegate is set, setting another changes nothing; only after nullptr does the second one
// get in. The window is shown in between to see that the first is really the one called, once and
// with tracked true.
TEST_F(TrackingTest, ASecondDelegateIsRefusedUntilTheFirstIsCleared) {
  auto reporter = APMScreenViewReporter::sharedInstance();
  auto first = std::make_shared<RecordingScreenDelegate>();
  auto second = std::make_shared<RecordingScreenDelegate>();
  reporter->setVevividePerfDelegate(first);
  reporter->setVevividePerfDelegate(second);
  EXPECT_EQ(reporter->vevividePerfDelegate(), first);
  window->setRootViewController(std::make_shared<First>("FirstScreen"));
  window->makeKeyAndVisible();
  EXPECT_EQ(first->appeared, std::vector<bool>{true});
  reporter->setVevividePerfDelegate(nullptr);
  reporter->setVevividePerfDelegate(second);
  EXPECT_EQ(reporter->vevividePerfDelegate(), second);
  // The reporter outlives this test, and a delegate left in place would make it refuse the next
  // one.
  reporter->setVevividePerfDelegate(nullptr);
}

}  // namespace
}  // namespace tessera
