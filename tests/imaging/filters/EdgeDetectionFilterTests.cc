// The edge detectors against the same formulas computed on the CPU over a
// small fixture (the grey pre-pass stored as 8-bit values, as the GPU stores
// it between passes), then the cases the filters are known for: flat
// images, a step edge, an isolated pixel, and Canny tracing a square.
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
#include "imaging/filters/edges/PXImageCannyEdgeDetectionFilter.h"
#include "imaging/filters/edges/PXImageDirectionalNonMaximumSuppressionFilter.h"
#include "imaging/filters/edges/PXImageDirectionalSobelEdgeDetectionFilter.h"
#include "imaging/filters/edges/PXImageLaplacianFilter.h"
#include "imaging/filters/edges/PXImageLocalBinaryPatternFilter.h"
#include "imaging/filters/edges/PXImagePrewittEdgeDetectionFilter.h"
#include "imaging/filters/edges/PXImageSketchFilter.h"
#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"
#include "imaging/filters/edges/PXImageThresholdEdgeDetectionFilter.h"
#include "imaging/filters/edges/PXImageThresholdSketchFilter.h"
#include "imaging/filters/edges/PXImageWeakPixelInclusionFilter.h"
#include "imaging/filters/edges/PXImageXYDerivativeFilter.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// The grey pre-pass of the gradient filters, as 8-bit values.
ReferenceImage greyPass(const ReferenceImage& in) {
  // Only the size is taken from the input. Each pixel is written below, so nothing depends on what
  // a new image holds.
  ReferenceImage out(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const Rgba c = test::texel(in, x, y);
      // The three weights add up to 1, so a pixel that is already grey keeps its level. Rounding
      // to a byte here matters: the gradients are later taken from these rounded levels, and an
      // unrounded grey would drift from what the second pass reads.
      const auto l = static_cast<uint8_t>(test::storedChannel(0.2125f * c.r + 0.7154f * c.g + 0.0721f * c.b));
      uint8_t* p = out.at(x, y);
      // The level goes into all three colour channels, though neighbours() reads only red.
      p[0] = p[1] = p[2] = l;
      p[3] = 255;
    }
  }
  return out;
}

// The nine red samples around (x, y), `dx` and `dy` pixels apart.
struct Neighbours {
  // Named by position on the stored image: t is the row at y - 1 and b the row at y + 1, l and r
  // the columns at x - 1 and x + 1. The order of the fields matters, because neighbours() fills
  // them by position.
  float c, l, r, t, b, tl, tr, bl, br;
};

// Steps of 1 give the ordinary 3 x 3 block; larger ones spread the same nine samples out. At x = 0
// the left samples ask for x = -1, so this relies on texel() answering for positions beyond the
// border.
Neighbours neighbours(const ReferenceImage& img, int x, int y, int dx = 1, int dy = 1) {
  auto at = [&](int i, int j) { return test::texel(img, x + i * dx, y + j * dy).r; };
  // Same order as the declaration in Neighbours. Swapping two entries here would still compile and
  // would silently turn or mirror every gradient.
  return Neighbours{at(0, 0), at(-1, 0), at(1, 0), at(0, -1), at(0, 1), at(-1, -1), at(1, -1), at(-1, 1), at(1, 1)};
}

// h is the bottom row minus the top row and v the right column minus the left, each weighted 1, 2,
// 1. With a black left column and a white right one, v = 1 + 2 + 1 = 4 and h = 0, so the length is
// 4: callers scale it and it is not limited to 1 here.
float sobelLength(const Neighbours& n) {
  const float h = -n.tl - 2 * n.t - n.tr + n.bl + 2 * n.b + n.br;
  const float v = -n.bl - 2 * n.l - n.tl + n.br + 2 * n.r + n.tr;
  return std::sqrt(h * h + v * v);
}

// Leaves the uncertain flag at its default; stepped() is the variant that sets it.
Expected grey(float m) { return Expected{Rgba{m, m, m, 1.0f}}; }

