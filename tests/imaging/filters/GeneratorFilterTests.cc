// The generators: Perlin noise against the same noise computed on the CPU,
// histogram bars against their step formula, crosshairs at known points,
// and the solid colour reaching its targets without a source.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/generators/PXImageCrosshairGenerator.h"
#include "imaging/filters/generators/PXImageHistogramGenerator.h"
#include "imaging/filters/generators/PXImagePerlinNoiseFilter.h"
#include "imaging/filters/generators/PXImageSolidColorGenerator.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Wraps into 0 up to 289, for negative values too, because floor rounds down: 300 gives 11 and -1
// gives 288.
double mod289(double x) { return x - std::floor(x / 289.0) * 289.0; }
// Scrambles a lattice number into another whole number below 289: 2 gives 69 * 2 = 138, and 10
// gives 3410, which wraps to 231.
double permute(double x) { return mod289((x * 34.0 + 1.0) * x); }
double fract(double x) { return x - std::floor(x); }
// Runs from 0 to 1 with zero slope at both ends, so neighbouring lattice cells join without a
// crease; 0.5 stays 0.5.
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Classic 2-D gradient noise, step by step as the shader computes it.
double gradientNoise(double px, double py) {
  // pi holds the lattice cell's low and high corner as x0, y0, x1, y1, and pf the point's offset
  // from each, so the high offsets are negative or zero.
  const double pi[4] = {mod289(std::floor(px)), mod289(std::floor(py)), mod289(std::floor(px) + 1),
                        mod289(std::floor(py) + 1)};
  const double pf[4] = {fract(px), fract(py), fract(px) - 1, fract(py) - 1};
  // Picks the corners in the order (x0, y0), (x1, y0), (x0, y1), (x1, y1); the blends at the end
  // depend on it.
  const double ix[4] = {pi[0], pi[2], pi[0], pi[2]}, iy[4] = {pi[1], pi[1], pi[3], pi[3]};
  const double fx[4] = {pf[0], pf[2], pf[0], pf[2]}, fy[4] = {pf[1], pf[1], pf[3], pf[3]};
  double n[4];
  for (int k = 0; k < 4; ++k) {
    const double i = permute(permute(ix[k]) + iy[k]);
    // The hash picks one of 41 steps from -1 up to 1. gy has to be taken before gx is folded into
    // -0.5 to 0.5: hash 10 gives gx = -0.512, gy = 0.012, and then gx = 0.488.
    double gx = fract(i / 41.0) * 2 - 1;
    const double gy = std::abs(gx) - 0.5;
    gx = gx - std::floor(gx + 0.5);
    // A straight-line approximation of 1 / length. At a squared length of 0.25 it gives 1.579
    // where the exact value is 2, so a true square root here would no longer follow the shader's
    // steps.
    const double norm = 1.79284291400159 - 0.85373472095314 * (gx * gx + gy * gy);
    n[k] = gx * norm * fx[k] + gy * norm * fy[k];
  }
  const double fx0 = fade(pf[0]), fy0 = fade(pf[1]);
  const double a = n[0] + (n[1] - n[0]) * fx0;  // n00 towards n10
  const double b = n[2] + (n[3] - n[2]) * fx0;  // n01 towards n11
  // The scale spreads the result over roughly -1 to 1. At a lattice point the offsets and fades
  // are 0, so the noise is 0 there.
  return 2.3 * (a + (b - a) * fy0);
}

TEST(GeneratorFilterTest, PerlinNoiseMatchesTheCpuNoise) {
  auto perlin = PXImagePerlinNoiseFilter::create();
  perlin->setScale(5.0f);
  const GPUVector4 start{0.1f, 0.2f, 0.9f, 1.0f}, finish{0.9f, 0.7f, 0.1f, 0.5f};
  perlin->setColorStart(start);
  perlin->setColorFinish(finish);
  // The formula does not use the input's pixels; the image sets the output size and starts the
  // render. Scale 5 makes each lattice cell 8 pixels wide and 6 high.
  const ReferenceImage out = test::renderThrough(perlin, test::noiseImage(40, 30, 3));
  int spread = 0;
  test::expectMatchesFormula(
      "perlin", out, 40, 30,
      [&](const TexturePoint& p) {
        const auto n = static_cast<float>((gradientNoise(p.u * 5.0, p.v * 5.0) + 1.0) / 2.0);
        // Counts the pixels far from the middle colour. This works because the formula is called
        // once for each pixel; without it, output that was nearly flat could pass unnoticed.
        spread += n < 0.3f || n > 0.7f;
        return Expected{Rgba{start.one + (finish.one - start.one) * n, start.two + (finish.two - start.two) * n,
                             start.three + (finish.three - start.three) * n,
                             start.four + (finish.four - start.four) * n}};
      },
      2);
  // The fixture reaches well into both halves of the range.
  EXPECT_GT(spread, 40);
}

