#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/hud/HDBarProgressView.h"
#include "app/hud/HDRoundProgressView.h"
#include "platform/ui/Window.h"

namespace tessera {
namespace {

using ui::Point;
using ui::Rect;
using ui::Size;

// A black window that shows one view at its top-left corner and reads it
// back; probes are in the view's points.
class Stage {
 public:
  explicit Stage(const std::shared_ptr<ui::View>& view) : window_(ui::Window::create(Rect{Point{}, Size{160, 160}})) {
    window_->setBackgroundColor(ui::Color::black());
    window_->makeKeyAndVisible();
    window_->addSubview(view);
  }
  void shoot() { shot_ = window_->snapshot(); }
  std::array<uint8_t, 4> at(double x, double y) const {
    return shot_.pixelAt(static_cast<int>(x * shot_.scale()), static_cast<int>(y * shot_.scale()));
  }

 private:
  std::shared_ptr<ui::Window> window_;
  ui::Image shot_;
};

std::string describe(const std::array<uint8_t, 4>& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// What a probe of a white-on-black indicator sees.
enum Seen { kDark, kFaint, kWhite };

void expectSeen(const std::array<uint8_t, 4>& pixel, Seen seen) {
  switch (seen) {
    case kDark:
      EXPECT_LT(pixel[0], 8) << describe(pixel);
      break;
    case kFaint:  // white at alpha 0.1 over black
      EXPECT_NEAR(pixel[0], 26, 4) << describe(pixel);
      break;
    case kWhite:
      EXPECT_GT(pixel[0], 247) << describe(pixel);
      break;
  }
}

// Points halfway out at 45, 135, 225 and 315 degrees clockwise from twelve
// o'clock of a 100 x 100 round view, and on the ring's line at the same angles.
std::vector<Point> diagonals(double radius) {
  std::vector<Point> points;
  for (double degrees : {45.0, 135.0, 225.0, 315.0}) {
    double angle = (degrees / 180.0 - 0.5) * std::numbers::pi;
    points.push_back(Point{50.0 + radius * std::cos(angle), 50.0 + radius * std::sin(angle)});
  }
  return points;
}

TEST(HDRoundProgressViewTest, FillsClockwiseFromTwelveOClock) {
  auto view = HDRoundProgressView::createWithFrame(Rect{Point{}, Size{100, 100}});
  EXPECT_EQ(view->progress(), 0.0f);
  EXPECT_FALSE(view->isAnnular());
  Stage stage(view);
  struct Case {
    bool annular;
    float progress;
    std::array<Seen, 4> expected;  // at 45, 135, 225, 315 degrees
  };
  const std::vector<Case> cases = {
      {false, 0.0f, {kFaint, kFaint, kFaint, kFaint}},   {false, 0.25f, {kWhite, kFaint, kFaint, kFaint}},
      {false, 0.5f, {kWhite, kWhite, kFaint, kFaint}},   {false, 1.0f, {kWhite, kWhite, kWhite, kWhite}},
      {true, 0.0f, {kFaint, kFaint, kFaint, kFaint}},    {true, 0.25f, {kWhite, kFaint, kFaint, kFaint}},
      {true, 0.5f, {kWhite, kWhite, kFaint, kFaint}},    {true, 1.0f, {kWhite, kWhite, kWhite, kWhite}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.annular ? "ring" : "pie") + " at " + std::to_string(c.progress));
    view->setAnnular(c.annular);
    view->setProgress(c.progress);
    stage.shoot();
    // The pie is probed inside its disc, the ring on its line (radius 47.5).
    std::vector<Point> probes = diagonals(c.annular ? 47.5 : 24.0);
    for (size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(i);
      expectSeen(stage.at(probes[i].x, probes[i].y), c.expected[i]);
    }
    // Nothing marks twelve o'clock before any progress.
    if (c.progress == 0.0f) expectSeen(stage.at(50.0, c.annular ? 2.5 : 20.0), kFaint);
    // The ring leaves its middle empty; the pie's centre is covered.
    expectSeen(stage.at(50.5, 70.5), c.annular ? kDark : (c.progress >= 0.5f ? kWhite : kFaint));
  }
}

TEST(HDRoundProgressViewTest, PieSectorStaysWhiteWhateverTheTint) {
  auto view = HDRoundProgressView::createWithFrame(Rect{Point{}, Size{100, 100}});
  view->setProgressTintColor(ui::Color::colorWithRed(1, 0, 0, 1));
  view->setProgress(0.5f);
  Stage stage(view);
  stage.shoot();
  // In the sector: white. On the outline at nine o'clock, outside it: red.
  EXPECT_EQ(describe(stage.at(70, 50)), "255,255,255");
  std::array<uint8_t, 4> rim = stage.at(2, 50);
  EXPECT_GT(rim[0], 200) << describe(rim);
  EXPECT_LT(rim[1], 40) << describe(rim);
}

TEST(HDBarProgressViewTest, FillsFromTheLeftInsideItsOutline) {
  auto view = HDBarProgressView::create();
  EXPECT_EQ(view->frame(), (Rect{Point{}, Size{120, 20}}));
  Stage stage(view);
  struct Case {
    float progress;
    std::vector<std::pair<double, Seen>> along;  // x on the middle line
  };
  // The outline is 2 points wide about x = 2; the fill runs from x = 4 to
  // 120 x progress, and is capped at the inner right end (x = 116).
  const std::vector<Case> cases = {
      {0.0f, {{2.0, kWhite}, {10.0, kDark}, {60.0, kDark}, {117.9, kWhite}}},
      {0.5f, {{10.0, kWhite}, {58.0, kWhite}, {62.0, kDark}, {100.0, kDark}}},
      {0.75f, {{10.0, kWhite}, {88.0, kWhite}, {92.0, kDark}}},
      {1.0f, {{10.0, kWhite}, {100.0, kWhite}, {115.0, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    view->setProgress(c.progress);
    stage.shoot();
    for (const auto& [x, seen] : c.along) {
      SCOPED_TRACE(x);
      expectSeen(stage.at(x, 10.0), seen);
    }
  }
  // At 0.5 the filled part's left end is round: its top-left corner stays
  // dark while the straight top edge just right of it is filled.
  view->setProgress(0.5f);
  stage.shoot();
  expectSeen(stage.at(5.0, 5.0), kDark);
  expectSeen(stage.at(30.0, 4.6), kWhite);
  // A filled amount short of the left cap fills the whole cap.
  view->setProgress(0.02f);
  stage.shoot();
  expectSeen(stage.at(9.0, 10.0), kWhite);
  expectSeen(stage.at(20.0, 10.0), kDark);
}

TEST(HDBarProgressViewTest, ColoursAreDrawnWhereTheyBelong) {
  auto view = HDBarProgressView::create();
  view->setLineColor(ui::Color::colorWithRed(1, 0, 0, 1));
  view->setProgressRemainingColor(ui::Color::colorWithRed(0, 0, 1, 1));
  view->setProgressColor(ui::Color::colorWithRed(0, 1, 0, 1));
  view->setProgress(0.5f);
  Stage stage(view);
  stage.shoot();
  EXPECT_EQ(describe(stage.at(30, 10)), "0,255,0");
  EXPECT_EQ(describe(stage.at(90, 10)), "0,0,255");
  EXPECT_EQ(describe(stage.at(60, 1.6)), "255,0,0");
}

}  // namespace
}  // namespace tessera