// A value that a step() compares so close to its edge that rounding may tip it.
Expected stepped(float value, float edge, float m) {
  // The margin of 0.01 is about two and a half 8-bit levels. For an edge at 0.3, a value of 0.305
  // is flagged and one of 0.32 is not.
  Expected e = grey(m);
  e.uncertain = std::abs(value - edge) < 0.01f;
  return e;
}

// One row of the table: a filter configured in a certain way and the formula that must give the
// same picture. The number set in `make` and the number used in `formula` have to be changed
// together.
struct GradientCase {
  const char* label;
  // Unscaled magnitudes amplify a level of rounding in the grey pass.
  int tolerance;
  // Returns the Sobel class for each row, so a filter can join this table only if it derives from
  // it.
  std::function<std::shared_ptr<PXImageSobelEdgeDetectionFilter>()> make;
  // Gets samples of the grey pass, not of the input, so a filter that works on the colours
  // directly does not belong in this table.
  std::function<Expected(const Neighbours&)> formula;
};

// Values that a row does not set are defaults the formula depends on: the threshold edge row
// leaves the strength alone, and the threshold sketch row leaves the threshold alone and expects
// 0.25.
std::vector<GradientCase> gradientCases() {
  return {
      {"sobel", 1,
       [] {
         auto f = PXImageSobelEdgeDetectionFilter::create();
         f->setEdgeStrength(0.3);
         return f;
       },
       [](const Neighbours& n) { return grey(sobelLength(n) * 0.3f); }},
      {"prewitt", 1,
       [] {
         auto f = PXImagePrewittEdgeDetectionFilter::create();
         f->setEdgeStrength(0.4);
         return f;
       },
       [](const Neighbours& n) {
         // All three samples of a side count equally here, so a straight black to white step gives
         // 3 where the Sobel weights give 4.
         const float h = -n.tl - n.t - n.tr + n.bl + n.b + n.br, v = -n.bl - n.l - n.tl + n.br + n.r + n.tr;
         return grey(std::sqrt(h * h + v * v) * 0.4f);
       }},
      {"xy derivative", 1,
       [] {
         auto f = PXImageXYDerivativeFilter::create();
         f->setEdgeStrength(0.5);
         return f;
       },
       [](const Neighbours& n) {
         // The strength is applied before squaring, so at 0.5 the squares shrink to a quarter. The
         // product of both derivatives can be negative and is moved into range: V = 0.6 and H =
         // -0.5 give red 0.25, green 0.36 and blue (-0.3 + 1) / 2 = 0.35.
         const float V = (-n.tl - n.t - n.tr + n.bl + n.b + n.br) * 0.5f;
         const float H = (-n.bl - n.l - n.tl + n.br + n.r + n.tr) * 0.5f;
         return Expected{Rgba{H * H, V * V, (V * H + 1.0f) / 2.0f, 1.0f}};
       }},
      {"sketch", 2,
       [] {
         auto f = PXImageSketchFilter::create();
         // The formula is the Sobel one turned over: a flat area stays at 1, and a gradient length
         // of 1 darkens it to 1 - 0.3 = 0.7.
         f->setEdgeStrength(0.3);
         return f;
       },
       [](const Neighbours& n) { return grey(1.0f - sobelLength(n) * 0.3f); }},
      {"threshold edge", 1,
       [] {
         auto f = PXImageThresholdEdgeDetectionFilter::create();
         f->setThreshold(0.3);
         return f;
       },
       [](const Neighbours& n) {
         // The centre cancels out, leaving b - t and r - l, so the corners and the centre have no
         // influence on this edge. With t = 0.2, b = 0.6 and l equal to r, the length is 0.4 and
         // passes the threshold of 0.3.
         const float h = (n.c - n.t) + (n.b - n.c), v = (n.c - n.l) + (n.r - n.c);
         const float m = std::sqrt(h * h + v * v);
         return stepped(m, 0.3f, m >= 0.3f ? 1.0f : 0.0f);
       }},
      {"threshold sketch", 1,
       [] {
         auto f = PXImageThresholdSketchFilter::create();
         f->setEdgeStrength(0.5);
         return f;
       },
       [](const Neighbours& n) {
         // Scaled first and compared afterwards: with a strength of 0.5 and an edge at 0.25, a
         // Sobel length of 0.5 or more turns the pixel black.
         const float m = sobelLength(n) * 0.5f;
         return stepped(m, 0.25f, m >= 0.25f ? 0.0f : 1.0f);
       }},
  };
}

