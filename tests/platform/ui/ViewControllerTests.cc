/*
 * Drives view controllers through real windows and checks who is shown, who owns whom and in what
 * order appearance callbacks come. Most cases put a controller in a 320 by 480 window, make it
 * key, then present, push, select or dismiss. A recording controller writes its callbacks to a
 * journal that can be shared, so one list gives the order across several screens. Animated cases
 * hold a manual clock: advancing it moves the slide, and draining the main queue delivers
 * completions. Classes, storyboards and the notification center are process-wide, so what a test
 * changes there can reach later tests.
 */
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "tests/common/Wait.h"

namespace tessera::ui {
namespace {

using Journal = std::shared_ptr<std::vector<std::string>>;

// Writes each callback as its name and the event, such as "help loaded". Controllers given the
// same journal interleave their entries in call order, which is what the expected lists compare.
class ScreenController : public ViewController {
 public:
  ScreenController(std::string name, Journal journal) : name_(std::move(name)), journal_(std::move(journal)) {}
  void viewDidLoad() override { note("loaded"); }
  void viewWillAppear(bool animated) override { note(animated ? "will appear animated" : "will appear"); }
  // The presenting state must still hold while this callback runs; a root controller takes the
  // other branch and logs plain "did appear".
  void viewDidAppear(bool) override { note(isBeingPresented() ? "did appear presented" : "did appear"); }
  void viewWillDisappear(bool) override { note("will disappear"); }
  void viewDidDisappear(bool) override { note("did disappear"); }

 private:
  void note(const std::string& what) { journal_->push_back(name_ + " " + what); }
  std::string name_;
  Journal journal_;
};

TEST(ViewControllerTest, PresentingSlidesAScreenOverTheWindowAndBack) {
  // The slide moves only with this clock, so where it stands never depends
  // on how fast the machine gets from one line to the next.
  base::ManualClockScope clock;
  // The factories below capture this pointer by value, because the storyboard registered under
  // "Main" can outlive the test body.
  auto journal = std::make_shared<std::vector<std::string>>();
  auto storyboard = Storyboard::create();
  storyboard->registerViewController("camera",
                                     [journal] { return std::make_shared<ScreenController>("camera", journal); });
  storyboard->registerViewController("help", [journal] { return std::make_shared<ScreenController>("help", journal); });
  Storyboard::registerStoryboard("Main", storyboard);
  // An unknown identifier yields null, so callers have to check the result.
  EXPECT_EQ(Storyboard::storyboardWithName("Main")->instantiateViewControllerWithIdentifier("nothing"), nullptr);

  auto window = Window::create(Rect{Point{}, Size{320, 480}});
  auto camera = Storyboard::storyboardWithName("Main")->instantiateViewControllerWithIdentifier("camera");
  EXPECT_EQ(camera->storyboard(), storyboard);
  window->setRootViewController(camera);
  window->makeKeyAndVisible();
  auto help = storyboard->instantiateViewControllerWithIdentifier("help");
  bool presented = false, dismissed = false;
  // The links between the two controllers are set before this call returns; only the completion
  // waits for the slide.
  camera->presentViewController(help, true, [&] { presented = true; });
  EXPECT_EQ(camera->presentedViewController(), help);
  EXPECT_EQ(help->presentingViewController(), camera);
  // It starts below the window and slides up over the camera's view.
  EXPECT_EQ(help->view()->superview(), window);
  // The clock has not moved yet, so the view on screen is still near y = 480, the window's height,
  // while its model frame is already the final one.
  EXPECT_GT(help->view()->presentationFrame().origin.y, 470);
  EXPECT_EQ(help->view()->frame(), window->bounds());
  clock.advance(0.1);
  // A condition that is never true with a zero timeout just runs what is due and returns, so a
  // completion queued too early would show up here.
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  EXPECT_FALSE(presented) << "done while still sliding";
  const double sliding = help->view()->presentationFrame().origin.y;
  EXPECT_GT(sliding, 0);
  EXPECT_LT(sliding, 480);
  // Far past the end of the slide. The completion arrives through the main queue, so the clock
  // alone is not enough and the queue has to be drained too.
  clock.advance(5.0);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return presented; })) << "the slide never finished";
  EXPECT_EQ(help->view()->presentationFrame().origin.y, 0);

  // Dismissed from the presented screen itself.
  help->dismissViewControllerAnimated(false, [&] { dismissed = true; });
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return dismissed; })) << "never dismissed";
  EXPECT_EQ(help->view()->superview(), nullptr);
  EXPECT_EQ(camera->presentedViewController(), nullptr);
  // Camera has no entries after its own appearance: being covered by a presented screen and
  // uncovered again sends it no appearance callbacks.
  EXPECT_EQ(*journal, (std::vector<std::string>{"camera loaded", "camera will appear", "camera did appear",
                                                "help loaded", "help will appear animated", "help did appear presented",
                                                "help will disappear", "help did disappear"}));
}

