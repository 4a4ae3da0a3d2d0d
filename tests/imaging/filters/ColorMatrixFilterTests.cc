// The colour-matrix filters against the matrix product computed on the CPU,
// pixel for pixel within one level of 255, and the HSB filter's matrix
// against what hue, saturation and brightness changes must do to a colour.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/color/PXImageColorMatrixFilter.h"
#include "imaging/filters/color/PXImageHSBFilter.h"
#include "imaging/filters/color/PXImageSepiaFilter.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Checks the matrix filters in two ways. The first test renders a small fixture through a table of
// configured filters and compares each pixel with a product worked out on the CPU. The hue test
// needs no rendering: it reads the matrix that the HSB filter has built up and applies it
// directly. HSB adjustments accumulate on the filter until reset, so the order of calls matters in
// these tests.
constexpr int kMatrixWidth = 12;
constexpr int kMatrixHeight = 6;

// The first three pixels are white, pure red and black, all opaque. Rows below the first get
// alphas from 40 to 40 + 19 * 11 = 249, which fit a byte and are never fully clear or opaque, so a
// matrix that mixes alpha into the colour shows.
ReferenceImage matrixFixture() {
  ReferenceImage image = test::noiseImage(kMatrixWidth, kMatrixHeight, 5);
  image.fill(0, 0, 1, 1, 255, 255, 255, 255);
  image.fill(1, 0, 2, 1, 255, 0, 0, 255);
  image.fill(2, 0, 3, 1, 0, 0, 0, 255);
  for (int y = 1; y < kMatrixHeight; ++y) {
    for (int x = 0; x < kMatrixWidth; ++x) image.at(x, y)[3] = static_cast<uint8_t>(40 + 19 * ((x * 3 + y) % 12));
  }
  return image;
}

// Output channel n is the dot product of the colour with row n.
Rgba times(const GPUMatrix4x4& m, const Rgba& c) {
  // No clamping here: a product may go below 0 or above 1.
  auto dot = [&](const GPUVector4& row) { return c.r * row.one + c.g * row.two + c.b * row.three + c.a * row.four; };
  return Rgba{dot(m.one), dot(m.two), dot(m.three), dot(m.four)};
}

// Alpha is blended along with the colour. For white, kOddMatrix gives (0.85, 0.95, 0.9, 0.9), so
// an intensity of 0.5 must give (0.925, 0.975, 0.95, 0.95).
Rgba withIntensity(const Rgba& input, const Rgba& result, float intensity) {
  auto mix = [&](float a, float b) { return intensity * b + (1.0f - intensity) * a; };
  return Rgba{mix(input.r, result.r), mix(input.g, result.g), mix(input.b, result.b), mix(input.a, result.a)};
}

// Every entry different, alpha mixed in, so a transposed upload shows.
const GPUMatrix4x4 kOddMatrix{{0.5f, 0.2f, 0.1f, 0.05f},
                              {0.1f, 0.7f, 0.0f, 0.15f},
                              {0.3f, 0.0f, 0.4f, 0.2f},
                              {0.1f, 0.0f, 0.2f, 0.6f}};

// The three colour rows are the same luma weights, 0.299, 0.587 and 0.114, scaled by 1.2, 1.0 and
// 0.8, so every colour becomes one grey level with a fixed tint. The last row keeps alpha.
const GPUMatrix4x4 kSepia{{0.3588f, 0.7044f, 0.1368f, 0.0f},
                          {0.2990f, 0.5870f, 0.1140f, 0.0f},
                          {0.2392f, 0.4696f, 0.0912f, 0.0f},
                          {0.0f, 0.0f, 0.0f, 1.0f}};

// The factory returns the base type so that plain, sepia and HSB filters fit in one table.
struct MatrixCase {
  std::string name;
  std::function<std::shared_ptr<PXImageColorMatrixFilter>()> make;
  // Given the filter as made, the colour it should write.
  std::function<Rgba(const PXImageColorMatrixFilter& filter, const Rgba& c)> formula;
};

