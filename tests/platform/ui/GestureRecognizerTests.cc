/*
 * Plays scripted touches into a real window and compares the calls that come back with the
 * expected ones. The fixture puts one view with three recognizers and a button in the window.
 * Their callbacks add lines to a shared log, while the view keeps a log of the touches it was
 * given itself. Each test builds on the same wiring and differs only in the touches it plays and
 * the settings it changes in between.
 */
#include "platform/ui/GestureRecognizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"

namespace tessera::ui {
namespace {

// States not named here, Possible among them, print as "other", so a callback made in an
// unexpected state shows up in the log as a mismatch.
const char* stateName(GestureRecognizerState state) {
  switch (state) {
    case GestureRecognizerState::Began: return "began";
    case GestureRecognizerState::Changed: return "changed";
    case GestureRecognizerState::Ended: return "ended";
    case GestureRecognizerState::Cancelled: return "cancelled";
    default: return "other";
  }
}

// A view that notes the touches it is given.
class TouchView : public View {
 public:
  using View::View;
  void touchesBegan(const TouchSet&) override { log.push_back("view began"); }
  void touchesEnded(const TouchSet&) override { log.push_back("view ended"); }
  void touchesCancelled(const TouchSet&) override { log.push_back("view cancelled"); }
  std::vector<std::string> log;
};

// One injected touch event. Steps with the same finger number belong to one touch, from Began to
// Ended, and x and y are window coordinates.
struct TouchStep {
  int64_t finger;
  TouchPhase phase;
  double x, y;
};

// A window whose content view has a tap, a pinch and a pan recognizer, each
// writing its calls into one log, and a button in the top left corner.
class GestureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    window = Window::create(Rect{Point{}, Size{320, 480}});
    // The view fills the window from its origin, so the points played into the window are also
    // points in this view.
    content = std::make_shared<TouchView>(window->bounds());
    window->addSubview(content);
    button = Button::create(Rect{Point{0, 0}, Size{60, 60}});
    content->addSubview(button);
    // A null target ties the callback to no object's lifetime. These lambdas capture the fixture,
    // which holds the controls and recognizers for the whole test.
    button->addTarget(nullptr, [this](const std::shared_ptr<Control>&) { log.push_back("button"); },
                      kControlEventTouchUpInside);

    tap = std::make_shared<TapGestureRecognizer>();
    tap->addTarget(nullptr, [this](const std::shared_ptr<GestureRecognizer>&) { log.push_back("tap"); });
    pinch = std::make_shared<PinchGestureRecognizer>();
    pinch->addTarget(nullptr, [this](const std::shared_ptr<GestureRecognizer>& r) {
      // The callback is handed the base type. The cast holds because this lambda is attached to
      // the pinch recognizer alone.
      auto* p = static_cast<PinchGestureRecognizer*>(r.get());
      char line[64];
      std::snprintf(line, sizeof line, "pinch %s %.2f", stateName(p->state()), p->scale());
      log.push_back(line);
    });
    pan = std::make_shared<PanGestureRecognizer>();
    pan->addTarget(nullptr, [this](const std::shared_ptr<GestureRecognizer>& r) {
      auto* p = static_cast<PanGestureRecognizer*>(r.get());
      Point t = p->translationInView(content.get());
      char line[64];
      std::snprintf(line, sizeof line, "pan %s %.0f,%.0f", stateName(p->state()), t.x, t.y);
      log.push_back(line);
    });
    for (const auto& r : std::vector<std::shared_ptr<GestureRecognizer>>{tap, pinch, pan}) content->addGestureRecognizer(r);
  }

  // Both logs are emptied first, so a result covers only the steps of this call. The view's own
  // log is not returned and is read through content->log.
  std::vector<std::string> play(const std::vector<TouchStep>& steps) {
    log.clear();
    content->log.clear();
    for (const TouchStep& s : steps) window->injectTouch(s.finger, s.phase, Point{s.x, s.y});
    return log;
  }

  std::shared_ptr<Window> window;
  std::shared_ptr<TouchView> content;
  std::shared_ptr<Button> button;
  std::shared_ptr<TapGestureRecognizer> tap;
  std::shared_ptr<PinchGestureRecognizer> pinch;
  std::shared_ptr<PanGestureRecognizer> pan;
  std::vector<std::string> log;
};

using B = TouchPhase;