TEST(EdgeDetectionFilterTest, GradientFamilyMatchesItsFormulas) {
  const ReferenceImage input = test::noiseImage(24, 16, 11);
  // Computed once and shared, since each row of the table starts from the same grey levels.
  const ReferenceImage luminance = greyPass(input);
  for (const GradientCase& c : gradientCases()) {
    const ReferenceImage out = test::renderThrough(c.make(), input);
    const int compared = test::expectMatchesFormula(
        c.label, out, input.width, input.height,
        [&](const TexturePoint& p) { return c.formula(neighbours(luminance, p.x, p.y)); }, c.tolerance);
    // Too many uncertain pixels would leave a match that proves little. More than 24 * 16 * 3 / 4
    // = 288 of the 384 pixels must have been compared.
    EXPECT_GT(compared, input.width * input.height * 3 / 4) << c.label;
  }
}

TEST(EdgeDetectionFilterTest, FlatImagesHaveNoEdges) {
  // The three channels differ on purpose of the per-channel filters: a Laplacian that mixed
  // channels or weighted them unevenly would not land on one grey for all of them.
  ReferenceImage flat(8, 8);
  flat.fill(0, 0, 8, 8, 120, 90, 200, 255);
  struct Case {
    const char* label;
    std::shared_ptr<PXImageFilter> filter;
    Rgba want;
  };
  // The filters keep their default settings. A gradient of zero stays zero at whatever strength,
  // so only the constant part of each formula shows: 0.5 in blue for the XY derivative, 0.5
  // throughout for the Laplacian, white for the sketches.
  const std::vector<Case> cases = {
      {"sobel", PXImageSobelEdgeDetectionFilter::create(), Rgba{0, 0, 0, 1}},
      {"prewitt", PXImagePrewittEdgeDetectionFilter::create(), Rgba{0, 0, 0, 1}},
      {"xy derivative", PXImageXYDerivativeFilter::create(), Rgba{0, 0, 0.5f, 1}},
      {"sketch", PXImageSketchFilter::create(), Rgba{1, 1, 1, 1}},
      {"threshold sketch", PXImageThresholdSketchFilter::create(), Rgba{1, 1, 1, 1}},
      // Every neighbour equals the centre: all eight bits set.
      {"local binary pattern", PXImageLocalBinaryPatternFilter::create(), Rgba{1, 1, 1, 1}},
      {"laplacian", PXImageLaplacianFilter::create(), Rgba{0.5f, 0.5f, 0.5f, 1}},
  };
  for (const Case& c : cases) {
    // The border pixels must match as well, so reading past the edge of the image must not bring
    // in a different colour.
    const ReferenceImage out = test::renderThrough(c.filter, flat);
    test::expectMatchesFormula(c.label, out, 8, 8, [&](const TexturePoint&) { return Expected{c.want}; });
  }
}

