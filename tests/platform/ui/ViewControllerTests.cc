#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace tessera::ui {
namespace {

using Journal = std::shared_ptr<std::vector<std::string>>;

class Screen : public ViewController {
 public:
  Screen(std::string name, Journal journal) : name_(std::move(name)), journal_(std::move(journal)) {}
  void viewDidLoad() override { note("loaded"); }
  void viewWillAppear(bool animated) override { note(animated ? "will appear animated" : "will appear"); }
  void viewDidAppear(bool) override { note("did appear"); }
  void viewWillDisappear(bool) override { note("will disappear"); }
  void viewDidDisappear(bool) override { note("did disappear"); }

 private:
  void note(const std::string& what) { journal_->push_back(name_ + " " + what); }
  std::string name_;
  Journal journal_;
};

TEST(ViewControllerTest, PresentingSlidesAScreenOverTheWindowAndBack) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto storyboard = Storyboard::create();
  storyboard->registerViewController("camera", [journal] { return std::make_shared<Screen>("camera", journal); });
  storyboard->registerViewController("help", [journal] { return std::make_shared<Screen>("help", journal); });
  Storyboard::registerStoryboard("Main", storyboard);
  EXPECT_EQ(Storyboard::storyboardWithName("Main")->instantiateViewControllerWithIdentifier("nothing"), nullptr);

  auto window = Window::create(Rect{Point{}, Size{320, 480}});
  auto camera = Storyboard::storyboardWithName("Main")->instantiateViewControllerWithIdentifier("camera");
  EXPECT_EQ(camera->storyboard(), storyboard);
  window->setRootViewController(camera);
  window->makeKeyAndVisible();
  auto help = storyboard->instantiateViewControllerWithIdentifier("help");
  bool presented = false, dismissed = false;
  camera->presentViewController(help, true, [&] { presented = true; });
  EXPECT_EQ(camera->presentedViewController(), help);
  EXPECT_EQ(help->presentingViewController(), camera);
  // It starts below the window and slides up over the camera's view.
  EXPECT_EQ(help->view()->superview(), window);
  EXPECT_GT(help->view()->presentationFrame().origin.y, 470);
  EXPECT_EQ(help->view()->frame(), window->bounds());
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return presented; }, 5.0));
  EXPECT_EQ(help->view()->presentationFrame().origin.y, 0);

  // Dismissed from the presented screen itself.
  help->dismissViewControllerAnimated(false, [&] { dismissed = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return dismissed; }, 5.0));
  EXPECT_EQ(help->view()->superview(), nullptr);
  EXPECT_EQ(camera->presentedViewController(), nullptr);
  EXPECT_EQ(*journal, (std::vector<std::string>{"camera loaded", "camera will appear", "camera did appear",
                                                "help loaded", "help will appear animated", "help did appear",
                                                "help will disappear", "help did disappear"}));
}

TEST(ViewControllerTest, AlertsStayUntilAButtonIsChosen) {
  auto alert = AlertView::create("Whoops!", "Permission needed.", "Close");
  int64_t chosen = -1;
  alert->setClickedButtonHandler([&](const std::shared_ptr<AlertView>&, int64_t index) { chosen = index; });
  EXPECT_EQ(alert->numberOfButtons(), 1);
  EXPECT_EQ(alert->buttonTitleAtIndex(alert->cancelButtonIndex()), "Close");
  std::weak_ptr<AlertView> weak = alert;
  alert->show();
  alert.reset();
  // Shown, it is kept alive.
  ASSERT_EQ(AlertView::visibleAlerts().size(), 1u);
  EXPECT_EQ(AlertView::visibleAlerts().front()->title(), "Whoops!");
  weak.lock()->dismissWithClickedButtonIndex(0, true);
  EXPECT_EQ(chosen, 0);
  EXPECT_TRUE(AlertView::visibleAlerts().empty());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tessera::ui
