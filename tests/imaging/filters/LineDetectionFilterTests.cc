// Line detection and drawing: the parallel-coordinate accumulator against
// the segments it must draw, the Hough detector recovering rendered lines'
// slope and intercept through its read-back, and the line generator drawing
// lines where their parameters say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/lines/PXImageHoughTransformLineDetector.h"
#include "imaging/filters/lines/PXImageLineGenerator.h"
#include "imaging/filters/lines/PXImageParallelCoordinateLineTransformFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::ReferenceImage;

ReferenceImage blackImage(int w, int h) {
  ReferenceImage img(w, h);
  img.fill(0, 0, w, h, 0, 0, 0, 255);
  return img;
}

// Normalised device coordinates of read-back pixel (column, row).
double ndcX(int column, int width) { return 2.0 * column / width - 1.0; }
double ndcY(int row, int height) { return 2.0 * row / height - 1.0; }

TEST(LineTransformTest, EdgePixelsBecomeSegmentsThatMeetForOneLine) {
  ReferenceImage edges = blackImage(64, 64);
  // Two pixels in even columns (every second pixel is scanned) on the line
  // y = x, and one in the middle column.
  edges.fill(16, 16, 17, 17, 255, 255, 255, 255);  // x = -0.5, y = -0.5
  edges.fill(48, 48, 49, 49, 255, 255, 255, 255);  // x = 0.5, y = 0.5
  edges.fill(32, 10, 33, 11, 255, 255, 255, 255);  // middle column: x = 0
  auto transform = PXImageParallelCoordinateLineTransformFilter::create();
  const ReferenceImage out = test::renderThrough(transform, edges);
  ASSERT_EQ(out.width, 64);
  ASSERT_EQ(transform->linePairsToRender(), 3u);
  EXPECT_EQ(transform->maxLinePairsToRender(), 64u * 64u / 4u);
  // The middle-column pixel's segments meet at (0, 0) (its x).
  const std::vector<float>& c = transform->lineCoordinates();
  const float want[8] = {-1.0f, static_cast<float>(-ndcY(10, 64)), 0, 0, 0, 0, 1.0f, static_cast<float>(ndcY(10, 64))};
  // Scanned in memory order: the middle-column pixel (row 10) comes first.
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(c[i], want[i]) << i;
  // Points of y = m x + b meet in the left half at u = -1 / (1 + m),
  // V = b u: for y = x at (-0.5, 0), pixel (16, 32), which both segments cross.
  // Rasterised lines that cross need not share a pixel, so the window
  // around the meeting place counts both segments' pixels.
  int sum = 0;
  for (int y = 31; y <= 33; ++y) {
    for (int x = 15; x <= 17; ++x) sum += out.at(x, y)[0];
  }
  EXPECT_GE(sum, 2);
}

struct Found {
  std::vector<std::pair<float, float>> lines;
  int calls = 0;
};

Found detectLines(const std::shared_ptr<PXImageHoughTransformLineDetector>& detector, const ReferenceImage& image) {
  Found found;
  detector->setLinesDetectedBlock([&found](const float* lines, uint32_t count, const media::MediaTime&) {
    ++found.calls;
    found.lines.clear();
    for (uint32_t i = 0; i < count; ++i) found.lines.emplace_back(lines[2 * i], lines[2 * i + 1]);
  });
  test::renderThrough(detector, image);
  detector->setLinesDetectedBlock(nullptr);
  return found;
}

// Bright where y > slope x + intercept, in the read-back's device coordinates.
ReferenceImage halfPlane(int w, int h, double slope, double intercept) {
  ReferenceImage img = blackImage(w, h);
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      const double x = ndcX(column, w) + 1.0 / w, y = ndcY(row, h) + 1.0 / h;
      if (y > slope * x + intercept) img.fill(column, row, column + 1, row + 1, 255, 255, 255, 255);
    }
  }
  return img;
}