TEST(ColorMatrixFilterTest, EveryFilterMatchesTheMatrixProduct) {
  const std::vector<MatrixCase> cases = {
      {"color matrix default", [] { return PXImageColorMatrixFilter::create(); },
       [](const PXImageColorMatrixFilter&, const Rgba& c) { return c; }},
      {"intensity 0 ignores the matrix",
       [] {
         auto filter = PXImageColorMatrixFilter::create();
         // A matrix far from the identity is set on purpose; with the identity, an ignored
         // intensity would go unnoticed.
         filter->setColorMatrix(kOddMatrix);
         filter->setIntensity(0.0);
         return filter;
       },
       [](const PXImageColorMatrixFilter&, const Rgba& c) { return c; }},
      {"intensity 0.5 averages",
       [] {
         auto filter = PXImageColorMatrixFilter::create();
         filter->setColorMatrix(kOddMatrix);
         filter->setIntensity(0.5);
         return filter;
       },
       [](const PXImageColorMatrixFilter&, const Rgba& c) { return withIntensity(c, times(kOddMatrix, c), 0.5f); }},
      // White comes out (1.2, 1.0, 0.8), stored as (1, 1, 0.8).
      {"sepia", [] { return std::shared_ptr<PXImageColorMatrixFilter>(PXImageSepiaFilter::create()); },
       [](const PXImageColorMatrixFilter&, const Rgba& c) { return times(kSepia, c); }},
      // The HSB matrix is checked on its own below; here, that it reaches the
      // shader the right way round.
      {"hsb hue 90",
       [] {
         auto filter = PXImageHSBFilter::create();
         // The expected colour is read from the filter's own matrix, so this case cannot catch a
         // wrong rotation, just a wrong upload. The rotation's values are pinned in the hue test.
         filter->rotateHue(90.0f);
         return std::shared_ptr<PXImageColorMatrixFilter>(filter);
       },
       [](const PXImageColorMatrixFilter& filter, const Rgba& c) { return times(filter.colorMatrix(), c); }},
      {"hsb saturation 0",
       [] {
         auto filter = PXImageHSBFilter::create();
         // The expected grey is written out by hand. Its weights, 0.3, 0.59 and 0.11, add up to 1,
         // so white stays white.
         filter->adjustSaturation(0.0f);
         return std::shared_ptr<PXImageColorMatrixFilter>(filter);
       },
       [](const PXImageColorMatrixFilter&, const Rgba& c) {
         const float grey = 0.3f * c.r + 0.59f * c.g + 0.11f * c.b;
         return Rgba{grey, grey, grey, c.a};
       }},
      {"hsb brightness 0.5 then saturation 0",
       [] {
         auto filter = PXImageHSBFilter::create();
         filter->adjustBrightness(0.5f);
         // The second adjustment must build on the first: white ends at 0.5, whereas replacing the
         // matrix would bring it back to 1.
         filter->adjustSaturation(0.0f);
         return std::shared_ptr<PXImageColorMatrixFilter>(filter);
       },
       [](const PXImageColorMatrixFilter&, const Rgba& c) {
         const float grey = 0.5f * (0.3f * c.r + 0.59f * c.g + 0.11f * c.b);
         return Rgba{grey, grey, grey, c.a};
       }},
      {"hsb brightness 0.5",
       [] {
         auto filter = PXImageHSBFilter::create();
         // Brightness scales the colour channels and leaves alpha alone.
         filter->adjustBrightness(0.5f);
         return std::shared_ptr<PXImageColorMatrixFilter>(filter);
       },
       [](const PXImageColorMatrixFilter&, const Rgba& c) {
         return Rgba{c.r * 0.5f, c.g * 0.5f, c.b * 0.5f, c.a};
       }},
  };
  const ReferenceImage input = matrixFixture();
  for (const MatrixCase& matrixCase : cases) {
    // The filter is kept in a variable because the formula may read the matrix of the very
    // instance that was rendered.
    auto filter = matrixCase.make();
    const ReferenceImage output = test::renderThrough(filter, input);
    test::expectMatchesFormula(matrixCase.name, output, kMatrixWidth, kMatrixHeight, [&](const TexturePoint& p) {
      // A matrix product has no jumps, so no pixel is marked uncertain.
      return Expected{matrixCase.formula(*filter, test::texel(input, p.x, p.y)), false};
    });
  }
}