// A done button pressed while the screen still slides up closes it once it
// is up: the dismissal is never lost.
TEST(ViewControllerTest, ADismissalAskedDuringThePresentationFollowsIt) {
  base::ManualClockScope clock;
  auto window = Window::create(Rect{Point{}, Size{320, 480}});
  auto camera = std::make_shared<ViewController>();
  window->setRootViewController(camera);
  window->makeKeyAndVisible();
  auto help = std::make_shared<ViewController>();
  bool presented = false, dismissed = false;
  camera->presentViewController(help, true, [&] { presented = true; });
  clock.advance(0.1);
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  // Asked 0.1 seconds into the slide, so it has to be remembered. The second request carries no
  // completion and must neither start another dismissal nor drop the first one's callback.
  help->dismissViewControllerAnimated(true, [&] { dismissed = true; });
  help->dismissViewControllerAnimated(true, nullptr);  // pressed twice
  EXPECT_EQ(camera->presentedViewController(), help);
  clock.advance(5.0);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return presented; })) << "the slide never finished";
  // The dismissal slides too, and starts only after the presentation has ended, so the clock must
  // be moved a second time to carry it through.
  clock.advance(5.0);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return dismissed; })) << "the dismissal was lost";
  EXPECT_EQ(camera->presentedViewController(), nullptr);
  EXPECT_EQ(help->view()->superview(), nullptr);
  // Presented again, it comes up as the first time.
  presented = false;
  // The flag was cleared first; left true from the earlier presentation, it would satisfy the wait
  // below at once.
  camera->presentViewController(help, false, [&] { presented = true; });
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return presented; }));
  EXPECT_EQ(camera->presentedViewController(), help);
}

// Appearance ends with runtime messages to the controller's class, so a
// method replaced on "UIViewController" sees every subclass's appearance.
TEST(ViewControllerTest, AppearanceEndsWithRuntimeMessagesAReplacedMethodSees) {
  runtime::Class* cls = ViewController::runtimeClass();
  ASSERT_EQ(runtime::lookUpClass("UIViewController"), cls);
  auto journal = std::make_shared<std::vector<std::string>>();
  // Kept for two uses: the replacement forwards to it, and it is put back at the end.
  runtime::Imp original = cls->methodImplementation(kViewDidAppearMessage.selector());
  cls->replaceMethod(kViewDidAppearMessage.selector(),
                     kViewDidAppearMessage.implementation([journal, original](runtime::RuntimeObject& self, bool a) {
                       // Logged before forwarding, so "hooked" comes ahead of the controller's own
                       // "did appear" entry. Without the forward, viewDidAppear would not run.
                       journal->push_back("hooked");
                       kViewDidAppearMessage.invoke(original, self, a);
                     }));
  auto window = Window::create(Rect{Point{}, Size{320, 480}});
  window->setRootViewController(std::make_shared<ScreenController>("camera", journal));
  window->makeKeyAndVisible();
  // The class is shared by all controllers in the process; left in place, the hook would keep
  // writing to this journal during later tests.
  cls->replaceMethod(kViewDidAppearMessage.selector(), original);
  EXPECT_EQ(*journal, (std::vector<std::string>{"camera loaded", "camera will appear", "hooked", "camera did appear"}));
}