TEST(EdgeDetectionFilterTest, StepEdgeRespondsOnBothSides) {
  ReferenceImage step(12, 6);
  step.fill(0, 0, 12, 6, 0, 0, 0, 255);
  // The right and bottom bounds of fill() are exclusive: columns 6 to 11 turn white and columns 0
  // to 5 stay black.
  step.fill(6, 0, 12, 6, 255, 255, 255, 255);
  auto strong = PXImageSobelEdgeDetectionFilter::create();
  auto weak = PXImageSobelEdgeDetectionFilter::create();
  weak->setEdgeStrength(0.2);
  const ReferenceImage clamped = test::renderThrough(strong, step);
  const ReferenceImage scaled = test::renderThrough(weak, step);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 12; ++x) {
      // Column 5 sees black at 4 and white at 6, column 6 sees black at 5 and white at 7, so both
      // get the full length of 4. Column 4 has black on both sides and stays at 0.
      const bool atStep = x == 5 || x == 6;
      EXPECT_EQ(clamped.at(x, y)[0], atStep ? 255 : 0) << x << "," << y;
      // A length of 4 times the strength 0.2 is 0.8, which is stored as 204. The default strength
      // above drives the same length into saturation at 255.
      EXPECT_NEAR(scaled.at(x, y)[0], atStep ? 204 : 0, 1) << x << "," << y;
    }
  }
}

TEST(EdgeDetectionFilterTest, SetTexelWidthSurvivesSizeChanges) {
  auto filter = PXImageSobelEdgeDetectionFilter::create();
  filter->setEdgeStrength(0.25);
  // Setting one step fixes both for good, so the height is set too (one
  // pixel at 8 high).
  filter->setTexelWidth(0.125);
  filter->setTexelHeight(0.125);
  // The same filter object renders both widths. If it worked its step out anew when the size
  // changed, the second round would step 1/32 instead of the 0.125 that was set.
  for (int width : {16, 32}) {
    const ReferenceImage input = test::noiseImage(width, 8, 3);
    const ReferenceImage luminance = greyPass(input);
    const ReferenceImage out = test::renderThrough(filter, input);
    EXPECT_DOUBLE_EQ(filter->texelWidth(), 0.125);
    EXPECT_DOUBLE_EQ(filter->texelHeight(), 0.125);
    // 0.125 of the width is 2 pixels at 16 wide and 4 at 32.
    const int dx = width / 8;
    // The vertical step is 1 pixel in both rounds, because the height stays 8 and 0.125 * 8 = 1.
    test::expectMatchesFormula("sobel " + std::to_string(width), out, width, 8, [&](const TexturePoint& p) {
      return grey(sobelLength(neighbours(luminance, p.x, p.y, dx, 1)) * 0.25f);
    });
  }
}

