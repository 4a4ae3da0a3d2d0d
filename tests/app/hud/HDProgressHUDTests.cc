/*
 * Drives a progress HUD through showing, hiding, layout, drawing and background tasks, and checks
 * both its stored state and the pixels or animated values on screen. Tests built on the fixture
 * share a window, a content view and a manual clock, so timers and animations move only when a
 * test calls advance. Work that comes back from other threads is awaited by draining the main
 * queue until a condition holds. Tests that need both wait for the task first and then advance the
 * clock, since waiting alone never ends a fade or a timer.
 */
#include "app/hud/HDProgressHUD.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/hud/HDBarProgressView.h"
#include "app/hud/HDRoundProgressView.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/ActivityIndicatorView.h"
#include "platform/ui/Device.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using ui::Point;
using ui::Rect;
using ui::Size;

// Runs the main-queue blocks there are now, without waiting.
void drainMainQueue() { dispatch::RunLoop::runUntil([] { return false; }, 0); }

// Edges count as inside, so a rectangle contains itself. The comparison is exact, with no
// tolerance for rounding.
bool contains(const Rect& outer, const Rect& inner) {
  return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
         inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
         inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

// Where drawRect puts the box, in the HUD's coordinates.
Rect boxOf(const HDProgressHUD& hud) {
  // The origin is rounded to whole points while the size is kept as it is. A 40 x 40 box in 320 x
  // 480 bounds with no offsets starts at (140, 220). The size is the one the HUD holds now, so lay
  // the HUD out or draw it before calling this.
  Rect b = hud.bounds();
  Size size = hud.size();
  return Rect{Point{std::round((b.size.width - size.width) / 2.0) + hud.xOffset(),
                    std::round((b.size.height - size.height) / 2.0) + hud.yOffset()},
              size};
}

// A visible 320 x 480 window whose blue content view holds the HUDs.
class HDProgressHUDTest : public testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::Window::create(Rect{Point{}, Size{320, 480}});
    window_->makeKeyAndVisible();
    content_ = ui::View::create(window_->bounds());
    // An opaque, pure blue makes blending measurable: black at 0.8 over it leaves 255 * 0.2 = 51
    // in the blue channel, and red stays at 0 until something white is drawn.
    content_->setBackgroundColor(ui::Color::colorWithRed(0, 0, 1, 1));
    window_->addSubview(content_);
  }

  // Moves time (timers and animations alike) and runs what came due.
  void advance(double seconds) {
    // The clock has to move before the queue is drained, or what has just come due would wait for
    // the next call. Nothing here waits for other threads, so the end of a background task needs
    // waitUntilDrainingMainQueue instead.
    clock_.advance(seconds);
    drainMainQueue();
  }

  // Declared first, so the manual clock is in place before the window and content view are made
  // and is taken down after both are released.
  base::ManualClockScope clock_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::View> content_;
};

class RecordingDelegate : public HDProgressHUDDelegate {
 public:
  // The strong reference lets a test compare identities later and keeps the HUD alive for as long
  // as the recorder holds it.
  void hudWasHidden(const std::shared_ptr<HDProgressHUD>& hud) override { hidden.push_back(hud); }
  std::vector<std::shared_ptr<HDProgressHUD>> hidden;
};

TEST_F(HDProgressHUDTest, StartsHiddenWithItsDefaults) {
  auto hud = HDProgressHUD::createWithView(content_);
  // Creating a HUD with a view only takes the size from it. The tests that start this way add the
  // HUD to the view themselves.
  EXPECT_EQ(hud->frame(), content_->bounds());
  EXPECT_EQ(hud->alpha(), 0.0);
  EXPECT_FALSE(hud->isOpaque());
  // These properties are compared exactly, so the expected values need the f suffix: 0.8f and the
  // double 0.8 are different numbers.
  EXPECT_EQ(hud->opacity(), 0.8f);
  EXPECT_EQ(hud->margin(), 20.0f);
  EXPECT_EQ(hud->cornerRadius(), 10.0f);
  EXPECT_EQ(hud->mode(), HDProgressHUDModeIndeterminate);
  EXPECT_FALSE(hud->color().has_value());
  EXPECT_EQ(hud->labelFont()->pointSize(), 16.0);
  EXPECT_TRUE(hud->labelFont()->isBold());
  EXPECT_EQ(hud->detailsLabelFont()->pointSize(), 12.0);
  EXPECT_EQ(hud->label()->textAlignment(), ui::TextAlignment::Center);
  EXPECT_EQ(hud->detailsLabel()->numberOfLines(), 0);
  auto spinner = std::dynamic_pointer_cast<ui::ActivityIndicatorView>(hud->indicator());
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(spinner->style(), ui::ActivityIndicatorViewStyle::WhiteLarge);
  // The spinner already turns inside the HUD before anything is shown; only the alpha of 0 hides
  // it.
  EXPECT_TRUE(spinner->isAnimating());
  EXPECT_EQ(spinner->superview(), hud);
}

