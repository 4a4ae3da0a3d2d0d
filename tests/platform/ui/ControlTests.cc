#include "platform/ui/Control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/SegmentedControl.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"

namespace tessera::ui {
namespace {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { window = Window::create(Rect{Point{}, Size{320, 480}}); }

  // Notes the events of `control` as "name event" lines.
  void watch(const std::shared_ptr<Control>& control, const std::string& name) {
    const std::vector<std::pair<ControlEvents, const char*>> events = {
        {kControlEventTouchDown, "down"},           {kControlEventTouchUpInside, "up inside"},
        {kControlEventTouchUpOutside, "up outside"}, {kControlEventTouchCancel, "cancel"},
        {kControlEventValueChanged, "changed"}};
    for (const auto& [event, word] : events) {
      control->addTarget(nullptr, [this, name, w = std::string(word)](const std::shared_ptr<Control>&) {
        log.push_back(name + " " + w);
      }, event);
    }
  }

  void drag(std::vector<Point> path) {
    window->injectTouch(1, TouchPhase::Began, path.front());
    for (size_t i = 1; i + 1 < path.size(); ++i) window->injectTouch(1, TouchPhase::Moved, path[i]);
    window->injectTouch(1, TouchPhase::Ended, path.back());
  }

  std::shared_ptr<Window> window;
  std::vector<std::string> log;
};

TEST_F(ControlTest, ButtonsTellTheirTargetsWhereTheFingerWasLifted) {
  auto button = Button::create(Rect{Point{100, 100}, Size{60, 40}});
  window->addSubview(button);
  watch(button, "button");
  drag({{120, 110}, {125, 115}});
  // Lifted a little outside still counts as inside; far away does not.
  drag({{120, 110}, {190, 110}, {190, 110}});
  drag({{120, 110}, {300, 400}, {300, 400}});
  EXPECT_EQ(log, (std::vector<std::string>{"button down", "button up inside", "button down", "button up inside",
                                           "button down", "button up outside"}));
  // Disabled, it ignores touches; an action whose target is gone is skipped.
  log.clear();
  button->setEnabled(false);
  drag({{120, 110}, {120, 110}});
  button->setEnabled(true);
  {
    auto target = std::make_shared<int>(0);
    button->addTarget(target, [this](const std::shared_ptr<Control>&) { log.push_back("gone"); },
                      kControlEventTouchUpInside);
  }
  drag({{120, 110}, {120, 110}});
  EXPECT_EQ(log, (std::vector<std::string>{"button down", "button up inside"}));
}

TEST_F(ControlTest, SlidersFollowTheThumb) {
  // A 228-point track: the thumb's centre runs from x = 14 to x = 242.
  auto slider = Slider::create(Rect{Point{0, 100}, Size{256, 40}});
  window->addSubview(slider);
  watch(slider, "slider");
  slider->setValue(0.25f);
  EXPECT_TRUE(log.empty());
  Rect thumb = slider->thumbRect();
  EXPECT_DOUBLE_EQ(thumb.origin.x + thumb.size.width / 2, 14 + 57);
  // Grabbed off centre, the thumb keeps the offset; dragged past the end it
  // stops at the maximum.
  drag({{75, 120}, {132, 120}, {132, 120}});
  EXPECT_FLOAT_EQ(slider->value(), 0.5f);
  drag({{131, 120}, {300, 120}, {300, 120}});
  EXPECT_FLOAT_EQ(slider->value(), 1.0f);
  EXPECT_EQ(log, (std::vector<std::string>{"slider down", "slider changed", "slider up inside", "slider down",
                                           "slider changed", "slider up inside"}));
  // A touch on the track away from the thumb moves nothing.
  log.clear();
  drag({{20, 120}, {60, 120}, {60, 120}});
  EXPECT_FLOAT_EQ(slider->value(), 1.0f);
  EXPECT_TRUE(log.empty());
  // Not continuous: one change at the end.
  slider->setContinuous(false);
  drag({{242, 120}, {200, 120}, {150, 120}, {128, 120}});
  EXPECT_FLOAT_EQ(slider->value(), 0.5f);
  EXPECT_EQ(log, (std::vector<std::string>{"slider down", "slider changed", "slider up inside"}));
}

TEST_F(ControlTest, SegmentedControlsSelectTheSegmentTapped) {
  auto picker = SegmentedControl::create(Rect{Point{10, 10}, Size{300, 30}});
  window->addSubview(picker);
  watch(picker, "picker");
  for (const char* title : {"triangles", "squares", "hexagons"}) {
    picker->insertSegmentWithTitle(title, picker->numberOfSegments(), false);
  }
  EXPECT_EQ(picker->selectedSegmentIndex(), kSegmentedControlNoSegment);
  picker->setSelectedSegmentIndex(0);
  EXPECT_TRUE(log.empty());
  drag({{260, 25}, {260, 25}});
  EXPECT_EQ(picker->selectedSegmentIndex(), 2);
  EXPECT_EQ(picker->titleForSegmentAtIndex(2), "hexagons");
  // The selected segment again changes nothing.
  drag({{270, 25}, {270, 25}});
  EXPECT_EQ(log, (std::vector<std::string>{"picker down", "picker changed", "picker up inside", "picker down",
                                           "picker up inside"}));
  picker->setSelectedSegmentIndex(7);
  EXPECT_EQ(picker->selectedSegmentIndex(), kSegmentedControlNoSegment);
}

// Titles are drawn in their segments: in the tint on the dark window, and in
// black on the selected segment's tint. Drawn against the same control with
// empty titles, the pixels differ inside every segment, and only there.
TEST_F(ControlTest, SegmentedControlsDrawTheirTitles) {
  window->setBackgroundColor(Color::black());
  window->makeKeyAndVisible();
  auto picker = SegmentedControl::create(Rect{Point{10, 10}, Size{300, 30}});
  window->addSubview(picker);
  for (int i = 0; i < 3; ++i) picker->insertSegmentWithTitle("", i, false);
  picker->setSelectedSegmentIndex(1);
  const Image blank = window->snapshot();
  picker->removeAllSegments();
  for (const char* title : {"Triangles", "Squares", "Hexagons"}) {
    picker->insertSegmentWithTitle(title, picker->numberOfSegments(), false);
  }
  picker->setSelectedSegmentIndex(1);
  const Image titled = window->snapshot();
  ASSERT_TRUE(blank);
  ASSERT_EQ(titled.pixelWidth(), blank.pixelWidth());

  const double scale = titled.scale();
  struct Seen {
    int changed = 0;
    int brightest = 0;
    int darkest = 255;
  };
  std::vector<Seen> segments(3);
  int changedOutside = 0;
  for (int y = 0; y < titled.pixelHeight(); ++y) {
    for (int x = 0; x < titled.pixelWidth(); ++x) {
      const auto a = titled.pixelAt(x, y), b = blank.pixelAt(x, y);
      if (a == b) continue;
      const double px = x / scale, py = y / scale;
      if (py < 10 || py > 40 || px < 10 || px > 310) {
        ++changedOutside;
        continue;
      }
      Seen& seen = segments[static_cast<size_t>(std::min(2.0, (px - 10) / 100))];
      ++seen.changed;
      seen.brightest = std::max<int>(seen.brightest, a[0]);
      seen.darkest = std::min<int>(seen.darkest, a[0]);
    }
  }
  EXPECT_EQ(changedOutside, 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(segments[i].changed, 50);
  }
  EXPECT_GT(segments[0].brightest, 200);
  EXPECT_GT(segments[2].brightest, 200);
  EXPECT_LT(segments[1].darkest, 60);
}

}  // namespace
}  // namespace tessera::ui