TEST(EdgeDetectionFilterTest, NeighbourhoodFiltersMatchTheirFormulas) {
  const ReferenceImage input = test::noiseImage(20, 14, 5);
  // This filter compares red values of the input itself, without a grey pre-pass, so the formula
  // reads from `input`.
  const ReferenceImage out = test::renderThrough(PXImageLocalBinaryPatternFilter::create(), input);
  test::expectMatchesFormula("local binary pattern", out, input.width, input.height, [&](const TexturePoint& p) {
    const Neighbours n = neighbours(input, p.x, p.y);
    const float weights[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    // Paired with the weights by index: bit 1 is the top right neighbour, and the bits go round
    // anticlockwise to the right neighbour at 128.
    const float ns[8] = {n.tr, n.t, n.tl, n.l, n.bl, n.b, n.br, n.r};
    float sum = 0;
    // An equal neighbour sets its bit. If only the top and right ones reach the centre, the sum is
    // 2 + 128 = 130 and the grey 130 / 255, about 0.51. Both sides come from the same stored
    // bytes, so ties are exact and need no uncertain margin.
    for (int k = 0; k < 8; ++k) sum += ns[k] >= n.c ? weights[k] : 0.0f;
    return grey(sum / 255.0f);
  });

  const ReferenceImage lap = test::renderThrough(PXImageLaplacianFilter::create(), input);
  test::expectMatchesFormula("laplacian", lap, input.width, input.height, [&](const TexturePoint& p) {
    Rgba sum;
    // The weights add up to zero (4 * 0.5 + 4 * 1 - 6), so a flat area gives 0 and shows as 0.5
    // after the shift. Neighbours all 0.05 brighter than the centre give 0.3 + 0.5 = 0.8.
    const float kernel[3][3] = {{0.5f, 1, 0.5f}, {1, -6, 1}, {0.5f, 1, 0.5f}};
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) {
        const Rgba s = test::texel(input, p.x + i, p.y + j);
        const float w = kernel[j + 1][i + 1];
        sum.r += w * s.r;
        sum.g += w * s.g;
        sum.b += w * s.b;
      }
    }
    // Alpha is copied from the centre pixel and takes no part in the sum.
    return Expected{Rgba{sum.r + 0.5f, sum.g + 0.5f, sum.b + 0.5f, test::texel(input, p.x, p.y).a}};
  });

  const ReferenceImage dir = test::renderThrough(PXImageDirectionalSobelEdgeDetectionFilter::create(), input);
  test::expectMatchesFormula("directional sobel", dir, input.width, input.height, [&](const TexturePoint& p) {
    const Neighbours n = neighbours(input, p.x, p.y);
    const float gx = -n.bl - 2 * n.l - n.tl + n.br + 2 * n.r + n.tr;
    const float gy = -n.tl - 2 * n.t - n.tr + n.bl + 2 * n.b + n.br;
    const float m = std::sqrt(gx * gx + gy * gy);
    // The sums are whole multiples of 1/255, about 0.004, so a length below 0.001 is zero apart
    // from rounding, and its direction means nothing.
    bool uncertain = m < 1e-3f;
    auto snap = [&](float d) {
      // Adding 0.617316 before floor() puts the switch at |d| = 0.382684, the sine of 22.5
      // degrees, so directions fall into eight sectors. 0.9 becomes 1 and is stored as 1, -0.2
      // becomes 0 and is stored as 0.5, -0.9 becomes -1 and is stored as 0.
      const float a = std::abs(d) + 0.617316f;
      uncertain = uncertain || std::abs(a - std::round(a)) < 0.01f;
      return ((d > 0 ? 1.0f : d < 0 ? -1.0f : 0.0f) * std::floor(a) + 1.0f) * 0.5f;
    };
    // Both calls may set `uncertain`, so they have to run before the flag is read for the result.
    // The check on m avoids dividing by zero.
    const float dx = m > 0 ? snap(gx / m) : 0.5f, dy = m > 0 ? snap(gy / m) : 0.5f;
    return Expected{Rgba{m, dx, dy, 1}, uncertain};
  });
}

TEST(EdgeDetectionFilterTest, DirectionalSuppressionKeepsRidgesBetweenThresholds) {
  // (magnitude, direction x, direction y) laid out by hand; directions in the
  // stored form (d + 1) / 2, so 0 and 255 are -1 and +1 (a stored 0 direction
  // is not exact in 8 bits).
  const ReferenceImage input = [] {
    // The noise in red is kept as the magnitude; the other three channels are overwritten.
    ReferenceImage img = test::noiseImage(16, 12, 9);
    const uint8_t dirs[2] = {0, 255};
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        uint8_t* p = img.at(x, y);
        // The two patterns run at different rates, so all four diagonals occur: pixels 0 to 3 of
        // the first row get (-1, -1), (1, -1), (-1, 1) and (1, 1).
        p[1] = dirs[(x + y / 2) % 2];
        p[2] = dirs[(x / 2 + y) % 2];
        p[3] = 255;
      }
    }
    return img;
  }();
  auto filter = PXImageDirectionalNonMaximumSuppressionFilter::create();
  filter->setUpperThreshold(0.7);
  filter->setLowerThreshold(0.2);
  const ReferenceImage out = test::renderThrough(filter, input);
  test::expectMatchesFormula("directional suppression", out, input.width, input.height, [&](const TexturePoint& p) {
    const uint8_t* c = input.at(p.x, p.y);
    auto stepOf = [](uint8_t d) { return d == 0 ? -1 : 1; };
    const int sx = stepOf(c[1]), sy = stepOf(c[2]);
    const float m = c[0] / 255.0f;
    // One neighbour ahead along the direction and one behind it, so reversing the direction would
    // give the same result.
    const float m1 = test::texel(input, p.x + sx, p.y + sy).r, m2 = test::texel(input, p.x - sx, p.y - sy).r;
    // Position between the two thresholds, where 0.5 is 0.7 - 0.2. The smooth curve on the next
    // line then softens it: m = 0.45 gives t = 0.5 and a result of 0.5, m = 0.7 or more gives 1.
    const float t = std::clamp((m - 0.2f) / 0.5f, 0.0f, 1.0f);
    // A neighbour of equal magnitude does not suppress the pixel, so a plateau survives in full.
    const float k = (m1 <= m && m2 <= m ? 1.0f : 0.0f) * t * t * (3 - 2 * t);
    return grey(k);
  });
}