TEST(HoughLineDetectorTest, RecoversTheSlopeAndInterceptOfAnEdge) {
  auto detector = PXImageHoughTransformLineDetector::create();
  EXPECT_NEAR(detector->lineDetectionThreshold(), 0.12, 1e-9);
  struct Case {
    double slope, intercept;
  };
  for (const Case& c : {Case{0.5, 0.1}, Case{-0.6, -0.2}, Case{2.0, 0.3}}) {
    const Found found = detectLines(detector, halfPlane(128, 128, c.slope, c.intercept));
    EXPECT_EQ(found.calls, 1);
    ASSERT_FALSE(found.lines.empty()) << c.slope;
    int close = 0;
    for (auto [m, q] : found.lines) close += std::abs(m - c.slope) < 0.15 && std::abs(q - c.intercept) < 0.1;
    // The edge is a few pixels wide, so a handful of neighbouring lines may
    // come out; most of them are the edge itself.
    EXPECT_GE(close * 2, static_cast<int>(found.lines.size())) << c.slope << " " << c.intercept;
    EXPECT_GE(close, 1) << c.slope;
  }
}

TEST(HoughLineDetectorTest, VerticalEdgeAndEmptyFrames) {
  auto detector = PXImageHoughTransformLineDetector::create();
  ReferenceImage vertical = blackImage(128, 128);
  vertical.fill(83, 0, 128, 128, 255, 255, 255, 255);  // x = 0.3
  const Found found = detectLines(detector, vertical);
  ASSERT_FALSE(found.lines.empty());
  int close = 0;
  for (auto [m, q] : found.lines)
    close += m == PXImageHoughTransformLineDetector::kVerticalSlope && std::abs(q - 0.3) < 0.06;
  EXPECT_GE(close, 1);

  const Found none = detectLines(detector, blackImage(96, 64));
  EXPECT_EQ(none.calls, 1);
  EXPECT_TRUE(none.lines.empty());
}

TEST(LineGeneratorTest, DrawsEachLineWhereItsParametersSay) {
  auto generator = PXImageLineGenerator::create();
  generator->forceProcessingAtSize(ui::Size{64, 48});
  generator->setLineColorRed(1.0f, 0.5f, 0.0f);
  auto sink = std::make_shared<test::PixelSink>();
  generator->addTarget(sink);
  // A vertical line at x = 0.5 and the horizontal line y = 0.
  const float lines[4] = {100000.0f, 0.5f, 0.0f, 0.0f};
  generator->renderLinesFromArray(lines, 2, media::MediaTime::make(1, 30));
  ASSERT_EQ(sink->frames, 1);
  const ReferenceImage& out = sink->lastFrame;
  ASSERT_EQ(out.width, 64);
  int onVertical = 0, onHorizontal = 0, elsewhere = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (out.at(x, y)[3] == 0) continue;
      const bool v = std::abs(x - 47.5) <= 1.0, h = std::abs(y - 23.5) <= 1.0;
      onVertical += v;
      onHorizontal += h;
      elsewhere += !v && !h;
      if (!(v && h)) {
        EXPECT_EQ(out.at(x, y)[0], 255);
        EXPECT_NEAR(out.at(x, y)[1], 128, 1);
      }
    }
  }
  EXPECT_GE(onVertical, 46);
  EXPECT_GE(onHorizontal, 62);
  EXPECT_EQ(elsewhere, 0);

  // A list longer than the storage is cut, not overrun; nothing drawn for 0.
  std::vector<float> many(2 * 3000, 0.0f);
  generator->renderLinesFromArray(many.data(), 3000, media::MediaTime::make(2, 30));
  EXPECT_EQ(sink->frames, 2);
  generator->renderLinesFromArray(many.data(), 0, media::MediaTime::make(3, 30));
  EXPECT_EQ(sink->frames, 3);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) EXPECT_EQ(sink->lastFrame.at(x, y)[3], 0);
  }
  generator->removeTarget(sink);
}

TEST(LineDetectionFilterTest, EveryFilterIsFoundByName) {
  test::expectRegisteredFilter<PXImageHoughTransformLineDetector>("PXImageHoughTransformLineDetector",
                                                                  {"setLineDetectionThreshold:"});
  test::expectRegisteredFilter<PXImageParallelCoordinateLineTransformFilter>(
      "PXImageParallelCoordinateLineTransformFilter");
  test::expectRegisteredFilter<PXImageLineGenerator>("PXImageLineGenerator",
                                                     {"setLineWidth:", "setLineColorRed:green:blue:"});
}

}  // namespace
}  // namespace tessera
