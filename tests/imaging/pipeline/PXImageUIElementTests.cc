// The UI element: a view tree rendered at its contents scale into a texture
// and pushed into the graph, top-left first, on request.
#include "imaging/pipeline/PXImageUIElement.h"

#include <gtest/gtest.h>


#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "platform/base/Clock.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"

namespace tessera {
namespace {

using test::TestSink;
using ui::Color;
using ui::Point;
using ui::Rect;
using ui::Size;
using Pixel = std::array<uint8_t, 4>;

// A 100 x 50 point overlay as a 2x screen shows it: red, with a green box
// near its top left, a half-transparent white strip at its bottom, a hidden
// view, a child cut off by a clipping parent and white text.
std::shared_ptr<ui::View> overlay() {
  auto root = ui::View::create(Rect{Point{7, 9}, Size{100, 50}});  // where it sits in its window does not matter
  root->setContentScaleFactor(2.0);
  root->setBackgroundColor(Color::colorWithRed(1, 0, 0, 1));
  auto box = ui::View::create(Rect{Point{10, 10}, Size{20, 10}});
  box->setBackgroundColor(Color::colorWithRed(0, 1, 0, 1));
  root->addSubview(box);
  auto strip = ui::View::create(Rect{Point{0, 40}, Size{100, 10}});
  strip->setBackgroundColor(Color::colorWithWhite(1, 0.5));
  root->addSubview(strip);
  auto hidden = ui::View::create(Rect{Point{60, 10}, Size{20, 10}});
  hidden->setBackgroundColor(Color::black());
  hidden->setHidden(true);
  root->addSubview(hidden);
  auto clipper = ui::View::create(Rect{Point{80, 0}, Size{10, 10}});
  clipper->setClipsToBounds(true);
  auto spill = ui::View::create(Rect{Point{0, 0}, Size{20, 20}});  // reaches past its parent
  spill->setBackgroundColor(Color::colorWithRed(0, 0, 1, 1));
  clipper->addSubview(spill);
  root->addSubview(clipper);
  auto label = ui::Label::create(Rect{Point{40, 20}, Size{55, 20}});
  label->setText("Hi");
  label->setTextColor(Color::white());
  root->addSubview(label);
  return root;
}

TEST(PXImageUIElementTest, RendersTheViewTreeAtItsContentsScaleTopLeftFirst) {
  auto element = PXImageUIElement::createWithView(overlay());
  EXPECT_EQ(element->layerSizeInPixels(), (Size{200, 100}));
  auto sink = std::make_shared<TestSink>();
  element->addTarget(sink);
  element->update();

  ASSERT_EQ(sink->frames, 1);
  EXPECT_EQ(sink->lastSize, (Size{200, 100}));
  EXPECT_TRUE(sink->lastTime.isIndefinite());
  ASSERT_EQ(sink->lastFrame.pixelWidth(), 200);
  ASSERT_EQ(sink->lastFrame.pixelHeight(), 100);
  struct Case {
    int x, y;
    Pixel rgba;
    const char* what;
  };
  const Case cases[] = {
      {2, 2, {255, 0, 0, 255}, "background at the top left"},
      {40, 30, {0, 255, 0, 255}, "box (points 10-30 x 10-20)"},
      {19, 30, {255, 0, 0, 255}, "just left of the box"},
      {100, 90, {255, 128, 128, 255}, "half-white strip over red"},
      {140, 30, {255, 0, 0, 255}, "hidden view draws nothing"},
      {170, 10, {0, 0, 255, 255}, "clipped child inside its parent"},
      {190, 10, {255, 0, 0, 255}, "clipped child beyond its parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pixel got = test::at(sink->lastFrame, c.x, c.y);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.rgba[i], 1) << "channel " << i;
  }
  // The text turns some of the label's red pixels white.
  int lit = 0;
  for (int y = 40; y < 80; ++y) {
    for (int x = 80; x < 190; ++x) lit += test::at(sink->lastFrame, x, y)[1] > 200;
  }
  EXPECT_GT(lit, 20);
}

TEST(PXImageUIElementTest, UpdatesReplaceTheTextureAndHandTheOldOneBack) {
  auto view = ui::View::create(Rect{Point{}, Size{8, 4}});
  view->setBackgroundColor(Color::colorWithRed(0, 0, 1, 1));
  auto element = PXImageUIElement::createWithView(view);
  // A target added after creation is handed the picture made at creation.
  auto sink = std::make_shared<TestSink>();
  element->addTarget(sink);
  EXPECT_EQ(sink->held, element->framebufferForOutput());
  element->update();
  std::shared_ptr<PXImageFramebuffer> shown = element->framebufferForOutput();
  ASSERT_NE(shown, nullptr);

  view->setBackgroundColor(Color::colorWithRed(1, 1, 0, 1));
  element->update();
  ASSERT_EQ(sink->frames, 2);
  EXPECT_EQ(test::at(sink->lastFrame, 3, 2), (Pixel{255, 255, 0, 255}));
  // The replaced texture went back to the pool (neither the element nor the
  // sink held it any longer), so the same size takes it again; now only the
  // element holds it.
  EXPECT_EQ(element->framebufferForOutput(), shown);
  EXPECT_EQ(shown->framebufferReferenceCount(), 1u);
}

TEST(PXImageUIElementTest, TimeRunsWithTheClockFromZero) {
  base::ManualClockScope clock;
  auto view = ui::View::create(Rect{Point{}, Size{4, 4}});
  auto element = PXImageUIElement::createWithView(view);
  auto sink = std::make_shared<TestSink>();
  element->addTarget(sink);

  element->updateUsingCurrentTime();
  EXPECT_EQ(sink->lastTime, media::MediaTime::make(0, 600));
  clock.advance(0.5);
  element->updateUsingCurrentTime();
  EXPECT_EQ(element->time(), media::MediaTime::make(300, 600));
  EXPECT_EQ(sink->lastTime, element->time());
  clock.advance(0.25);
  element->updateUsingCurrentTime();
  EXPECT_EQ(sink->lastTime, media::MediaTime::make(450, 600));
}

TEST(PXImageUIElementTest, NothingToShowPushesNothing) {
  auto sink = std::make_shared<TestSink>();
  // A layer of no view, and a view without area.
  auto detached = PXImageUIElement::createWithLayer(std::make_shared<ui::Layer>());
  auto empty = PXImageUIElement::createWithView(ui::View::create(Rect{Point{}, Size{0, 30}}));
  for (const auto& element : {detached, empty}) {
    EXPECT_EQ(element->framebufferForOutput(), nullptr);
    element->addTarget(sink);
    element->update();
    element->updateUsingCurrentTime();
  }
  EXPECT_EQ(sink->frames, 0);
}

}  // namespace
}  // namespace tessera