TEST(EdgeDetectionFilterTest, WeakPixelInclusionDropsSpecks) {
  ReferenceImage img(12, 8);
  img.fill(0, 0, 12, 8, 0, 0, 0, 255);
  img.fill(2, 2, 3, 3, 255, 255, 255, 255);  // isolated: sum 1.0, removed
  img.fill(6, 2, 8, 3, 255, 255, 255, 255);  // a pair: sum 2.0 each, kept
  img.fill(2, 5, 5, 8, 255, 255, 255, 255);  // a bright block ...
  img.fill(3, 6, 4, 7, 2, 2, 2, 255);        // ... around a centre at 0.008, removed
  const ReferenceImage out = test::renderThrough(PXImageWeakPixelInclusionFilter::create(), img);
  test::expectMatchesFormula("weak pixel inclusion", out, img.width, img.height, [&](const TexturePoint& p) {
    const Neighbours n = neighbours(img, p.x, p.y);
    const float s = n.c + n.l + n.r + n.t + n.b + n.tl + n.tr + n.bl + n.br;
    // Both conditions are needed. The black pixel under the pair has a sum of 2.0 but a centre of
    // 0, and the dark centre of the block has a sum just over 8 but a value below 0.01.
    return grey(s >= 1.5f && n.c >= 0.01f ? 1.0f : 0.0f);
  });
  EXPECT_EQ(out.at(2, 2)[0], 0);
  EXPECT_EQ(out.at(6, 2)[0], 255);
  EXPECT_EQ(out.at(7, 2)[0], 255);
  EXPECT_EQ(out.at(3, 6)[0], 0);
}

