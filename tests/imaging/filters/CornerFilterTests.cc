// The corner detectors and their building blocks: the suppression filters,
// the colour packing and the three cornerness measures against the same
// formulas on the CPU, then whole detectors finding the corners of a
// rendered square and reporting them through their closures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/corners/PXImageColorPackingFilter.h"
#include "imaging/filters/corners/PXImageFASTCornerDetectionFilter.h"
#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"
#include "imaging/filters/corners/PXImageNobleCornerDetectionFilter.h"
#include "imaging/filters/corners/PXImageNonMaximumSuppressionFilter.h"
#include "imaging/filters/corners/PXImageShiTomasiFeatureDetectionFilter.h"
#include "imaging/filters/corners/PXImageThresholdedNonMaximumSuppressionFilter.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Red-only noise with few levels, so that equal neighbours (plateaus) occur.
ReferenceImage coarseRedNoise(int width, int height, uint32_t seed) {
  ReferenceImage noise = test::noiseImage(width, height, seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = noise.at(x, y);
      // Integer division leaves 0 to 3, so red takes only the values 0, 80, 160 and 240; 200, for
      // example, gives 200 / 64 = 3 and then 240. None of these lies near the 0.5 threshold used
      // below (127.5), so rounding cannot flip a comparison.
      p[0] = static_cast<uint8_t>((p[0] / 64) * 80);
      p[1] = p[2] = 0;
      p[3] = 255;
    }
  }
  return noise;
}

// The suppression formulas call this for neighbours one or two texels beyond the border, so they
// rely on test::texel accepting coordinates outside the image.
float red(const ReferenceImage& image, int x, int y) { return test::texel(image, x, y).r; }

