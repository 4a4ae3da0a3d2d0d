// The pixellate family against its cell arithmetic computed on the CPU, and
// the aspect ratio and cell-width floor that keep cells square and at least
// one pixel wide.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/pixellate/PXImageHalftoneFilter.h"
#include "imaging/filters/pixellate/PXImagePixellateFilter.h"
#include "imaging/filters/pixellate/PXImagePixellatePositionFilter.h"
#include "imaging/filters/pixellate/PXImagePolarPixellateFilter.h"
#include "imaging/filters/pixellate/PXImagePolkaDotFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// 40 x 30 with cells 0.125 of the width: 5 x 5 pixels, whose centres fall on
// texel centres, so the sample at a cell's centre is one texel.
constexpr int kPixellateWidth = 40;
constexpr int kPixellateHeight = 30;
constexpr double kCell = 0.125;
// Height over width. A cell is 0.125 of the width, 5 of 40 pixels, and 0.125 / 0.75 = 0.1667 of
// the height, 5 of 30 pixels.
constexpr double kPixellateAspect = 30.0 / 40.0;

// The centre of a cell in 0-1 texture coordinates, which is where the whole cell takes its colour
// from.
struct Cell {
  double sampleU, sampleV;
};

// Removes the offset within the cell to reach its near corner, then adds half a cell. For u =
// 0.2375 the offset is 0.1125, the corner 0.125 and the centre 0.1875, which is 7.5 / 40, the
// middle of column 7. Coordinates must not be negative, as fmod would then round towards zero.
Cell cellOf(const TexturePoint& p, double width, double aspect) {
  const double du = width, dv = width / aspect;
  return Cell{p.u - std::fmod(p.u, du) + 0.5 * du, p.v - std::fmod(p.v, dv) + 0.5 * dv};
}

// Distance in width units between two points once y is stretched about the
// middle by the aspect ratio.
double aspectDistance(double u1, double v1, double u2, double v2, double aspect) {
  // The stretch about the middle adds the same shift to both points, so it cancels and only the
  // scale remains. One row, 1/30, becomes 0.025, the same as one column, 1/40.
  return std::hypot(u1 - u2, (v1 - v2) * aspect);
}

// Marks values so close to a threshold that single precision in the shader and double precision
// here may fall on different sides of it.
bool near(double value, double edge) { return std::fabs(value - edge) < 1e-4; }

// One filter set-up with its CPU counterpart. The formula's second result marks points whose
// outcome rounding decides; the tolerance is the difference allowed per channel.
struct PixellateCase {
  std::string name;
  std::function<std::shared_ptr<PXImageFilter>()> make;
  std::function<Expected(const ReferenceImage& in, const TexturePoint& p)> formula;
  int tolerance = 1;
};

