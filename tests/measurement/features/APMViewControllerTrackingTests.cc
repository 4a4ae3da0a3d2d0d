#include "measurement/features/APMViewControllerTracking.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/features/APMScreen.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/common/Wait.h"
#include "tests/measurement/features/FeatureRecorder.h"

namespace tessera {
namespace {

// Controllers of runtime classes of their own, so "_sc" tells them apart.
template <int N>
class Named : public ui::ViewController {
 public:
  static runtime::Class* runtimeClass(const std::string& name) {
    static runtime::Class* const cls =
        runtime::ClassBuilder<Named>(name, ui::ViewController::runtimeClass()).registerClass();
    return cls;
  }
  explicit Named(const std::string& name) : ui::ViewController(runtimeClass(name)) {}
};
using First = Named<1>;
using Second = Named<2>;
using Third = Named<3>;
using Long = Named<4>;

class TrackingTest : public testing::Test {
 protected:
  void SetUp() override {
    dispatch::RunLoop::markMainThread();
    APMScreenViewReporter::sharedInstance();
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidBecomeActiveNotification);
    window = ui::Window::create(ui::Rect{ui::Point{}, ui::Size{320, 480}});
  }
  void TearDown() override {
    foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationWillResignActiveNotification);
  }
  // The "_vs" events as "class<-previous class".
  std::vector<std::string> screenViews() const {
    std::vector<std::string> views;
    for (const auto& event : recorder.named("_vs")) views.push_back(event.text("_sc") + "<-" + event.text("_pc"));
    return views;
  }
  static void pumpUntil(const std::function<bool()>& condition) {
    ASSERT_TRUE(test::waitUntil(condition, test::kWaitDeadline,
                                [] { dispatch::RunLoop::runUntil([] { return false; }, 0); }));
  }

  base::ManualClockScope clock;
  test::FeatureRecorder recorder;
  std::shared_ptr<ui::Window> window;
};

TEST_F(TrackingTest, PushingAndPoppingMakesTheTopScreenCurrentAndReturnsToTheOldScreen) {
  auto a = std::make_shared<First>("FirstScreen");
  auto b = std::make_shared<Second>("App.SecondScreen");
  auto navigation = ui::NavigationController::create(a);
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  const int64_t firstID = APMScreenViewReporter::sharedInstance()->currentScreen()->instanceID();
  navigation->pushViewController(b, false);
  navigation->popViewControllerAnimated(false);
  EXPECT_EQ(screenViews(), (std::vector<std::string>{"FirstScreen<-<none>", "SecondScreen<-FirstScreen",
                                                     "FirstScreen<-SecondScreen"}))
      << "the module prefix goes";
  EXPECT_EQ(recorder.named("_vs").back().integer("_si"), firstID) << "A keeps its screen";
  EXPECT_EQ(recorder.named("_vs").back().origin, "auto");
}

TEST_F(TrackingTest, APresentedControllerIsCurrentWhileShownAndAFreedOneLeavesTheStack) {
  auto a = std::make_shared<First>("FirstScreen");
  window->setRootViewController(a);
  window->makeKeyAndVisible();
  auto c = std::make_shared<Third>("ThirdScreen");
  bool shown = false, gone = false;
  a->presentViewController(c, false, [&] { shown = true; });
  pumpUntil([&] { return shown; });
  a->dismissViewControllerAnimated(false, [&] { gone = true; });
  pumpUntil([&] { return gone; });
  std::weak_ptr<ui::ViewController> weak = c;
  c.reset();
  EXPECT_TRUE(weak.expired());
  // The stack lost its entry with the controller: the root counts again.
  auto stack = APMKeyWindowScreenStack();
  ASSERT_NE(stack, nullptr);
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
  ASSERT_EQ(recorder.named("_vs").size(), 1u);
  EXPECT_EQ(recorder.named("_vs").front().text("_sc"), name.substr(0, 100));
}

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

class RecordingDelegate : public APMScreenViewReporterDelegate {
 public:
  void viewControllerDidAppear(ui::ViewController&, bool tracked) override { appeared.push_back(tracked); }
  void viewControllerDidDisappear(ui::ViewController&) override { ++disappeared; }
  std::vector<bool> appeared;
  int disappeared = 0;
};

TEST_F(TrackingTest, ASecondDelegateIsRefusedUntilTheFirstIsCleared) {
  auto reporter = APMScreenViewReporter::sharedInstance();
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  reporter->setVevividePerfDelegate(first);
  reporter->setVevividePerfDelegate(second);
  EXPECT_EQ(reporter->vevividePerfDelegate(), first);
  window->setRootViewController(std::make_shared<First>("FirstScreen"));
  window->makeKeyAndVisible();
  EXPECT_EQ(first->appeared, std::vector<bool>{true});
  reporter->setVevividePerfDelegate(nullptr);
  reporter->setVevividePerfDelegate(second);
  EXPECT_EQ(reporter->vevividePerfDelegate(), second);
  reporter->setVevividePerfDelegate(nullptr);
}

}  // namespace
}  // namespace tessera