// The camera's confirmation: a text-only box that fades in, stays, fades out
// and stays in its view.
TEST_F(HDProgressHUDTest, TextOnlyConfirmationFadesInAndHidesAfterItsDelay) {
  const std::string text = "Saved  ;-)";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto hud = HDProgressHUD::showHUDAddedTo(content_, true);
  hud->setDelegate(delegate);
  hud->setMode(HDProgressHUDModeText);
  hud->setLabelText(text);
  // The delay counts from this call, not from the end of the fade in. With the clock at 0, the
  // fade in ends at 0.3, the hide begins at 0.6 and the fade out ends at 0.9.
  hud->hide(true, 0.6);
  EXPECT_EQ(hud->superview(), content_);
  EXPECT_EQ(hud->indicator(), nullptr);
  // The alpha takes its final value as soon as the animation starts, while the presentation alpha
  // follows the clock. Checks on what is visible in mid-fade must use the latter.
  EXPECT_EQ(hud->alpha(), 1.0);
  EXPECT_LT(hud->presentationAlpha(), 0.5);  // fading in

  hud->layoutIfNeeded();
  // Measured with the same bold 16 point font the label has by default. With no indicator and no
  // details, the box is the text plus a margin of 20 on each side, hence the 40.
  Size textSize = ui::Font::boldSystemFontOfSize(16)->sizeOfString(text);
  ASSERT_GT(textSize.width, 0.0);
  EXPECT_EQ(hud->size().width, textSize.width + 40.0);
  EXPECT_EQ(hud->size().height, textSize.height + 40.0);

  // Shown in full once the fade is over: the box is black at 0.8 over the
  // blue, the text white.
  advance(0.31);
  EXPECT_EQ(hud->presentationAlpha(), 1.0);
  ui::Image shot = window_->snapshot();
  Rect box = boxOf(*hud);
  double scale = shot.scale();
  // Ten points in and three down lies past the rounded corner (radius 10) and above the label,
  // which starts 20 down, so only the box's own fill is sampled. Index 2 is the blue channel.
  auto inside = shot.pixelAt(static_cast<int>((box.origin.x + 10) * scale), static_cast<int>((box.origin.y + 3) * scale));
  EXPECT_NEAR(inside[2], 51, 3);
  auto outside = shot.pixelAt(static_cast<int>((box.origin.x - 3) * scale), static_cast<int>(box.origin.y * scale));
  EXPECT_EQ(outside[2], 255);
  Rect labelFrame = hud->label()->frame();
  EXPECT_TRUE(contains(box, labelFrame));
  // Blue background and black box both have no red, so a high value in channel 0 can only come
  // from the white text. The whole label frame is scanned because the place of the glyphs within
  // it is not known.
  int brightest = 0;
  for (int y = static_cast<int>(labelFrame.origin.y * scale); y < (labelFrame.origin.y + labelFrame.size.height) * scale; ++y) {
    for (int x = static_cast<int>(labelFrame.origin.x * scale); x < (labelFrame.origin.x + labelFrame.size.width) * scale; ++x) {
      brightest = std::max<int>(brightest, shot.pixelAt(x, y)[0]);
    }
  }
  EXPECT_GT(brightest, 200);

  // 0.6 s of delay, then 0.3 s of fading.
  advance(0.29);
  // The clock is now at 0.31 + 0.29 = 0.60, just where the fade out begins. The next steps bring
  // it to 0.89, still fading, and to 0.91, past the end at 0.9.
  EXPECT_FALSE(hud->isFinished());
  advance(0.29);
  EXPECT_FALSE(hud->isFinished());
  EXPECT_LT(hud->presentationAlpha(), 0.5);  // fading out
  advance(0.02);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return hud->isFinished(); }));
  EXPECT_EQ(hud->alpha(), 0.0);
  // The HUD stays in its view after hiding because removal on hide was not asked for.
  EXPECT_EQ(hud->superview(), content_);
  ASSERT_EQ(delegate->hidden.size(), 1u);
  EXPECT_EQ(delegate->hidden[0], hud);
}