// The local-maximum test at (x, y) over a (2 radius + 1) square window:
// strict towards the samples the shaders list as "before" the centre.
bool isSuppressionMaximum(const ReferenceImage& image, int x, int y, bool fiveByFive) {
  const float c = red(image, x, y);
  struct Offset {
    int dx, dy;
  };
  // Each loose offset is the negation of a strict one. Of two equal texels inside each other's
  // window, exactly one therefore sees the other through a strict comparison and drops out, so
  // both can never survive. Moving an offset between the lists without moving its mirror image
  // breaks this.
  std::vector<Offset> strict = {{0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
  std::vector<Offset> loose = {{0, 1}, {1, 1}, {1, 0}, {1, -1}};
  if (fiveByFive) {
    // The outer ring keeps the same pairing: {-1, 2} is strict and {1, -2} loose, for example.
    // With these, the 8 offsets above grow to 24, every texel of the 5 x 5 window except the
    // centre.
    strict.insert(strict.end(), {{-2, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-2, 2}, {-1, 2}, {0, 2}, {1, 2}});
    loose.insert(loose.end(), {{-1, -2}, {0, -2}, {1, -2}, {2, -2}, {2, -1}, {2, 0}, {2, 1}, {2, 2}});
  }
  for (const Offset& o : strict) {
    if (!(c > red(image, x + o.dx, y + o.dy))) return false;
  }
  for (const Offset& o : loose) {
    if (!(c >= red(image, x + o.dx, y + o.dy))) return false;
  }
  return true;
}

TEST(CornerFilterTest, SuppressionFiltersMatchTheirFormulas) {
  const ReferenceImage input = coarseRedNoise(20, 14, 7);
  struct Case {
    const char* label;
    std::shared_ptr<PXImageFilter> filter;
    std::function<Expected(int, int)> formula;
  };
  auto thresholded = PXImageThresholdedNonMaximumSuppressionFilter::create();
  thresholded->setThreshold(0.5);
  // The packed variant needs its own formula: it searches the 5 x 5 window, and its output holds
  // neighbouring intensities next to the thresholded one.
  auto packed = PXImageThresholdedNonMaximumSuppressionFilter::createWithPackedColorspace(true);
  packed->setThreshold(0.5);
  const std::vector<Case> cases = {
      {"plain", PXImageNonMaximumSuppressionFilter::create(),
       [&](int x, int y) {
         const Rgba c = test::texel(input, x, y);
         const float k = isSuppressionMaximum(input, x, y, false) ? 1.0f : 0.0f;
         // A maximum keeps its own colour and anything else turns black, while alpha stays 1
         // either way.
         return Expected{Rgba{c.r * k, c.g * k, c.b * k, 1.0f}};
       }},
      {"thresholded", thresholded,
       [&](int x, int y) {
         // The result here is plain white or black, not the colour. Red 160 (0.63) can pass the
         // threshold, whereas 80 (0.31) is dropped even where it is a local maximum.
         const float v = isSuppressionMaximum(input, x, y, false) && red(input, x, y) >= 0.5f ? 1.0f : 0.0f;
         return Expected{Rgba{v, v, v, 1.0f}};
       }},
      // Only red is set, so each decoded intensity is the red value.
      {"packed", packed,
       [&](int x, int y) {
         const float c = red(input, x, y);
         const float v = isSuppressionMaximum(input, x, y, true) && c >= 0.5f ? 1.0f : 0.0f;
         // Only the first channel is gated by v. The other three carry the intensities of the row
         // above (left, right, middle) whether or not the centre is a maximum.
         return Expected{Rgba{v * c, red(input, x - 1, y - 1), red(input, x + 1, y - 1), red(input, x, y - 1)}};
       }},
  };
  for (const Case& c : cases) {
    const ReferenceImage out = test::renderThrough(c.filter, input);
    const int compared = test::expectMatchesFormula(c.label, out, input.width, input.height,
                                                    [&](const TexturePoint& p) { return c.formula(p.x, p.y); });
    // No formula here marks a pixel as uncertain, so all 280 pixels must have been compared,
    // borders included.
    EXPECT_EQ(compared, input.width * input.height) << c.label;
  }
}

TEST(CornerFilterTest, SuppressionKeepsOneOfTwoEqualMaxima) {
  ReferenceImage image(8, 8);
  image.fill(0, 0, 8, 8, 0, 0, 0, 255);
  // The end coordinates are exclusive, so this sets columns 3 and 4 of row 2. Texel (3, 2) meets
  // its equal on the right, a loose comparison, and stays; (4, 2) meets it on the left, a strict
  // one, and goes. In the vertical pair the upper texel stays for the same reason.
  image.fill(3, 2, 5, 3, 200, 200, 200, 255);  // a pair side by side
  image.fill(2, 5, 3, 7, 150, 150, 150, 255);  // a pair one above the other
  const ReferenceImage out = test::renderThrough(PXImageNonMaximumSuppressionFilter::create(), image);
  EXPECT_EQ(out.at(3, 2)[0], 200);
  EXPECT_EQ(out.at(4, 2)[0], 0);
  EXPECT_EQ(out.at(2, 5)[0], 150);
  EXPECT_EQ(out.at(2, 6)[0], 0);
}

TEST(CornerFilterTest, ColorPackingPacksEachTwoByTwoBlock) {
  const ReferenceImage input = test::noiseImage(8, 6, 3);
  auto packing = PXImageColorPackingFilter::create();
  const ReferenceImage out = test::renderThrough(packing, input);
  ASSERT_EQ(out.width, 4);
  ASSERT_EQ(out.height, 3);
  // The channels take the block in reading order: top left, top right, bottom left, bottom right.
  // Output (1, 2) holds the red of input (2, 4), (3, 4), (2, 5) and (3, 5).
  test::expectMatchesFormula("packing", out, 4, 3, [&](const TexturePoint& p) {
    return Expected{Rgba{red(input, 2 * p.x, 2 * p.y), red(input, 2 * p.x + 1, 2 * p.y),
                         red(input, 2 * p.x, 2 * p.y + 1), red(input, 2 * p.x + 1, 2 * p.y + 1)}};
  });
  // The offsets are half an input texel, and are read after rendering because they depend on the
  // input's size. The centre of output column 0 is at 0.125, the border between input columns 0
  // and 1; 0.0625 to either side are those columns' centres.
  EXPECT_DOUBLE_EQ(packing->texelWidth(), 0.5 / 8);
  EXPECT_DOUBLE_EQ(packing->texelHeight(), 0.5 / 6);
}

// The cornerness of a blurred derivative texel (x = Ix², y = Iy², z =
// (Ix Iy + 1) / 2), before the sensitivity.
struct CornernessCase {
  const char* label;
  // Returns the Harris type for all three detectors, so one loop can drive them, and builds a new
  // one on each call so that no listener or setting carries over between tests.
  std::function<std::shared_ptr<PXImageHarrisCornerDetectionFilter>()> make;
  double sensitivity;
  // Takes the third value already decoded to -1..1, not as it is stored in the texel.
  std::function<float(float, float, float)> measure;
};

// A strong corner (x = y = 1, zE = 0) measures 0.84, 0.5 and 2 in the three cases. A pure edge (x
// = 1, y = 0, zE = 0) gives -0.04, 0 and 0, which is what separates edges from corners. The lower
// bound of 0.0001 in the noble case avoids dividing by zero on flat areas.
std::vector<CornernessCase> cornernessCases() {
  return {
      {"harris", [] { return PXImageHarrisCornerDetectionFilter::create(); }, 5.0,
       [](float x, float y, float zE) { return x * y - zE * zE - 0.04f * (x + y) * (x + y); }},
      {"noble", [] { return PXImageNobleCornerDetectionFilter::create(); }, 5.0,
       [](float x, float y, float zE) { return (x * y - zE * zE) / std::max(x + y, 0.0001f); }},
      {"shi-tomasi", [] { return PXImageShiTomasiFeatureDetectionFilter::create(); }, 1.5,
       [](float x, float y, float zE) { return x + y - std::sqrt((x - y) * (x - y) + 4 * zE * zE); }},
  };
}

TEST(CornerFilterTest, CornernessShadersMatchTheirFormulas) {
  const ReferenceImage derivatives = test::noiseImage(16, 12, 5);
  for (const CornernessCase& c : cornernessCases()) {
    auto detector = c.make();
    // The formula below multiplies by this number, so the untouched detector must really start
    // with it.
    EXPECT_DOUBLE_EQ(detector->sensitivity(), c.sensitivity) << c.label;
    // Only the cornerness stage is rendered. The noise stands in for its blurred derivative input,
    // which covers combinations that a real picture would seldom produce.
    const ReferenceImage out = test::renderThrough(detector->harrisCornerDetectionFilter(), derivatives);
    test::expectMatchesFormula(c.label, out, 16, 12, [&](const TexturePoint& p) {
      const Rgba d = test::texel(derivatives, p.x, p.y);
      // The third channel is stored as (value + 1) / 2, and d.b * 2 - 1 undoes that. The result is
      // not clamped here: the pure edge above gives -0.04 * 5 = -0.2 for harris.
      const float v = c.measure(d.r, d.g, d.b * 2 - 1) * static_cast<float>(c.sensitivity);
      return Expected{Rgba{v, v, v, 1.0f}};
    });
  }
}

// Collects what a detector reports for each frame.
struct CornerReport {
  std::vector<std::pair<float, float>> corners;
  uint32_t count = 0;
  // Separates a report of zero corners from no report at all, which count alone cannot do.
  int calls = 0;
};

// The closure keeps a reference to the report, so the detector must not process a frame once the
// report is gone. The array holds x, y pairs, 2 * count floats in all, and is copied out during
// the call. The corners and count describe the latest frame only, while calls adds up over all of
// them.
void listen(PXImageHarrisCornerDetectionFilter& detector, CornerReport& report) {
  detector.setCornersDetectedBlock([&report](const float* array, uint32_t count, const media::MediaTime&) {
    ++report.calls;
    report.count = count;
    report.corners.clear();
    for (uint32_t i = 0; i < count; ++i) report.corners.emplace_back(array[2 * i], array[2 * i + 1]);
  });
}

// x1 and y1 are exclusive: a square from 20 to 44 covers columns 20 to 43, so its last pixel
// centre is at 43.5.
ReferenceImage squareImage(int size, int x0, int y0, int x1, int y1) {
  ReferenceImage image(size, size);
  image.fill(0, 0, size, size, 0, 0, 0, 255);
  image.fill(x0, y0, x1, y1, 255, 255, 255, 255);
  return image;
}

TEST(CornerFilterTest, DetectorsFindTheFourCornersOfASquare) {
  constexpr int kSize = 64;
  const ReferenceImage image = squareImage(kSize, 20, 16, 44, 40);
  // The centres of the square's corner pixels.
  const std::vector<std::pair<double, double>> expected = {{20.5, 16.5}, {43.5, 16.5}, {20.5, 39.5}, {43.5, 39.5}};
  for (const CornernessCase& c : cornernessCases()) {
    SCOPED_TRACE(c.label);
    auto detector = c.make();
    CornerReport report;
    listen(*detector, report);
    test::renderThrough(detector, image);
    ASSERT_EQ(report.calls, 1);
    // Gives 1e9 for an empty list, so a detector that finds nothing fails the distance checks
    // below instead of passing them.
    auto distanceToNearest = [](double x, double y, const auto& points) {
      double best = 1e9;
      for (const auto& [px, py] : points) best = std::min(best, std::hypot(px - x, py - y));
      return best;
    };
    std::vector<std::pair<double, double>> found;
    // A corner at x = column / width names that pixel; compare its centre.
    for (const auto& [x, y] : report.corners) found.emplace_back(x * kSize + 0.5, y * kSize + 0.5);
    // At least four, not exactly four, because one corner may yield more than one local maximum.
    EXPECT_GE(found.size(), 4u);
    // The two directions check different things: this one that no true corner is missed, the next
    // that no reported point is stray. Either alone would accept a detector that fails the other.
    for (const auto& [x, y] : expected) EXPECT_LE(distanceToNearest(x, y, found), 2.0) << x << "," << y;
    for (const auto& [x, y] : found) EXPECT_LE(distanceToNearest(x, y, expected), 2.0) << x << "," << y;
  }
}

TEST(CornerFilterTest, AFlatFrameReportsNoCorners) {
  ReferenceImage flat(32, 32);
  flat.fill(0, 0, 32, 32, 90, 140, 60, 255);
  for (const CornernessCase& c : cornernessCases()) {
    auto detector = c.make();
    CornerReport report;
    // A starting value that no flat frame should report, so the zero below can only have come from
    // the closure.
    report.count = 99;
    listen(*detector, report);
    test::renderThrough(detector, flat);
    // The closure must run even when there is nothing to report, so that a listener can drop the
    // corners of an earlier frame.
    EXPECT_EQ(report.calls, 1) << c.label;
    EXPECT_EQ(report.count, 0u) << c.label;
  }
}

TEST(CornerFilterTest, SettersReachTheMembers) {
  auto detector = PXImageShiTomasiFeatureDetectionFilter::create();
  detector->setSensitivity(4.0);
  detector->setThreshold(0.35);
  detector->setBlurRadiusInPixels(3.0);
  EXPECT_DOUBLE_EQ(detector->sensitivity(), 4.0);
  EXPECT_DOUBLE_EQ(detector->threshold(), 0.35);
  EXPECT_DOUBLE_EQ(detector->blurRadiusInPixels(), 3.0);
  // The new sensitivity reaches the shader: a known texel gives 4 x its measure.
  ReferenceImage texel(2, 2);
  texel.fill(0, 0, 2, 2, 51, 25, 140, 255);
  const ReferenceImage out = test::renderThrough(detector->harrisCornerDetectionFilter(), texel);
  const float x = 51 / 255.0f, y = 25 / 255.0f, zE = 140 / 255.0f * 2 - 1;
  // The measure is about 0.077, so a sensitivity of 4 gives about 0.308, close to level 79. The
  // default of 1.5 would give about 29, far outside the tolerance of 1.
  const float v = 4.0f * (x + y - std::sqrt((x - y) * (x - y) + 4 * zE * zE));
  EXPECT_NEAR(out.at(0, 0)[0], test::storedChannel(v), 1);
}

TEST(CornerFilterTest, ReportsAtMost511CornersAndFollowsALargerFrame) {
  // A grid of small squares, four corners each: far more than the list holds.
  ReferenceImage grid(128, 128);
  grid.fill(0, 0, 128, 128, 0, 0, 0, 255);
  // Both loops run from 4 to 124 in steps of 8, which makes 16 x 16 = 256 squares and 1024
  // corners, about twice the limit.
  for (int y = 4; y + 4 <= 128; y += 8) {
    for (int x = 4; x + 4 <= 128; x += 8) grid.fill(x, y, x + 4, y + 4, 255, 255, 255, 255);
  }
  auto detector = PXImageHarrisCornerDetectionFilter::create();
  // The squares and the gaps between them are only 4 pixels wide, so a wide blur would merge
  // neighbouring corners.
  detector->setBlurRadiusInPixels(1.0);
  CornerReport report;
  listen(*detector, report);

  // A small frame first sizes the read-back; the larger one must still be
  // read whole (and not past the end of the first buffer).
  test::renderThrough(detector, squareImage(32, 8, 8, 24, 24));
  ASSERT_EQ(report.calls, 1);
  EXPECT_GE(report.count, 4u);
  test::renderThrough(detector, grid);
  // The same detector and report serve both frames, so the count of calls goes on to 2.
  ASSERT_EQ(report.calls, 2);
  EXPECT_EQ(report.count, PXImageHarrisCornerDetectionFilter::kMaximumCorners);
  // Positions are column / width and row / height, so 1 itself is out of range: the last column of
  // this frame gives 127 / 128.
  for (const auto& [x, y] : report.corners) {
    EXPECT_GE(x, 0.0f);
    EXPECT_LT(x, 1.0f);
    EXPECT_GE(y, 0.0f);
    EXPECT_LT(y, 1.0f);
  }
  // Kept in row order: the first corners come from the top rows of squares.
  EXPECT_LT(report.corners.front().second, 0.1f);
}

TEST(CornerFilterTest, FASTDetectorIsAnEmptyGroupThatPassesNothingOn) {
  auto fast = PXImageFASTCornerDetectionFilter::createWithFASTDetectorVariant(3);
  EXPECT_EQ(fast->filterCount(), 0u);
  EXPECT_EQ(fast->terminalFilter(), nullptr);
  EXPECT_EQ(fast->luminanceReductionFilter(), nullptr);
  EXPECT_EQ(fast->featureDetectionFilter(), nullptr);
  EXPECT_EQ(fast->nonMaximumSuppressionFilter(), nullptr);
  auto source = test::PixelSource::create(squareImage(16, 4, 4, 12, 12));
  auto sink = std::make_shared<test::PixelSink>();
  // The group is wired up like a working filter, between a source and a sink, to show that a
  // pushed frame ends there.
  source->addTarget(fast);
  fast->addTarget(sink);
  source->push();
  EXPECT_EQ(sink->frames, 0);
  // The sink was added above, yet the empty group lists no target.
  EXPECT_TRUE(fast->targets().empty());
}

TEST(CornerFilterTest, FiltersAreFoundByName) {
  test::expectRegisteredFilter<PXImageNonMaximumSuppressionFilter>("PXImageNonMaximumSuppressionFilter");
  test::expectRegisteredFilter<PXImageThresholdedNonMaximumSuppressionFilter>(
      "PXImageThresholdedNonMaximumSuppressionFilter", {"setThreshold:"});
  test::expectRegisteredFilter<PXImageColorPackingFilter>("PXImageColorPackingFilter");
  // All three names are checked against the Harris type, whose setters the other two detectors
  // share.
  for (const char* name : {"PXImageHarrisCornerDetectionFilter", "PXImageNobleCornerDetectionFilter",
                           "PXImageShiTomasiFeatureDetectionFilter"}) {
    test::expectRegisteredFilter<PXImageHarrisCornerDetectionFilter>(
        name, {"setBlurRadiusInPixels:", "setSensitivity:", "setThreshold:"});
  }
  test::expectRegisteredFilter<PXImageFASTCornerDetectionFilter>("PXImageFASTCornerDetectionFilter");
}

}  // namespace
}  // namespace tessera