TEST_F(GestureFixture, GesturesRecognizedFromTouchSequences) {
  struct Case {
    const char* name;
    std::vector<TouchStep> steps;
    std::vector<std::string> expected;
  };
  // The expected numbers follow from the steps. The tap still counts after moving 3,2 points. The
  // pan stays silent at 5 points, then reports 200-160 = 40 and 250-240 = 10, so its translation
  // is measured from the first touch and includes the silent part. The pinch starts with fingers
  // 100 points apart; single moves make that 125, 150, 175 and 200, giving 1.25 to 2.00. It ends
  // when the first finger lifts, and lifting the other adds no line.
  const std::vector<Case> cases = {
      {"tap", {{1, B::Began, 160, 240}, {1, B::Moved, 163, 242}, {1, B::Ended, 163, 242}}, {"tap"}},
      {"a finger that wanders is a pan, not a tap",
       {{1, B::Began, 160, 240}, {1, B::Moved, 165, 240}, {1, B::Moved, 200, 250}, {1, B::Moved, 220, 250},
        {1, B::Ended, 220, 250}},
       {"pan began 40,10", "pan changed 60,10", "pan ended 60,10"}},
      {"two fingers spreading apart",
       {{1, B::Began, 110, 240}, {2, B::Began, 210, 240}, {1, B::Moved, 85, 240}, {2, B::Moved, 235, 240},
        {1, B::Moved, 60, 240}, {2, B::Moved, 260, 240}, {2, B::Ended, 260, 240}, {1, B::Ended, 60, 240}},
       {"pinch began 1.25", "pinch changed 1.50", "pinch changed 1.75", "pinch changed 2.00", "pinch ended 2.00"}},
      {"a tap on the button is the button's",
       {{1, B::Began, 30, 30}, {1, B::Ended, 30, 30}}, {"button"}},
      {"a finger lifted before a second comes down is a tap",
       {{1, B::Began, 100, 100}, {1, B::Ended, 100, 100}, {2, B::Began, 150, 100}, {2, B::Ended, 150, 100}},
       {"tap", "tap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so a recognizer left in another state would carry over into the
    // next case.
    EXPECT_EQ(play(c.steps), c.expected);
    // Every recognizer is ready for the next gesture.
    for (const auto& r : content->gestureRecognizers()) EXPECT_EQ(r->state(), GestureRecognizerState::Possible);
  }
}

TEST_F(GestureFixture, RecognizedGesturesCancelTheViewsTouches) {
  // The tap is recognized as the finger lifts, so the view gets a cancellation in place of the
  // ended touch.
  play({{1, B::Began, 160, 240}, {1, B::Ended, 160, 240}});
  EXPECT_EQ(content->log, (std::vector<std::string>{"view began", "view cancelled"}));
  tap->setCancelsTouchesInView(false);
  play({{1, B::Began, 200, 300}, {1, B::Ended, 200, 300}});
  EXPECT_EQ(content->log, (std::vector<std::string>{"view began", "view ended"}));
  // A disabled recognizer takes no part.
  tap->setEnabled(false);
  // An empty log also shows that neither the pinch nor the pan makes anything of one finger that
  // stays still.
  EXPECT_TRUE(play({{1, B::Began, 160, 240}, {1, B::Ended, 160, 240}}).empty());
}

// What the camera screen does: each pinch callback applies the change since
// the last one, then sets the scale back to 1.
TEST_F(GestureFixture, ResettingThePinchScaleGivesStepwiseChanges) {
  // With a reset after every callback the scales are ratios of neighbouring distances: 125/100 =
  // 1.25, 150/125 = 1.2, 175/150, 200/175. Their product is 200/100 = 2, which takes the factor
  // from 0.2 to 0.4.
  double factor = 0.2;
  std::vector<double> scales;
  pinch->addTarget(nullptr, [&](const std::shared_ptr<GestureRecognizer>& r) {
    auto* p = static_cast<PinchGestureRecognizer*>(r.get());
    scales.push_back(p->scale());
    factor *= p->scale();
    p->setScale(1.0);
  });
  play({{1, B::Began, 110, 240}, {2, B::Began, 210, 240}, {1, B::Moved, 85, 240}, {2, B::Moved, 235, 240},
        {1, B::Moved, 60, 240}, {2, B::Moved, 260, 240}, {1, B::Ended, 60, 240}});
  // Four moves and the end make five callbacks. The check has to stop the test on failure, because
  // the lines below index up to 4. The end moves no finger, so its scale is the 1.0 set just
  // before.
  ASSERT_EQ(scales.size(), 5u);
  EXPECT_DOUBLE_EQ(scales[0], 1.25);
  EXPECT_DOUBLE_EQ(scales[1], 1.2);
  EXPECT_DOUBLE_EQ(scales[4], 1.0);
  EXPECT_NEAR(factor, 0.4, 1e-12);
}

}  // namespace
}  // namespace tessera::ui