std::vector<PixellateCase> pixellateCases() {
  return {
      {"pixellate",
       [] {
         auto filter = PXImagePixellateFilter::create();
         filter->setFractionalWidthOfAPixel(kCell);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) {
         const Cell cell = cellOf(p, kCell, kPixellateAspect);
         // No point is uncertain here: cell edges fall on pixel boundaries, so pixel centres stay
         // at least half a pixel away from them.
         return Expected{test::sampleLinear(in, cell.sampleU, cell.sampleV), false};
       }},
      {"polka dot",
       [] {
         auto filter = PXImagePolkaDotFilter::create();
         filter->setFractionalWidthOfAPixel(kCell);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) {
         const Cell cell = cellOf(p, kCell, kPixellateAspect);
         const Rgba c = test::sampleLinear(in, cell.sampleU, cell.sampleV);
         // The radius is 0.05625, or 2.25 pixels. A pixel 2 across and 1 down from the centre is
         // 2.24 pixels away and lit; one 2 across and 2 down is 2.83 away and black. The 0.9
         // repeats the filter's default dot scaling, so the two must change together.
         const double d = aspectDistance(cell.sampleU, cell.sampleV, p.u, p.v, kPixellateAspect),
                      radius = kCell * 0.5 * 0.9;
         const float inside = d <= radius ? 1.0f : 0.0f;
         // Only colour is masked; alpha stays that of the cell's sample even outside the dot.
         return Expected{Rgba{c.r * inside, c.g * inside, c.b * inside, c.a}, near(d, radius)};
       }},
      // Dots of no size: black but for the exact centres, which rounding decides.
      {"polka dot 0",
       [] {
         auto filter = PXImagePolkaDotFilter::create();
         filter->setFractionalWidthOfAPixel(kCell);
         filter->setDotScaling(0.0);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) {
         const Cell cell = cellOf(p, kCell, kPixellateAspect);
         const Rgba c = test::sampleLinear(in, cell.sampleU, cell.sampleV);
         const double d = aspectDistance(cell.sampleU, cell.sampleV, p.u, p.v, kPixellateAspect);
         return Expected{Rgba{0, 0, 0, c.a}, d < 1e-4};
       }},
      // Black dots on white, wider for darker cells; always opaque.
      {"halftone",
       [] {
         auto filter = PXImageHalftoneFilter::create();
         filter->setFractionalWidthOfAPixel(kCell);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) {
         const Cell cell = cellOf(p, kCell, kPixellateAspect);
         const Rgba c = test::sampleLinear(in, cell.sampleU, cell.sampleV);
         const double darkness = 1.0 - (0.2125 * c.r + 0.7154 * c.g + 0.0721 * c.b);
         const double d = aspectDistance(cell.sampleU, cell.sampleV, p.u, p.v, kPixellateAspect);
         // A black cell gets a radius of 0.0625, or 2.5 pixels, which still leaves the cell's
         // corners white. A white cell's radius is zero.
         const double radius = kCell * 0.5 * darkness;
         const float white = d <= radius ? 0.0f : 1.0f;
         // Centres are flagged whatever the darkness, because a nearly white cell has a radius as
         // close to zero as the distance itself.
         return Expected{Rgba{white, white, white, 1.0f}, near(d, radius) || d < 1e-4};
       }},
      {"pixellate position default disc",
       [] {
         auto filter = PXImagePixellatePositionFilter::create();
         filter->setFractionalWidthOfAPixel(kCell);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) {
         // Rows are squeezed about the middle, v = 0 becoming 0.125, so that the disc is round in
         // pixels: 0.25 is 10 pixels in both directions.
         const double dist = std::hypot(0.5 - p.u, 0.5 - (p.v * kPixellateAspect + 0.5 - 0.5 * kPixellateAspect));
         // Outside the disc the input texel comes through unchanged. The choice is made per pixel,
         // so cells on the rim are cut by the circle rather than kept whole.
         if (dist >= 0.25) return Expected{test::texel(in, p.x, p.y), near(dist, 0.25)};
         const Cell cell = cellOf(p, kCell, kPixellateAspect);
         return Expected{test::sampleLinear(in, cell.sampleU, cell.sampleV), near(dist, 0.25)};
       }},
      {"pixellate position moved disc",
       [] {
         auto filter = PXImagePixellatePositionFilter::create();
         filter->setFractionalWidthOfAPixel(kCell);
         // The centre is compared with the squeezed row coordinate and is not squeezed itself:
         // 0.375 matches v = 1/3, since 0.75 / 3 + 0.125 = 0.375. The disc therefore sits 10
         // pixels in from both the left and the first row.
         filter->setCenter(ui::Point{0.25, 0.375});
         filter->setRadius(0.2);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) {
         const double dist = std::hypot(0.25 - p.u, 0.375 - (p.v * kPixellateAspect + 0.5 - 0.5 * kPixellateAspect));
         if (dist >= 0.2) return Expected{test::texel(in, p.x, p.y), near(dist, 0.2)};
         const Cell cell = cellOf(p, kCell, kPixellateAspect);
         return Expected{test::sampleLinear(in, cell.sampleU, cell.sampleV), near(dist, 0.2)};
       }},
      // Around the centre, the innermost ring samples 0.03 out from it.
      {"polar pixellate", [] { return PXImagePolarPixellateFilter::create(); },
       [](const ReferenceImage& in, const TexturePoint& p) {
         // Coordinates run from -1 to 1 on both axes with no aspect correction, so on this 40 x 30
         // image the rings are ellipses in pixels.
         const double nx = 2 * p.u - 1, ny = 2 * p.v - 1;
         const double r = std::hypot(nx, ny), phi = std::atan2(ny, nx);
         // Widened from the float value, so that ring and sector edges worked out in double agree
         // with a step held in single precision.
         const double step = static_cast<double>(0.05f);
         // Drops back to the ring's inner edge, then moves out by 0.03: r = 0.12 becomes 0.10 and
         // samples at 0.13.
         const double rr = r - std::fmod(r, step) + 0.03;
         // GLSL's mod follows floor, so negative angles step downwards.
         const double pp = phi - (phi - step * std::floor(phi / step));
         // Positions within the ring and the sector as fractions of a step. Near 0 or 1, rounding
         // could select the neighbouring ring or sector, so those points are marked uncertain.
         const double fr = std::fmod(r, step) / step, fp = (phi - step * std::floor(phi / step)) / step;
         const bool uncertain = fr < 1e-3 || fr > 1 - 1e-3 || fp < 1e-3 || fp > 1 - 1e-3;
         return Expected{test::sampleLinear(in, (rr * std::cos(pp)) / 2 + 0.5, (rr * std::sin(pp)) / 2 + 0.5),
                         uncertain};
       },
       2},
  };
}