TEST(EdgeDetectionFilterTest, CannyTracesTheOutlineOfASquare) {
  auto canny = PXImageCannyEdgeDetectionFilter::create();
  // The defaults are pinned first, because the widths expected below were chosen for them and the
  // test sets none of them.
  EXPECT_DOUBLE_EQ(canny->blurRadiusInPixels(), 2.0);
  EXPECT_DOUBLE_EQ(canny->upperThreshold(), 0.4);
  EXPECT_DOUBLE_EQ(canny->lowerThreshold(), 0.1);
  // A full-contrast square saturates the gradient over the blurred step, so
  // its outline is a few pixels wide; a faint one thins to the ridge.
  struct Case {
    const char* label;
    uint8_t level;
    double halfWidth;  // how far from the border line an edge pixel may be
  };
  for (const Case& c : {Case{"full contrast", 255, 2.0}, Case{"faint", 50, 1.5}}) {
    ReferenceImage img(40, 40);
    img.fill(0, 0, 40, 40, 0, 0, 0, 255);
    img.fill(12, 12, 28, 28, c.level, c.level, c.level, 255);
    const ReferenceImage out = test::renderThrough(canny, img);
    // Stops the test on a wrong size, since the loops below read a full 40 x 40 pixels.
    ASSERT_EQ(out.width, 40);
    int onLeft = 0, onRight = 0, onTop = 0, onBottom = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        if (out.at(x, y)[0] < 128) continue;
        // The square's borders lie between pixels 11 and 12, and 27 and 28.
        const double dx = std::min(std::abs(x - 11.5), std::abs(x - 27.5));
        const double dy = std::min(std::abs(y - 11.5), std::abs(y - 27.5));
        // dx and dy measure the distance to endless lines, so a stray pixel at (11, 2) would count
        // as close to the left border. This box, three pixels around the square, rules it out.
        const bool alongside = x >= 9 && x <= 30 && y >= 9 && y <= 30;
        EXPECT_TRUE(alongside && std::min(dx, dy) <= c.halfWidth) << c.label << " at " << x << "," << y;
        // Rows 16 to 23 keep clear of the corners. They are eight rows, so an unbroken line one
        // pixel wide scores exactly 8; a wider outline scores more.
        if (y > 15 && y < 24) {
          onLeft += std::abs(x - 11.5) <= c.halfWidth;
          onRight += std::abs(x - 27.5) <= c.halfWidth;
        }
        if (x > 15 && x < 24) {
          onTop += std::abs(y - 11.5) <= c.halfWidth;
          onBottom += std::abs(y - 27.5) <= c.halfWidth;
        }
      }
    }
    // Each side's straight middle stretch is traced without gaps.
    EXPECT_GE(onLeft, 8) << c.label;
    EXPECT_GE(onRight, 8) << c.label;
    EXPECT_GE(onTop, 8) << c.label;
    EXPECT_GE(onBottom, 8) << c.label;
  }
}

TEST(EdgeDetectionFilterTest, EveryFilterIsFoundByName) {
  // The strings are the lookup keys: class name and setter names have to match the registration
  // exactly, including the colon at the end of each setter.
  test::expectRegisteredFilter<PXImageSobelEdgeDetectionFilter>("PXImageSobelEdgeDetectionFilter",
                                                                {"setEdgeStrength:", "setTexelWidth:"});
  test::expectRegisteredFilter<PXImagePrewittEdgeDetectionFilter>("PXImagePrewittEdgeDetectionFilter",
                                                                  {"setEdgeStrength:"});
  test::expectRegisteredFilter<PXImageXYDerivativeFilter>("PXImageXYDerivativeFilter", {"setEdgeStrength:"});
  test::expectRegisteredFilter<PXImageSketchFilter>("PXImageSketchFilter", {"setEdgeStrength:"});
  test::expectRegisteredFilter<PXImageThresholdEdgeDetectionFilter>("PXImageThresholdEdgeDetectionFilter",
                                                                    {"setThreshold:", "setEdgeStrength:"});
  test::expectRegisteredFilter<PXImageThresholdSketchFilter>("PXImageThresholdSketchFilter", {"setThreshold:"});
  // No setters are listed here, so this row asks only for the class name and type.
  test::expectRegisteredFilter<PXImageDirectionalSobelEdgeDetectionFilter>(
      "PXImageDirectionalSobelEdgeDetectionFilter");
  test::expectRegisteredFilter<PXImageDirectionalNonMaximumSuppressionFilter>(
      "PXImageDirectionalNonMaximumSuppressionFilter", {"setUpperThreshold:", "setLowerThreshold:"});
  test::expectRegisteredFilter<PXImageWeakPixelInclusionFilter>("PXImageWeakPixelInclusionFilter");
  test::expectRegisteredFilter<PXImageCannyEdgeDetectionFilter>(
      "PXImageCannyEdgeDetectionFilter", {"setBlurRadiusInPixels:", "setUpperThreshold:", "setLowerThreshold:"});
  test::expectRegisteredFilter<PXImageLaplacianFilter>("PXImageLaplacianFilter");
  test::expectRegisteredFilter<PXImageLocalBinaryPatternFilter>("PXImageLocalBinaryPatternFilter");
}

}  // namespace
}  // namespace tessera