TEST(GeneratorFilterTest, HistogramBarsRiseToEachChannelsValue) {
  // Red rises with x, green falls and blue stays level, so the bars cross and the columns cover
  // different mixes of lit channels. All three rows are the same, so it does not matter which one
  // is read.
  ReferenceImage histogram(256, 3);
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 3; ++y) {
      uint8_t* p = histogram.at(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(255 - x);
      p[2] = 128;
      p[3] = 255;
    }
  }
  auto bars = PXImageHistogramGenerator::create();
  bars->forceProcessingAtSize(ui::Size{256, 64});
  bars->setBackgroundColorRed(0.2f, 0.2f, 0.2f, 1.0f);
  const ReferenceImage out = test::renderThrough(bars, histogram);
  ASSERT_EQ(out.height, 64);
  test::expectMatchesFormula("histogram bars", out, 256, 64, [&](const TexturePoint& p) {
    const Rgba c = test::texel(histogram, p.x, 1);
    // Row 0 has v near 0 but stands for the top of the chart, so v is flipped to make the bars
    // grow from the bottom.
    const float height = 1.0f - static_cast<float>(p.v);
    const float h[3] = {c.r >= height ? 1.0f : 0.0f, c.g >= height ? 1.0f : 0.0f, c.b >= height ? 1.0f : 0.0f};
    const float s = h[0] + h[1] + h[2];
    // Within 0.01 of a bar's top, rounding may decide whether the pixel is lit, so it is left out
    // of the comparison.
    const bool near =
        std::abs(c.r - height) < 0.01f || std::abs(c.g - height) < 0.01f || std::abs(c.b - height) < 0.01f;
    // The number of lit channels is the mix factor and may go past 1. With two lit, an unlit
    // channel gets 0.2 - 0.2 * 2 = -0.2 and a lit one 0.2 + 0.8 * 2 = 1.8, which storedChannel
    // clamps to 0 and 255. With none lit, the background shows.
    auto mix = [&](float bg, float v) { return bg + (v - bg) * s; };
    return Expected{Rgba{mix(0.2f, h[0]), mix(0.2f, h[1]), mix(0.2f, h[2]), mix(1.0f, 1.0f)}, near};
  });
}

TEST(GeneratorFilterTest, CrosshairsAreDrawnAtTheirPoints) {
  auto crosshairs = PXImageCrosshairGenerator::create();
  EXPECT_DOUBLE_EQ(crosshairs->crosshairWidth(), 5.0);
  // There is no source here to give a size, so the output size has to be forced before drawing.
  crosshairs->forceProcessingAtSize(ui::Size{64, 48});
  crosshairs->setCrosshairColorRed(1.0f, 0.0f, 1.0f);
  auto sink = std::make_shared<test::PixelSink>();
  crosshairs->addTarget(sink);
  const float points[4] = {0.25f, 0.5f, 0.75f, 0.25f};  // pixels (16, 24) and (48, 12)
  crosshairs->renderCrosshairsFromArray(points, 2, media::MediaTime::make(1, 30));
  ASSERT_EQ(sink->frames, 1);
  const ReferenceImage& out = sink->lastFrame;
  int lit[2] = {0, 0};
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t* p = out.at(x, y);
      // Alpha 0 marks the cleared background; any other pixel must belong to a crosshair.
      if (p[3] == 0) continue;
      EXPECT_EQ(p[0], 255);
      EXPECT_EQ(p[1], 0);
      // Each crosshair stays within its point sprite, width + 1 = 6 pixels.
      const bool first = std::abs(x + 0.5 - 16) <= 3 && std::abs(y + 0.5 - 24) <= 3;
      const bool second = std::abs(x + 0.5 - 48) <= 3 && std::abs(y + 0.5 - 12) <= 3;
      EXPECT_TRUE(first || second) << x << "," << y;
      // A single line across a 6-pixel sprite would light at most 6 pixels, so the minimum of 8
      // asked for below needs both bars.
      lit[0] += first;
      lit[1] += second;
    }
  }
  // A vertical and a horizontal bar: more than a single line of pixels.
  EXPECT_GE(lit[0], 8);
  EXPECT_GE(lit[1], 8);

  // No points: the output is still cleared and passed on.
  crosshairs->renderCrosshairsFromArray(nullptr, 0, media::MediaTime::make(2, 30));
  ASSERT_EQ(sink->frames, 2);
  for (int y = 0; y < 48; ++y) {
    // Zero alpha everywhere also shows that the crosshairs of the first frame are gone.
    for (int x = 0; x < 64; ++x) EXPECT_EQ(sink->lastFrame.at(x, y)[3], 0);
  }
  crosshairs->removeTarget(sink);
}

