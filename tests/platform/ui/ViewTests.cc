#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/ui/Window.h"
#include "tests/common/Wait.h"

namespace tessera::ui {
namespace {

// A view's window follows every move of it or of an ancestor: into a
// window with a subtree built beforehand, between windows, out again, and
// away with a window that is gone.
TEST(ViewTest, WindowFollowsTheMovesOfTheViewAndItsAncestors) {
  auto first = Window::create(Rect{Point{}, Size{100, 100}});
  auto second = Window::create(Rect{Point{}, Size{100, 100}});
  auto panel = View::create(Rect{Point{}, Size{50, 50}});
  auto child = View::create(Rect{Point{}, Size{10, 10}});
  auto grandchild = View::create(Rect{Point{}, Size{5, 5}});
  panel->addSubview(child);
  child->addSubview(grandchild);
  EXPECT_EQ(grandchild->window(), nullptr) << "a tree outside any window";
  EXPECT_EQ(first->window(), first) << "a window is its own";

  first->addSubview(panel);
  EXPECT_EQ(grandchild->window(), first) << "the whole subtree entered with its root";
  second->addSubview(child);
  EXPECT_EQ(child->window(), second);
  EXPECT_EQ(grandchild->window(), second) << "moved between windows";
  EXPECT_EQ(panel->window(), first) << "the old parent stays where it was";
  panel->addSubview(child);
  EXPECT_EQ(grandchild->window(), first) << "and back";
  child->removeFromSuperview();
  EXPECT_EQ(grandchild->window(), nullptr) << "out of every window";
  auto late = View::create(Rect{Point{}, Size{5, 5}});
  grandchild->addSubview(late);
  EXPECT_EQ(late->window(), nullptr);
  second->addSubview(child);
  EXPECT_EQ(late->window(), second) << "a view added while out of a window enters with its ancestors";
  second.reset();
  EXPECT_EQ(late->window(), nullptr) << "the window is gone";
}

TEST(ViewTest, HitTestingAndConversionFollowFramesAndBounds) {
  auto window = Window::create(Rect{Point{}, Size{320, 480}});
  auto panel = View::create(Rect{Point{20, 100}, Size{200, 200}});
  // The panel's content is scrolled by (0, 50): its top-left shows (0, 50).
  panel->setBounds(Rect{Point{0, 50}, Size{200, 200}});
  auto child = View::create(Rect{Point{10, 60}, Size{40, 40}});
  window->addSubview(panel);
  panel->addSubview(child);

  Point inWindow = child->convertPointToView(Point{5, 5}, nullptr);
  EXPECT_EQ(inWindow, (Point{35, 115}));
  EXPECT_EQ(child->convertPointFromView(inWindow, nullptr), (Point{5, 5}));
  EXPECT_EQ(panel->convertPointFromView(Point{5, 5}, child.get()), (Point{15, 65}));
  EXPECT_EQ(window->hitTest(inWindow), child);
  EXPECT_EQ(window->hitTest(Point{25, 105}), panel);
  EXPECT_EQ(window->hitTest(Point{300, 20}), window);

  // Hidden, see-through and switched-off views are not hit; switching off
  // a view also switches off its subviews.
  struct Case {
    void (*change)(View&, bool);
    const char* name;
  };
  const std::vector<Case> cases = {
      {[](View& v, bool on) { v.setHidden(!on); }, "hidden"},
      {[](View& v, bool on) { v.setAlpha(on ? 1.0 : 0.0); }, "alpha 0"},
      {[](View& v, bool on) { v.setUserInteractionEnabled(on); }, "no interaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*child, false);
    EXPECT_EQ(window->hitTest(inWindow), panel);
    c.change(*child, true);
    c.change(*panel, false);
    EXPECT_EQ(window->hitTest(inWindow), window);
    c.change(*panel, true);
  }

  // A view cannot take in its own ancestor.
  child->addSubview(panel);
  EXPECT_EQ(child->superview(), panel);
  EXPECT_TRUE(child->subviews().empty());
}

class LayoutCounter : public View {
 public:
  using View::View;
  void layoutSubviews() override { ++layouts; }
  int layouts = 0;
};

TEST(ViewTest, LayoutRunsOnceAfterTheSizeChanges) {
  auto view = std::make_shared<LayoutCounter>(Rect{Point{}, Size{100, 100}});
  view->layoutIfNeeded();
  EXPECT_EQ(view->layouts, 1);
  view->layoutIfNeeded();
  view->setCenter(Point{70, 70});
  view->layoutIfNeeded();
  EXPECT_EQ(view->layouts, 1);
  view->setFrame(Rect{Point{}, Size{100, 120}});
  view->setFrame(Rect{Point{}, Size{100, 140}});
  view->layoutIfNeeded();
  EXPECT_EQ(view->layouts, 2);
}

// Animations run on the manual clock; `now` counts its seconds from 100.
class AnimationTest : public ::testing::Test {
 protected:
  void advance(double seconds) {
    clock_.advance(seconds);
    now += seconds;
  }
  void moveTo(double at) { advance(at - now); }

  base::ManualClockScope clock_;
  double now = 100.0;
};

TEST_F(AnimationTest, TheScreenMovesWhileTheModelJumps) {
  auto view = View::create(Rect{Point{0, 0}, Size{100, 100}});
  view->setAlpha(0.0);
  std::vector<bool> completions;
  View::animateWithDuration(
      1.0, 0.5, kAnimationOptionCurveLinear,
      [&] {
        view->setAlpha(1.0);
        view->setFrame(Rect{Point{200, 0}, Size{100, 100}});
      },
      [&](bool finished) { completions.push_back(finished); });
  // The model has its new values at once.
  EXPECT_EQ(view->alpha(), 1.0);
  EXPECT_EQ(view->frame().origin, (Point{200, 0}));
  struct Sample {
    double at;
    double alpha;
    double x;
  };
  // Nothing moves during the delay; then a straight line over a second.
  for (const Sample& s : std::vector<Sample>{{100.2, 0.0, 0}, {101.0, 0.5, 100}, {101.25, 0.75, 150}, {103.0, 1.0, 200}}) {
    moveTo(s.at);
    // The clock counts whole nanoseconds: equal to within a millionth.
    EXPECT_NEAR(view->presentationAlpha(), s.alpha, 1e-6) << s.at;
    EXPECT_NEAR(view->presentationFrame().origin.x, s.x, 1e-6) << s.at;
  }
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return !completions.empty(); }));
  EXPECT_EQ(completions, std::vector<bool>{true});
}