TEST_F(HDProgressHUDTest, GraceTimeShowsOnlyTasksThatOutlastIt) {
  for (bool outlasts : {true, false}) {
    SCOPED_TRACE(outlasts);
    auto hud = HDProgressHUD::createWithView(content_);
    content_->addSubview(hud);
    hud->setGraceTime(0.5f);
    bool everShown = false;
    bool completed = false;
    // Keeps the task running until the test lets go, so whether it outlasts the grace time depends
    // on the manual clock and not on thread timing.
    test::Signal release;
    // The task and its completion capture locals of this iteration by reference, so the iteration
    // has to wait for the HUD to finish before it ends.
    hud->showAnimated(false, [&release] { release.wait(); }, [&] { completed = true; });
    EXPECT_TRUE(hud->taskInProgress());
    EXPECT_EQ(hud->alpha(), 0.0);  // waiting out the grace time
    if (outlasts) {
      advance(0.49);
      EXPECT_EQ(hud->alpha(), 0.0);
      advance(0.01);
      EXPECT_GT(hud->alpha(), 0.0) << "a task that outlasts the grace time shows the HUD";
      everShown = true;
      release.set();
    } else {
      // The clock has not moved, so the grace time cannot run out before the task ends, however
      // long the worker really takes.
      release.set();
    }
    // Checked after every main-queue block, so no showing goes unseen.
    ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] {
      everShown = everShown || hud->alpha() > 0.0;
      return hud->isFinished();
    }));
    // Past the grace time, a task already over still shows nothing.
    advance(1.0);
    everShown = everShown || hud->alpha() > 0.0;
    EXPECT_EQ(everShown, outlasts);
    EXPECT_TRUE(completed);
    EXPECT_FALSE(hud->taskInProgress());
    EXPECT_EQ(hud->alpha(), 0.0);
  }
}

TEST_F(HDProgressHUDTest, MinimumShowTimeHoldsAQuickTasksHUD) {
  auto hud = HDProgressHUD::showHUDAddedTo(content_, false);
  hud->hide(false);
  EXPECT_TRUE(hud->isFinished());  // no minimum: gone at once

  // The time shown is read on the clock, which stands still until advanced.
  hud = HDProgressHUD::createWithView(content_);
  content_->addSubview(hud);
  hud->setMinShowTime(0.5f);
  std::atomic<bool> taskDone{false};
  const double shownAt = ui::View::animationTime();
  hud->showAnimated(false, [&] { taskDone = true; });
  // An exact match is possible because the clock stands still between reading shownAt and showing.
  EXPECT_EQ(hud->showStarted(), std::optional<double>(shownAt));
  // Both conditions are needed: the flag is set by the task itself, while taskInProgress turns
  // false only once the HUD has dealt with the task's end. Only then is the timer below there to
  // be checked.
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return taskDone.load() && !hud->taskInProgress(); }));
  ASSERT_NE(hud->minShowTimer(), nullptr);
  // No time has passed on the clock since showing, so the whole minimum is left: 0.5 - 0 = 0.5.
  EXPECT_DOUBLE_EQ(hud->minShowTimer()->timeInterval(), 0.5);
  EXPECT_EQ(hud->alpha(), 1.0);  // the task is over, the HUD stays
  advance(0.49);
  EXPECT_FALSE(hud->isFinished());
  advance(0.01);
  EXPECT_TRUE(hud->isFinished());
  EXPECT_EQ(hud->alpha(), 0.0);

  // A hide 0.3 s after showing waits out the other 0.7 s.
  hud = HDProgressHUD::showHUDAddedTo(content_, false);
  // Set after the HUD is shown and still honoured, because the minimum counts when the hide is
  // asked for.
  hud->setMinShowTime(1.0f);
  advance(0.3);
  hud->hide(false);
  ASSERT_NE(hud->minShowTimer(), nullptr);
  // 1.0 - 0.3 is subject to floating-point rounding, hence the tolerance.
  EXPECT_NEAR(hud->minShowTimer()->timeInterval(), 0.7, 1e-6);
  EXPECT_FALSE(hud->isFinished());
  // Firing the timer by hand ends the wait without moving the clock. The hide is not animated, so
  // the HUD is finished as soon as the call returns.
  hud->minShowTimer()->fire();
  EXPECT_TRUE(hud->isFinished());
}