TEST(ViewControllerTest, ContainersShowOneChildAndPassAppearanceOn) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto a = std::make_shared<ScreenController>("a", journal);
  auto b = std::make_shared<ScreenController>("b", journal);
  auto navigation = NavigationController::create(a);
  auto window = Window::create(Rect{Point{}, Size{320, 480}});
  window->setRootViewController(navigation);
  window->makeKeyAndVisible();
  // Without animation the whole exchange is over when the call returns, so the checks need no
  // clock and no draining.
  navigation->pushViewController(b, false);
  EXPECT_EQ(navigation->topViewController(), b);
  EXPECT_EQ(navigation->visibleViewController(), b);
  EXPECT_EQ(b->parentViewController(), navigation);
  EXPECT_EQ(a->view()->window(), nullptr) << "only the top is shown";
  EXPECT_EQ(b->view()->window(), window);
  EXPECT_EQ(navigation->popViewControllerAnimated(false), b);
  // With only the root left, a pop changes nothing: it returns null and adds nothing to the
  // journal.
  EXPECT_EQ(navigation->popViewControllerAnimated(false), nullptr) << "the root stays";
  EXPECT_EQ(b->parentViewController(), nullptr);
  EXPECT_EQ(navigation->childViewControllers(), (std::vector<std::shared_ptr<ViewController>>{a}));
  // Each exchange interleaves: outgoing will disappear, incoming will appear, outgoing did
  // disappear, incoming did appear. A pushed screen loads before any of these, and the pop back to
  // a does not load it again.
  EXPECT_EQ(*journal, (std::vector<std::string>{"a loaded", "a will appear", "a did appear", "b loaded",
                                                "a will disappear", "b will appear", "a did disappear",
                                                "b did appear", "b will disappear", "a will appear",
                                                "b did disappear", "a did appear"}));

  // A child moved to a tab bar leaves the navigation stack.
  auto tabs = std::make_shared<TabBarController>();
  // Taking a in removes it from the navigation controller, whose only child it was; b had already
  // left with the pop. The first in the list starts out selected.
  tabs->setViewControllers({a, b});
  EXPECT_TRUE(navigation->childViewControllers().empty());
  EXPECT_EQ(tabs->selectedViewController(), a);
  tabs->setSelectedIndex(1);
  // With two tabs the valid indexes are 0 and 1, so 7 is ignored and the selection stays on b.
  tabs->setSelectedIndex(7);
  EXPECT_EQ(tabs->selectedViewController(), b);

  auto pages = std::make_shared<PageViewController>();
  // Both children belong to the tab bar at this point; the view of b moves from there into the
  // page controller's view.
  pages->setViewControllers({b, a}, false);
  EXPECT_EQ(pages->viewControllers().front(), b);
  EXPECT_EQ(b->view()->superview(), pages->view());
  EXPECT_EQ(runtime::lookUpClass("UINavigationController")->superclass(), ViewController::runtimeClass());
}

TEST(ViewControllerTest, AWindowBecomingKeyTellsTheOneBefore) {
  // Addresses are kept only to compare identity with the windows below; they are never
  // dereferenced.
  std::vector<const void*> resigned;
  auto token = foundation::NotificationCenter::defaultCenter()->addObserver(
      kWindowDidResignKeyNotification, nullptr, nullptr,
      [&](const foundation::Notification& notification) { resigned.push_back(notification.object); });
  auto first = Window::create(Rect{Point{}, Size{320, 480}});
  auto second = Window::create(Rect{Point{}, Size{320, 480}});
  first->makeKeyAndVisible();
  resigned.clear();  // whatever window an earlier test left key
  first->makeKeyAndVisible();
  EXPECT_TRUE(resigned.empty()) << "already key";
  second->makeKeyAndVisible();
  // Exactly one entry: the window losing key status is announced once, and the one gaining it is
  // not.
  EXPECT_EQ(resigned, (std::vector<const void*>{first.get()}));
  // The observer writes to a local vector by reference while the center lives on, so it must go
  // before the test returns. Using EXPECT rather than ASSERT above keeps this line reached.
  foundation::NotificationCenter::defaultCenter()->removeObserver(token);
}

TEST(ViewControllerTest, AlertsStayUntilAButtonIsChosen) {
  auto alert = AlertView::create("Whoops!", "Permission needed.", "Close");
  int64_t chosen = -1;
  // The handler captures only the index variable. Capturing the alert's shared pointer would make
  // it own itself and never expire. The starting value of -1 tells "not called" apart from button
  // 0.
  alert->setClickedButtonHandler([&](const std::shared_ptr<AlertView>&, int64_t index) { chosen = index; });
  EXPECT_EQ(alert->numberOfButtons(), 1);
  EXPECT_EQ(alert->buttonTitleAtIndex(alert->cancelButtonIndex()), "Close");
  std::weak_ptr<AlertView> weak = alert;
  alert->show();
  alert.reset();
  // Shown, it is kept alive.
  ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
  // The size check above is an ASSERT because front() on an empty list is undefined.
  EXPECT_EQ(AlertView::visibleAlerts().front()->title(), "Whoops!");
  // The temporary from lock() keeps the alert alive until this statement ends, even once the
  // visible list lets go of it. The handler runs within the call, animated or not, so nothing has
  // to be drained before the checks.
  weak.lock()->dismissWithClickedButtonIndex(0, true);
  EXPECT_EQ(chosen, 0);
  EXPECT_TRUE(AlertView::visibleAlerts().empty());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tessera::ui