TEST_F(AnimationTest, CurvesAndInterruptions) {
  auto view = View::create(Rect{Point{0, 0}, Size{100, 100}});
  view->setAlpha(0.0);
  std::vector<bool> completions;
  auto fade = [&](AnimationOptions curve) {
    View::animateWithDuration(1.0, 0.0, curve, [&] { view->setAlpha(1.0); },
                              [&](bool finished) { completions.push_back(finished); });
  };
  // A quarter of the way through, ease-in is behind a straight line and
  // ease-out ahead of it.
  fade(kAnimationOptionCurveEaseIn);
  advance(0.25);
  double easeIn = view->presentationAlpha();
  EXPECT_LT(easeIn, 0.25);
  view->setAlpha(0.0);  // set outside an animation: the screen jumps there
  EXPECT_EQ(view->presentationAlpha(), 0.0);

  fade(kAnimationOptionCurveEaseOut);
  advance(0.25);
  EXPECT_GT(view->presentationAlpha(), 0.25);
  advance(0.25);
  // A new animation takes over from what is on screen.
  double onScreen = view->presentationAlpha();
  View::animateWithDuration(2.0, 0.0, kAnimationOptionCurveEaseInOut, [&] { view->setAlpha(0.0); },
                            [&](bool finished) { completions.push_back(finished); });
  EXPECT_NEAR(view->presentationAlpha(), onScreen, 1e-6);
  advance(1.0);
  EXPECT_NEAR(view->presentationAlpha(), onScreen / 2.0, 1e-6);
  advance(1.5);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return completions.size() == 3; }));
  // The two cut short report it; the last finished.
  EXPECT_EQ(completions, (std::vector<bool>{false, false, true}));

  // An animation block that changes nothing still completes.
  View::animateWithDuration(1.0, [] {}, [&](bool finished) { completions.push_back(finished); });
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return completions.size() == 4; }));
  EXPECT_TRUE(completions.back());
}

}  // namespace
}  // namespace tessera::ui