TEST_F(HDProgressHUDTest, DelayedHideWaitsAndDiesWithAnEarlierHide) {
  auto hud = HDProgressHUD::showHUDAddedTo(content_, false);
  hud->hide(false, 0.3);
  EXPECT_FALSE(hud->isFinished());
  EXPECT_EQ(hud->alpha(), 1.0);
  advance(0.29);
  EXPECT_FALSE(hud->isFinished());
  advance(0.01);
  EXPECT_TRUE(hud->isFinished());

  // Hidden before its delay is up, then shown again: the old request no
  // longer hides it.
  hud->show(false);
  hud->hide(false, 0.2);
  hud->hide(false);
  EXPECT_EQ(hud->alpha(), 0.0);
  hud->show(false);
  // Goes past the 0.2 s of the cancelled request, so the HUD would be hidden here if that request
  // were still pending.
  advance(0.35);
  EXPECT_EQ(hud->alpha(), 1.0);

  // Shown again while fading out: it stays.
  hud = HDProgressHUD::showHUDAddedTo(content_, false);
  hud->hide(true);
  hud->show(true);
  // Goes past the 0.3 s that the interrupted fade out would have taken. Its end must not mark the
  // HUD finished or clear the alpha set by the second show.
  advance(0.35);
  EXPECT_EQ(hud->alpha(), 1.0);
  EXPECT_FALSE(hud->isFinished());
}

TEST_F(HDProgressHUDTest, TasksRunOffTheMainThreadAndHideTheHUD) {
  auto hud = HDProgressHUD::createWithView(content_);
  content_->addSubview(hud);
  hud->setRemoveFromSuperViewOnHide(true);
  auto delegate = std::make_shared<RecordingDelegate>();
  hud->setDelegate(delegate);
  auto target = std::make_shared<int>(7);
  auto object = std::make_shared<std::string>("object");
  // Target and object are moved into the call below, so this test keeps no strong reference to the
  // target. The weak pointer can then tell whether the HUD has let go of it.
  std::weak_ptr<int> weakTarget = target;
  std::atomic<bool> ranOffMain{false};
  std::atomic<int> seen{0};
  hud->showWhileExecuting(
      [&](const std::shared_ptr<void>& t, const std::shared_ptr<void>& o) {
        ranOffMain = !dispatch::RunLoop::isMainThread();
        seen = *static_cast<int*>(t.get()) + static_cast<int>(static_cast<std::string*>(o.get())->size());
      },
      std::move(target), std::move(object), false);
  // Nothing has drained the main queue yet, so this holds even for a very quick worker as long as
  // the task's end is handled there.
  EXPECT_TRUE(hud->taskInProgress());
  EXPECT_EQ(hud->alpha(), 1.0);
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return hud->isFinished(); }));
  EXPECT_TRUE(ranOffMain);
  // 7 from the target plus the 6 characters of "object", which shows that both arguments arrived
  // in their own places.
  EXPECT_EQ(seen, 13);
  EXPECT_TRUE(weakTarget.expired());  // released by cleanUp
  EXPECT_EQ(hud->superview(), nullptr);
  EXPECT_EQ(delegate->hidden.size(), 1u);

  // A block on a given queue; its completion runs once, on the main thread.
  hud = HDProgressHUD::showHUDAddedTo(content_, false);
  auto queue = dispatch::Queue::createSerial("hud.test");
  std::atomic<bool> onQueue{false};
  // Plain variables are enough for the completion, which runs on this same main thread during the
  // drain. onQueue is atomic because the queue's block writes it.
  int completions = 0;
  bool completionOnMain = false;
  hud->showAnimated(
      true, [&] { onQueue = queue->isCurrent(); }, queue,
      [&] {
        ++completions;
        completionOnMain = dispatch::RunLoop::isMainThread();
      });
  // Waits for the task's end first, since the fade out starts only then. Waiting for isFinished at
  // once would never succeed, as the clock moves only through advance.
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return !hud->taskInProgress(); }));
  advance(0.35);  // the fade out
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return hud->isFinished(); }));
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(completionOnMain);
  // The block is dropped once it has run, which releases what it captured and keeps it from
  // running again at a later hide.
  EXPECT_FALSE(static_cast<bool>(hud->completionBlock()));
}