TEST(PixellateFilterTest, EveryFilterMatchesItsCellArithmetic) {
  const ReferenceImage input = test::noiseImage(kPixellateWidth, kPixellateHeight, 7);
  for (const PixellateCase& pixellateCase : pixellateCases()) {
    const ReferenceImage output = test::renderThrough(pixellateCase.make(), input);
    const int compared = test::expectMatchesFormula(
        pixellateCase.name, output, kPixellateWidth, kPixellateHeight,
        [&](const TexturePoint& p) { return pixellateCase.formula(input, p); }, pixellateCase.tolerance);
    // Guards against an empty pass: a formula that marked too many points uncertain would
    // otherwise match while checking little. More than 600 of the 1200 pixels must be compared.
    EXPECT_GT(compared, kPixellateWidth * kPixellateHeight / 2) << pixellateCase.name;
  }
}

// An input turned on its side: the output is 30 x 40, and its cells must be
// square there too, 5 x 5 blocks of one colour each.
TEST(PixellateFilterTest, CellsStaySquareOnATurnedInput) {
  auto filter = PXImagePixellateFilter::create();
  filter->setFractionalWidthOfAPixel(kCell);
  // Set before rendering, so that both the output size and the cell shape take the turn into
  // account.
  performSyncOnProcessingQueue([&] { filter->setInputRotation(GPUTextureRotationLeft, 0); });
  const ReferenceImage output = test::renderThrough(filter, test::noiseImage(kPixellateWidth, kPixellateHeight, 8));
  ASSERT_EQ(output.width, kPixellateHeight);
  ASSERT_EQ(output.height, kPixellateWidth);
  int blockEdges = 0;
  for (int y = 0; y < output.height; ++y) {
    for (int x = 0; x < output.width; ++x) {
      const uint8_t* p = output.at(x, y);
      // The block's first pixel stands for its colour: (13, 7) is compared with (10, 5).
      const uint8_t* corner = output.at(x - x % 5, y - y % 5);
      ASSERT_TRUE(std::equal(p, p + 4, corner)) << x << ", " << y;
      // Counts colour changes across block boundaries. Without at least one, an output of a single
      // flat colour would satisfy the block check.
      if (x % 5 == 0 && x > 0 && !std::equal(p, p + 4, output.at(x - 1, y))) ++blockEdges;
    }
  }
  EXPECT_GT(blockEdges, 0);
}

