#include "platform/ui/Control.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessera::ui