// Layout: the indicator, the label and the details are stacked in the box,
// 4 points apart, each centred; long texts stay within the box.
TEST_F(HDProgressHUDTest, LabelsAreLaidOutInsideTheBox) {
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "word ";
  // The widest an item may be: 320 less four margins of 20 is 240. With a margin on each side, the
  // widest box is 280.
  const double maxWidth = 320 - 4 * 20;
  struct Case {
    const char* name;
    int32_t mode;
    std::string label;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"long label", HDProgressHUDModeText, longText, ""},
      {"long details", HDProgressHUDModeText, "", longText},
      {"empty texts", HDProgressHUDModeText, "", ""},
      {"spinner and both labels", HDProgressHUDModeIndeterminate, "Loading", longText},
      {"bar and label", HDProgressHUDModeDeterminateBar, "Loading", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hud = HDProgressHUD::showHUDAddedTo(content_, false);
    hud->setMode(c.mode);
    hud->setLabelText(c.label);
    hud->setDetailsLabelText(c.details);
    hud->layoutIfNeeded();
    Rect box = boxOf(*hud);
    EXPECT_LE(box.size.width, maxWidth + 40.0);
    EXPECT_TRUE(contains(hud->bounds(), box));

    std::vector<std::shared_ptr<ui::View>> items;
    if (hud->indicator()) items.push_back(hud->indicator());
    if (!c.label.empty()) items.push_back(hud->label());
    if (!c.details.empty()) items.push_back(hud->detailsLabel());
    // With nothing to show, the box shrinks to its margins, 20 + 20 each way, and labels without
    // text get empty frames.
    if (items.empty()) {
      EXPECT_EQ(hud->size(), (Size{40, 40}));
      EXPECT_EQ(hud->label()->frame().size, (Size{}));
      EXPECT_EQ(hud->detailsLabel()->frame().size, (Size{}));
    }
    // The expected top of the next item. A lone label 19 points tall starts 20 below the box's top
    // and leaves this at 20 + 19 + 4 = 43.
    double top = box.origin.y + 20.0;
    for (size_t i = 0; i < items.size(); ++i) {
      Rect frame = items[i]->frame();
      SCOPED_TRACE(i);
      EXPECT_TRUE(contains(box, frame));
      EXPECT_LE(frame.size.width, maxWidth);
      EXPECT_GT(frame.size.height, 0.0);
      // Half the window's width. The half point of tolerance allows for origins rounded to whole
      // points.
      EXPECT_NEAR(frame.origin.x + frame.size.width / 2.0, 160.0, 0.5);
      EXPECT_EQ(frame.origin.y, top);
      top = frame.origin.y + frame.size.height + 4.0;
    }
    if (!items.empty()) {
      // Takes back the spacing added after the last item and adds the bottom margin: 43 - 4 + 20 =
      // 59, the full height of a box with one 19 point label.
      EXPECT_EQ(top - 4.0 + 20.0, box.origin.y + box.size.height);
    }
    if (!c.details.empty()) {
      // Long details wrap onto several lines within the width.
      EXPECT_GT(hud->detailsLabel()->frame().size.height, 2 * hud->detailsLabelFont()->lineHeight());
      // Lines break between words, so the longest line can fall short of the 240 points allowed;
      // the tolerance covers that.
      EXPECT_NEAR(hud->detailsLabel()->frame().size.width, maxWidth, 60.0);
    }
    // The main label does not wrap like the details do, so a text that is too long takes exactly
    // the full width.
    if (c.label == longText) {
      EXPECT_EQ(hud->label()->frame().size.width, maxWidth);
    }
    hud->removeFromSuperview();
  }
}