// Applies the matrix on the CPU to an opaque colour. Nothing is clamped to a byte, so negative
// channels stay visible to the caller.
std::array<float, 3> transformed(const PXImageHSBFilter& filter, float r, float g, float b) {
  const Rgba out = times(filter.colorMatrix(), Rgba{r, g, b, 1.0f});
  return {out.r, out.g, out.b};
}

// Walks both matrices as 16 consecutive floats, which relies on four rows of four floats with no
// padding. Entry 6 in a failure message is the second row's third value.
void expectSameMatrix(const GPUMatrix4x4& a, const GPUMatrix4x4& b, float tolerance) {
  const float* x = &a.one.one;
  const float* y = &b.one.one;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(x[i], y[i], tolerance) << "entry " << i;
}

const GPUMatrix4x4 kIdentity{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

TEST(ColorMatrixFilterTest, HueRotationKeepsLuminanceAndAddsUp) {
  auto filter = PXImageHSBFilter::create();
  // A new filter must start at the identity exactly, hence the zero tolerance.
  expectSameMatrix(filter->colorMatrix(), kIdentity, 0.0f);

  filter->rotateHue(90.0f);
  const std::array<float, 3> red = transformed(*filter, 1, 0, 0);
  // The three values still weigh up to red's luminance: 0.3 * 0.0229 + 0.59 * 0.6002 - 0.11 *
  // 0.5545 is about 0.3.
  EXPECT_NEAR(red[0], 0.0229f, 1e-3f);
  EXPECT_NEAR(red[1], 0.6002f, 1e-3f);
  EXPECT_NEAR(red[2], -0.5545f, 1e-3f);
  for (const std::array<float, 3>& c :
       std::vector<std::array<float, 3>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0.7f, 0.4f}, {0.9f, 0.5f, 0.1f}}) {
    const std::array<float, 3> out = transformed(*filter, c[0], c[1], c[2]);
    // The product is linear, so holding for the three primaries covers their mixtures; the two
    // mixed colours confirm it.
    EXPECT_NEAR(0.3f * out[0] + 0.59f * out[1] + 0.11f * out[2], 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2], 1e-5f);
  }
  // A grey has no hue to turn.
  const std::array<float, 3> grey = transformed(*filter, 0.4f, 0.4f, 0.4f);
  for (float channel : grey) EXPECT_NEAR(channel, 0.4f, 1e-5f);

  // Two turns by 60 are one turn by 120; a full turn is none.
  filter->reset();
  // reset must drop the earlier turn by 90 entirely, or it would be added to the turns below.
  expectSameMatrix(filter->colorMatrix(), kIdentity, 0.0f);
  filter->rotateHue(60.0f);
  filter->rotateHue(60.0f);
  auto once = PXImageHSBFilter::create();
  once->rotateHue(120.0f);
  expectSameMatrix(filter->colorMatrix(), once->colorMatrix(), 1e-5f);
  for (float degrees : {0.0f, 360.0f}) {
    // Without this reset, each pass would add its turn to what came before.
    filter->reset();
    filter->rotateHue(degrees);
    // A full turn needs the tolerance, since the sine and cosine of a rounded 360 degrees need not
    // be exactly 0 and 1.
    expectSameMatrix(filter->colorMatrix(), kIdentity, 1e-5f);
  }
}

TEST(ColorMatrixFilterTest, EveryFilterIsFoundByName) {
  // The strings must match the registered names exactly. "reset" has no colon because it takes no
  // argument.
  test::expectRegisteredFilter<PXImageColorMatrixFilter>("PXImageColorMatrixFilter", {"setIntensity:"});
  test::expectRegisteredFilter<PXImageSepiaFilter>("PXImageSepiaFilter", {"setIntensity:"});
  test::expectRegisteredFilter<PXImageHSBFilter>("PXImageHSBFilter",
                                                 {"reset", "rotateHue:", "adjustSaturation:", "adjustBrightness:"});
}

}  // namespace
}  // namespace tessera
