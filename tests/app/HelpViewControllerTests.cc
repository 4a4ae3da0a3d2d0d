// The help overlay in a headless window: which picture it shows for the
// view's height, what it records, and how a tap takes it away.
#include "app/HelpViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/BundleImage.h"
#include "app/UserSettings.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using ui::Point;
using ui::Rect;
using ui::Size;

bool sameImage(const ui::Image& a, const ui::Image& b) {
  if (a.isNull() || b.isNull()) return false;
  if (a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight()) return false;
  return std::equal(a.pixels(), a.pixels() + a.bytesPerRow() * a.pixelHeight(), b.pixels());
}

// Shows the overlay the way the camera screen does: its frame set to the
// screen's, added over the screen's view, told that it appears.
std::shared_ptr<HelpViewController> showOverlay(const std::shared_ptr<ui::Window>& window) {
  auto help = HelpViewController::create();
  auto view = help->view();
  view->setFrame(window->bounds());
  help->beginAppearance(true, false);
  window->addSubview(view);
  help->endAppearance(true, false);
  return help;
}

TEST(HelpViewControllerTest, PictureFollowsTheViewHeightAndShowingIsRecorded) {
  struct Case {
    double height;
    const char* picture;
  };
  for (const Case& c : {Case{480.0, "help_35"}, Case{400.0, "help_35"}, Case{480.5, "help"}, Case{667.0, "help"}}) {
    SCOPED_TRACE(c.height);
    UserSettings::setHelpAlreadyShown(false);
    auto window = ui::Window::create(Rect{Point{}, Size{320.0, c.height}});
    window->makeKeyAndVisible();
    auto help = showOverlay(window);
    ASSERT_NE(help->fullButton(), nullptr);
    ui::Image expected = bundleImageNamed(c.picture);
    ASSERT_FALSE(expected.isNull()) << c.picture << ".png is missing from the bundle";
    EXPECT_TRUE(sameImage(help->fullButton()->imageForState(ui::kControlStateNormal), expected));
    EXPECT_TRUE(UserSettings::helpAlreadyShown());
  }
  // The two pictures really differ, or the cases above would prove nothing.
  EXPECT_FALSE(sameImage(bundleImageNamed("help"), bundleImageNamed("help_35")));
}

TEST(HelpViewControllerTest, TapFadesTheOverlayAwayButKeepsTheController) {
  auto window = ui::Window::create(Rect{Point{}, Size{375.0, 667.0}});
  window->makeKeyAndVisible();
  auto help = showOverlay(window);
  auto view = help->view();
  window->layoutIfNeeded();
  EXPECT_EQ(help->fullButton()->frame().size.height, 667.0);  // the picture covers the whole view

  window->injectTouch(1, ui::TouchPhase::Began, Point{180.0, 300.0});
  window->injectTouch(1, ui::TouchPhase::Ended, Point{180.0, 300.0});
  EXPECT_EQ(view->alpha(), 0.0);
  EXPECT_GT(view->presentationAlpha(), 0.5);  // still fading
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return view->superview() == nullptr; }, test::kWaitDeadlineSeconds))
      << "the overlay never left";
  EXPECT_TRUE(help->isViewLoaded());
}

}  // namespace
}  // namespace tessera