// Follows one filter through a sequence in which each check relies on the state left by the one
// before, so the order of the calls matters. A second filter then covers the turned input.
template <class Filter>
void checkAspectRatioFollowsTheInput() {
  SCOPED_TRACE(typeid(Filter).name());
  auto filter = Filter::create();
  EXPECT_EQ(filter->aspectRatio(), 0.0);
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{720, 1280}, 0); });
  EXPECT_DOUBLE_EQ(filter->aspectRatio(), 1280.0 / 720.0);

  // The same size again, or a zero size, leaves the ratio alone.
  filter->setAspectRatio(3.0);
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{720, 1280}, 0); });
  EXPECT_EQ(filter->aspectRatio(), 3.0);
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{}, 0); });
  EXPECT_EQ(filter->aspectRatio(), 3.0);

  // A forced size recomputes it.
  filter->forceProcessingAtSize(ui::Size{100, 200});
  EXPECT_DOUBLE_EQ(filter->aspectRatio(), 2.0);

  // Turned on its side: a 1280 x 720 input is drawn 720 x 1280.
  auto turned = Filter::create();
  performSyncOnProcessingQueue([&] {
    // The rotation goes first so that it is already known when the size arrives and the ratio is
    // worked out.
    turned->setInputRotation(GPUTextureRotationLeft, 0);
    turned->setInputSize(ui::Size{1280, 720}, 0);
  });
  // The ratio is still the input's own height over width, 0.5625, and not that of the drawn
  // output, 1.78.
  EXPECT_DOUBLE_EQ(turned->aspectRatio(), 720.0 / 1280.0);
}

TEST(PixellateFilterTest, AspectRatioFollowsTheInputSizeAndRotation) {
  checkAspectRatioFollowsTheInput<PXImagePixellateFilter>();
  checkAspectRatioFollowsTheInput<PXImagePixellatePositionFilter>();
}

// The floor is 1/2048 while no input size is known and one pixel of the input's width afterwards.
// The tiny width is set again once the size is known, because the new floor is checked through the
// setter.
template <class Filter>
void checkCellWidthFloor() {
  SCOPED_TRACE(typeid(Filter).name());
  auto filter = Filter::create();
  filter->setFractionalWidthOfAPixel(0.0001);
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 1.0 / 2048.0);
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{720, 1280}, 0); });
  filter->setFractionalWidthOfAPixel(0.0001);
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 1.0 / 720.0);
  // A width above the floor is stored as given; only values that are too small are raised.
  filter->setFractionalWidthOfAPixel(0.2);
  EXPECT_DOUBLE_EQ(filter->fractionalWidthOfAPixel(), 0.2);
}

TEST(PixellateFilterTest, CellsAreAtLeastOnePixelWide) {
  checkCellWidthFloor<PXImagePixellateFilter>();
  checkCellWidthFloor<PXImagePixellatePositionFilter>();
  checkCellWidthFloor<PXImageHalftoneFilter>();
  // These defaults are pinned because callers may rely on them unset; the polka dot formula above
  // does so with 0.9.
  EXPECT_DOUBLE_EQ(PXImageHalftoneFilter::create()->fractionalWidthOfAPixel(), 0.01);
  EXPECT_DOUBLE_EQ(PXImagePolkaDotFilter::create()->dotScaling(), 0.9);
}

// The names are written out as strings, so renaming a class or a listed setter has to be matched
// here by hand.
TEST(PixellateFilterTest, EveryFilterIsFoundByName) {
  test::expectRegisteredFilter<PXImagePixellateFilter>("PXImagePixellateFilter", {"setFractionalWidthOfAPixel:"});
  test::expectRegisteredFilter<PXImageHalftoneFilter>("PXImageHalftoneFilter", {"setFractionalWidthOfAPixel:"});
  test::expectRegisteredFilter<PXImagePolkaDotFilter>("PXImagePolkaDotFilter", {"setDotScaling:"});
  test::expectRegisteredFilter<PXImagePixellatePositionFilter>("PXImagePixellatePositionFilter",
                                                               {"setRadius:", "setCenter:"});
  test::expectRegisteredFilter<PXImagePolarPixellateFilter>("PXImagePolarPixellateFilter",
                                                            {"setPixelSize:", "setCenter:"});
}

}  // namespace
}  // namespace tessera