TEST_F(HDProgressHUDTest, SquareBoxesOnlyWhileTheSquareFits) {
  struct Case {
    Size bounds;
    bool wide, tall;  // whether the box takes the square side across and down
  };
  // The label's box is 280 wide and 59 tall; the square side is 280.
  for (const Case& c : {Case{Size{320, 480}, true, true}, Case{Size{320, 300}, true, false}}) {
    SCOPED_TRACE(c.bounds.height);
    auto host = ui::View::create(Rect{Point{}, c.bounds});
    auto hud = HDProgressHUD::showHUDAddedTo(host, false);
    hud->setMode(HDProgressHUDModeText);
    hud->setSquare(true);
    // Long enough to pass the label's limit of 240, which fixes the box's width at 280 whatever
    // the font's exact metrics.
    hud->setLabelText(std::string(200, 'W'));
    hud->layoutIfNeeded();
    double side = 320 - 4 * 20 + 40;
    EXPECT_EQ(hud->size().width, side);
    double natural = hud->label()->frame().size.height + 40;
    EXPECT_EQ(hud->size().height, c.tall ? side : natural);
  }
}

TEST_F(HDProgressHUDTest, IndicatorFollowsTheMode) {
  auto custom = ui::View::create(Rect{Point{}, Size{30, 30}});
  auto hud = HDProgressHUD::showHUDAddedTo(content_, false);
  // Set while the spinner is showing. The custom view becomes the indicator only when its mode is
  // chosen, some steps later.
  hud->setCustomView(custom);
  struct Step {
    int32_t mode;
    const char* kind;
    bool annular;
  };
  // The steps run in order on one HUD, so each starts from the indicator the one before left; the
  // third expects a ring only because the second made one. The mode 42 stands for an unknown value
  // and gives no indicator, like text mode. The annular flag is checked only for round indicators.
  const std::vector<Step> steps = {
      {HDProgressHUDModeDeterminate, "round", false}, {HDProgressHUDModeAnnularDeterminate, "round", true},
      {HDProgressHUDModeDeterminate, "round", true},  // the ring stays a ring
      {HDProgressHUDModeDeterminateBar, "bar", false}, {HDProgressHUDModeCustomView, "custom", false},
      {HDProgressHUDModeText, "none", false},          {42, "none", false},
      {HDProgressHUDModeIndeterminate, "spinner", false},
  };
  std::shared_ptr<ui::View> previous = hud->indicator();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    hud->setMode(s.mode);
    std::shared_ptr<ui::View> indicator = hud->indicator();
    // Identity with the custom view is tested before the types, so a custom view would be
    // recognised even if it were of an indicator class.
    std::string kind = !indicator                                                          ? "none"
                       : indicator == custom                                               ? "custom"
                       : std::dynamic_pointer_cast<HDRoundProgressView>(indicator)         ? "round"
                       : std::dynamic_pointer_cast<HDBarProgressView>(indicator)           ? "bar"
                       : std::dynamic_pointer_cast<ui::ActivityIndicatorView>(indicator)   ? "spinner"
                                                                                           : "other";
    EXPECT_EQ(kind, s.kind);
    if (auto round = std::dynamic_pointer_cast<HDRoundProgressView>(indicator)) {
      EXPECT_EQ(round->isAnnular(), s.annular);
    }
    if (indicator) {
      EXPECT_EQ(indicator->superview(), hud);
    }
    // Switching between the two round modes may keep the same view, which must then stay in the
    // HUD. Only an indicator that was replaced has to be gone from it.
    if (previous && previous != indicator) {
      EXPECT_EQ(previous->superview(), nullptr);
    }
    previous = indicator;
  }
  // The bar is made anew each time its mode is set.
  hud->setMode(HDProgressHUDModeDeterminateBar);
  // Holding the old bar keeps its address from being reused, so different pointers really mean
  // different views.
  auto bar = hud->indicator();
  hud->setMode(HDProgressHUDModeDeterminateBar);
  EXPECT_NE(hud->indicator(), bar);
}