using test::drainProcessingQueue;

TEST(GeneratorFilterTest, SolidColourReachesTargetsOnEveryChange) {
  auto solid = PXImageSolidColorGenerator::create();
  auto sink = std::make_shared<test::PixelSink>();
  solid->addTarget(sink);
  solid->forceProcessingAtSize(ui::Size{8, 6});
  // Drawing happens on the processing queue, so the queue is drained before the sink is read.
  // Adding the target and setting the size must together give exactly one frame.
  drainProcessingQueue();
  ASSERT_EQ(sink->frames, 1);
  EXPECT_EQ(sink->lastFrame.width, 8);
  auto expectFilled = [&](uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        const uint8_t* p = sink->lastFrame.at(x, y);
        EXPECT_EQ(p[0], r);
        EXPECT_EQ(p[1], g);
        // Only blue may be a level off. The other channels must be exact, so the alpha of 0.5 set
        // further down has to arrive as 128.
        EXPECT_NEAR(p[2], b, 1);
        EXPECT_EQ(p[3], a);
      }
    }
  };
  expectFilled(0, 0, 128, 255);

  solid->setColorRed(1.0f, 0.0f, 0.0f, 1.0f);
  drainProcessingQueue();
  EXPECT_EQ(sink->frames, 2);
  expectFilled(255, 0, 0, 255);

  // useExistingAlpha changes nothing: nothing is drawn.
  solid->setUseExistingAlpha(true);
  solid->setColor(GPUVector4{0.0f, 1.0f, 0.0f, 0.5f});
  drainProcessingQueue();
  expectFilled(0, 255, 0, 128);

  // A target added later gets the colour at once.
  auto late = std::make_shared<test::PixelSink>();
  solid->addTarget(late);
  drainProcessingQueue();
  // The colour has not changed since the last drain, so this one frame comes from adding the
  // target.
  EXPECT_EQ(late->frames, 1);
  EXPECT_EQ(late->lastFrame.at(3, 3)[1], 255);
  solid->removeTarget(late);
  solid->removeTarget(sink);
}

TEST(GeneratorFilterTest, EveryGeneratorIsFoundByName) {
  // Each call ties a class to its name and lists setters with one colon per argument, so renaming
  // either means changing the strings here as well.
  test::expectRegisteredFilter<PXImagePerlinNoiseFilter>("PXImagePerlinNoiseFilter",
                                                         {"setScale:", "setColorStart:", "setColorFinish:"});
  test::expectRegisteredFilter<PXImageHistogramGenerator>("PXImageHistogramGenerator",
                                                          {"setBackgroundColorRed:green:blue:alpha:"});
  test::expectRegisteredFilter<PXImageCrosshairGenerator>("PXImageCrosshairGenerator",
                                                          {"setCrosshairWidth:", "setCrosshairColorRed:green:blue:"});
  test::expectRegisteredFilter<PXImageSolidColorGenerator>("PXImageSolidColorGenerator",
                                                           {"setColorRed:green:blue:alpha:", "setUseExistingAlpha:"});
}

}  // namespace
}  // namespace tessera