TEST_F(HDProgressHUDTest, ChangesFromAnotherThreadReachTheViewsOnTheMainThread) {
  auto hud = HDProgressHUD::showHUDAddedTo(content_, false);
  hud->setMode(HDProgressHUDModeDeterminate);
  auto round = std::dynamic_pointer_cast<HDRoundProgressView>(hud->indicator());
  ASSERT_NE(round, nullptr);
  std::thread worker([&] {
    hud->setProgress(0.7f);
    hud->setLabelText("Working");
    hud->setDetailsLabelColor(ui::Color::colorWithRed(1, 0, 0, 1));
  });
  // After the join the setters have returned, but the main queue has not been drained since. The
  // stored progress can be read now, while the views are checked only after waiting.
  worker.join();
  EXPECT_EQ(hud->progress(), 0.7f);  // stored at once
  ASSERT_TRUE(test::waitUntilDrainingMainQueue(
      [&] {
        return round->progress() == 0.7f && hud->label()->text() == "Working" &&
               hud->detailsLabel()->textColor() == ui::Color::colorWithRed(1, 0, 0, 1);
      }));
  // An indicator that shows no progress is left alone.
  hud->setMode(HDProgressHUDModeText);
  // The test's own reference keeps the round view alive after it has left the HUD, so a stray
  // update would show as 0.2 instead of 0.7.
  hud->setProgress(0.2f);
  EXPECT_EQ(round->progress(), 0.7f);
}

TEST_F(HDProgressHUDTest, FindsAndHidesTheHUDsOfAView) {
  EXPECT_EQ(HDProgressHUD::HUDForView(content_), nullptr);
  EXPECT_FALSE(HDProgressHUD::hideHUDForView(content_, false));
  auto first = HDProgressHUD::showHUDAddedTo(content_, false);
  // Plain views are placed after each HUD so that the lookup has to skip them. It must find the
  // HUD added last, even though it is not the last subview.
  content_->addSubview(ui::View::create(Rect{}));
  auto second = HDProgressHUD::showHUDAddedTo(content_, false);
  content_->addSubview(ui::View::create(Rect{}));
  EXPECT_EQ(HDProgressHUD::HUDForView(content_), second);
  EXPECT_EQ(HDProgressHUD::allHUDsForView(content_), (std::vector<std::shared_ptr<HDProgressHUD>>{first, second}));

  EXPECT_TRUE(HDProgressHUD::hideHUDForView(content_, false));
  // Unlike an ordinary hide, this one also takes the HUD out of the view, so the next lookup falls
  // back to the first.
  EXPECT_EQ(second->superview(), nullptr);
  EXPECT_EQ(HDProgressHUD::HUDForView(content_), first);
  HDProgressHUD::showHUDAddedTo(content_, false);
  // Counts the first HUD and the one just added. The two plain views are left alone, as the last
  // check confirms.
  EXPECT_EQ(HDProgressHUD::hideAllHUDsForView(content_, false), 2u);
  EXPECT_TRUE(HDProgressHUD::allHUDsForView(content_).empty());
  EXPECT_EQ(content_->subviews().size(), 2u);
}

// Zooms scale about the rotation: shown from 1.5x or 0.5x, hidden towards
// 0.5x or 1.5x; a fade keeps the scale. Driven by the manual clock.
TEST_F(HDProgressHUDTest, AnimationTypesZoomAndFade) {
  struct Case {
    int32_t type;
    double showFrom, hideTo;
  };
  for (const Case& c : {Case{HDProgressHUDAnimationFade, 1.0, 1.0}, Case{HDProgressHUDAnimationZoomShrink, 1.5, 0.5},
                        Case{HDProgressHUDAnimationZoomGrow, 0.5, 1.5}}) {
    SCOPED_TRACE(c.type);
    auto hud = HDProgressHUD::createWithView(content_);
    content_->addSubview(hud);
    hud->setAnimationType(c.type);
    hud->show(true);
    // The transform's a component is the horizontal scale. The clock has not moved since the show,
    // so this is the starting value.
    EXPECT_NEAR(hud->presentationTransform().a, c.showFrom, 1e-6);
    EXPECT_NEAR(hud->presentationAlpha(), 0.0, 1e-6);
    advance(0.15);
    // Halfway through the 0.3 s fade. The wide limits leave the easing curve open and only demand
    // that the alpha is on its way.
    EXPECT_GT(hud->presentationAlpha(), 0.1);
    EXPECT_LT(hud->presentationAlpha(), 0.9);
    advance(0.2);
    EXPECT_NEAR(hud->presentationTransform().a, 1.0, 1e-6);
    EXPECT_NEAR(hud->presentationAlpha(), 1.0, 1e-6);

    hud->hide(true);
    // The start time is cleared when the hide begins, not when the fade is over.
    EXPECT_FALSE(hud->showStarted().has_value());
    advance(0.29);
    EXPECT_GT(hud->presentationAlpha(), 0.02);  // not quite faded
    EXPECT_FALSE(hud->isFinished());
    advance(0.06);
    EXPECT_NEAR(hud->presentationTransform().a, c.hideTo, 1e-6);
    ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return hud->isFinished(); }));
    EXPECT_EQ(hud->alpha(), 0.0);
  }
}

TEST_F(HDProgressHUDTest, DimmedBackgroundDarkensTowardsTheEdges) {
  content_->setBackgroundColor(ui::Color::white());
  auto hud = HDProgressHUD::showHUDAddedTo(content_, false);
  hud->setMode(HDProgressHUDModeText);
  hud->setColor(ui::Color::colorWithRed(1, 0, 0, 1));
  hud->setLabelText("Dim");
  hud->setDimBackground(true);
  ui::Image shot = window_->snapshot();
  double s = shot.scale();
  auto at = [&](double x, double y) { return shot.pixelAt(static_cast<int>(x * s), static_cast<int>(y * s)); };
  // The box takes the colour set; around it the gradient grows darker
  // outwards, from clear at the centre to black at 0.75 at a radius of the
  // shorter side (320).
  Rect box = boxOf(*hud);
  auto inBox = at(box.origin.x + 10, box.origin.y + 4);
  EXPECT_EQ(inBox[0], 255);
  EXPECT_EQ(inBox[1], 0);
  for (Point p : {Point{160, 140}, Point{20, 240}, Point{1, 1}}) {
    // Adds a quarter point to reach the middle of the sampled pixel, which is half a point wide at
    // a scale of 2. For (20, 240) the distance is 139.75, so the expected green is 255 * (1 - 0.75
    // * 139.75 / 320), about 171.5. Green is read because the white background has it in full.
    double distance = std::hypot(p.x + 0.25 - 160, p.y + 0.25 - 240);
    EXPECT_NEAR(at(p.x, p.y)[1], 255 * (1 - 0.75 * std::min(1.0, distance / 320)), 4) << p.x << "," << p.y;
  }
}

// A HUD laid directly on a window keeps filling it, upright and centred,
// when the device turns.
TEST_F(HDProgressHUDTest, FollowsTheWindowWhenTheDeviceTurns) {
  auto hud = HDProgressHUD::showHUDAddedTo(window_, false);
  hud->setLabelText("Turning");
  auto device = ui::Device::currentDevice();
  device->setOrientation(ui::DeviceOrientation::LandscapeLeft);
  Size turned = window_->bounds().size;
  // Kept in a variable instead of asserted here, because the device is shared: a failed ASSERT
  // would leave the test before the orientation is put back.
  bool followed = test::waitUntilDrainingMainQueue([&] { return hud->bounds().size == turned; });
  device->setOrientation(ui::DeviceOrientation::Portrait);
  ASSERT_TRUE(followed);
  EXPECT_GT(turned.width, turned.height);
  // The window's own bounds have turned to landscape, so the HUD only takes the new size and needs
  // no rotation of its own.
  EXPECT_TRUE(hud->rotationTransform().isIdentity());
  hud->layoutIfNeeded();
  EXPECT_TRUE(contains(boxOf(*hud), hud->label()->frame()));
  // Lets the HUD follow the turn back to portrait before the test ends, so that this change is not
  // left pending.
  ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] { return hud->bounds().size == window_->bounds().size; }));
}

}  // namespace
}  // namespace tessera
