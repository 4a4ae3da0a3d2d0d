// The filter groups built around a blur or a measurement: each group's output
// against its mixing formula on the CPU, fed with the fixture and with the
// blur its member makes of it (the blurs themselves are checked against
// their kernels elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/analysis/PXImageAverageLuminanceThresholdFilter.h"
#include "imaging/filters/blur/PXImageAdaptiveThresholdFilter.h"
#include "imaging/filters/blur/PXImageBoxBlurFilter.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/blur/PXImageGaussianSelectiveBlurFilter.h"
#include "imaging/filters/blur/PXImageTiltShiftFilter.h"
#include "imaging/filters/blur/PXImageiOSBlurFilter.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/filters/color/PXImageLuminanceRangeFilter.h"
#include "imaging/filters/color/PXImageSaturationFilter.h"
#include "imaging/filters/sharpen/PXImageUnsharpMaskFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Linear interpolation on all four channels, alpha included: t = 0 gives a and t = 1 gives b.
// Nothing clamps t, so a weight outside 0 to 1 would extrapolate.
Rgba mixed(const Rgba& a, const Rgba& b, float t) {
  return Rgba{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// The cubic ease between two edges: 0 up to edge0, 1 from edge1 on. With edges 0.2 and 0.3, x =
// 0.225 gives t = 0.25 and a result of 0.0625 * 2.5 = 0.156. The edges must differ, because their
// difference is the divisor.
float smoothstep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Draws the standalone blur filter over the input, giving the tests the blurred half of a mix. The
// radius has to equal the one the group under test blurs with; otherwise the formula is fed a
// different blur and the comparison fails although the mixing is right.
ReferenceImage gaussianBlurOf(const ReferenceImage& input, double radius) {
  auto blur = PXImageGaussianBlurFilter::create();
  blur->setBlurRadiusInPixels(radius);
  return test::renderThrough(blur, input);
}

ReferenceImage flatImage(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  ReferenceImage image(width, height);
  image.fill(0, 0, width, height, r, g, b, a);
  return image;
}

// Each case pairs a group with the weight its formula gives the blurred image. None of the groups
// has its blur radius set here, so the radii 5 and 7 also pin down the defaults.
TEST(BlurGroupFilterTest, SharpAndBlurredMixAsTheirFormulasSay) {
  const ReferenceImage input = test::noiseImage(40, 24, 21);
  // Distance to a point with y counted in units of the width (height over
  // width for this unturned input), so the circle is round on screen.
  const float aspect = 24.0f / 40.0f;
  auto circleDistance = [&](const TexturePoint& p, float cx, float cy) {
    // Squeezes v around the middle of the image: with aspect 0.6, v = 0 becomes 0.2, 0.5 stays and
    // 1 becomes 0.8. The centre is not squeezed, so cy = 0.4 is met at v = (0.4 - 0.2) / 0.6, a
    // third of the way down, and not at 0.4 of the height.
    const float v = static_cast<float>(p.v) * aspect + 0.5f - 0.5f * aspect;
    return std::hypot(cx - static_cast<float>(p.u), cy - v);
  };

  struct Case {
    std::string label;
    std::shared_ptr<PXImageFilterGroup> group;
    double blurRadius;
    // The weight of the blurred image at a pixel.
    std::function<float(const TexturePoint&)> blurWeight;
  };
  auto selective = [&](double radius, double size, ui::Point centre) {
    auto group = PXImageGaussianSelectiveBlurFilter::create();
    group->setExcludeCircleRadius(radius);
    group->setExcludeBlurSize(size);
    group->setExcludeCirclePoint(centre);
    return group;
  };
  auto tiltShift = [](double top, double bottom, double fallOff) {
    auto group = PXImageTiltShiftFilter::create();
    group->setTopFocusLevel(top);
    group->setBottomFocusLevel(bottom);
    group->setFocusFallOffRate(fallOff);
    return group;
  };
  // The weight is 1 outside the band and its fall-off, and 0 between top and bottom. With the
  // defaults, v = 0.3 lies halfway through the upper ramp from 0.2 to 0.4, giving 1 - 0.5 + 0 =
  // 0.5. As long as top is not below bottom, the two ramps never overlap and the sum stays within
  // 0 to 1. The inner lambda copies the levels because it outlives this call.
  auto tiltWeight = [](float top, float bottom, float fallOff) {
    return [=](const TexturePoint& p) {
      const float y = static_cast<float>(p.v);
      return 1.0f - smoothstep(top - fallOff, top, y) + smoothstep(bottom, bottom + fallOff, y);
    };
  };
  // The exclude size is the width of the ramp inside the circle: radius 0.3 and size 0.1 blend
  // from 0.2 to 0.3, fully sharp within and fully blurred beyond.
  const Case cases[] = {
      {"selective blur, defaults", PXImageGaussianSelectiveBlurFilter::create(), 5.0,
       [&](const TexturePoint& p) { return smoothstep(0.1875f - 0.09375f, 0.1875f, circleDistance(p, 0.5f, 0.5f)); }},
      {"selective blur, radius 0.3 at (0.3, 0.4)", selective(0.3, 0.1, ui::Point{0.3, 0.4}), 5.0,
       [&](const TexturePoint& p) { return smoothstep(0.2f, 0.3f, circleDistance(p, 0.3f, 0.4f)); }},
      {"tilt shift, defaults", PXImageTiltShiftFilter::create(), 7.0, tiltWeight(0.4f, 0.6f, 0.2f)},
      {"tilt shift, band 0.2-0.5", tiltShift(0.2, 0.5, 0.1), 7.0, tiltWeight(0.2f, 0.5f, 0.1f)},
  };
  for (const Case& c : cases) {
    const ReferenceImage blurred = gaussianBlurOf(input, c.blurRadius);
    const ReferenceImage output = test::renderThrough(c.group, input);
    test::expectMatchesFormula(
        c.label, output, input.width, input.height,
        [&](const TexturePoint& p) {
          return Expected{mixed(test::texel(input, p.x, p.y), test::texel(blurred, p.x, p.y), c.blurWeight(p))};
        },
        2);
  }
}

TEST(BlurGroupFilterTest, TiltShiftKeepsItsBandSharpAndBlursBeyondTheFallOff) {
  const ReferenceImage input = test::noiseImage(16, 40, 4);
  const ReferenceImage blurred = gaussianBlurOf(input, 7.0);
  const ReferenceImage output = test::renderThrough(PXImageTiltShiftFilter::create(), input);
  for (int y = 0; y < input.height; ++y) {
    // Pixel centres, as a shader samples them. With 40 rows, rows 16 to 23 must equal the input
    // and rows 0 to 7 and 32 to 39 the blur. The rows between lie on the ramps and are skipped. No
    // centre falls exactly on a limit.
    const double v = (y + 0.5) / input.height;
    const ReferenceImage* expected = nullptr;
    if (v > 0.4 && v < 0.6) expected = &input;
    if (v < 0.2 || v > 0.8) expected = &blurred;
    if (expected == nullptr) continue;
    for (int x = 0; x < input.width; ++x) {
      for (int channel = 0; channel < 4; ++channel) {
        ASSERT_NEAR(output.at(x, y)[channel], expected->at(x, y)[channel], 1) << "pixel " << x << ", " << y;
      }
    }
  }
}

TEST(BlurGroupFilterTest, SelectiveBlurAspectRatioFollowsTheInputUntilSet) {
  auto group = PXImageGaussianSelectiveBlurFilter::create();
  // The ratio is height over width, 720 / 1280 = 0.5625, taken when the size arrives.
  performSyncOnProcessingQueue([&] { group->setInputSize(ui::Size{1280, 720}, 0); });
  EXPECT_NEAR(group->aspectRatio(), 720.0 / 1280.0, 1e-9);
  group->setAspectRatio(2.0);
  // A square input would give 1.0, so still reading 2.0 shows that the explicit value survives a
  // later size change.
  performSyncOnProcessingQueue([&] { group->setInputSize(ui::Size{640, 640}, 0); });
  EXPECT_DOUBLE_EQ(group->aspectRatio(), 2.0);
}

TEST(BlurGroupFilterTest, UnsharpMaskPushesAwayFromTheBlur) {
  const ReferenceImage input = test::noiseImage(32, 20, 8);
  const ReferenceImage blurred = gaussianBlurOf(input, 4.0);
  // Intensity 1 cancels the blur and must return the input exactly, hence the zero tolerance
  // below. At 0.5 the result lies halfway to the blur. At 2.5 it overshoots: sharp 0.6 and blur
  // 0.4 give 1.5 - 0.6 = 0.9. Alpha comes from the sharp image throughout.
  for (const double intensity : {1.0, 0.5, 2.5}) {
    auto group = PXImageUnsharpMaskFilter::create();
    group->setIntensity(intensity);
    const ReferenceImage output = test::renderThrough(group, input);
    const float i = static_cast<float>(intensity);
    test::expectMatchesFormula(
        "unsharp mask, intensity " + std::to_string(intensity), output, input.width, input.height,
        [&](const TexturePoint& p) {
          const Rgba sharp = test::texel(input, p.x, p.y), blur = test::texel(blurred, p.x, p.y);
          return Expected{Rgba{sharp.r * i + blur.r * (1 - i), sharp.g * i + blur.g * (1 - i),
                               sharp.b * i + blur.b * (1 - i), sharp.a}};
        },
        intensity == 1.0 ? 0 : 2);
  }
}

TEST(BlurGroupFilterTest, IOSBlurRunsReducedAndOutputsFullSize) {
  struct Case {
    double downsampling;
    ui::Size reduced;
  };
  // Both sides divide evenly by 4, so the reduced size is exactly 40 x 24. The single colour makes
  // the expected output independent of scaling and blur radius.
  const ReferenceImage input = flatImage(160, 96, 200, 60, 30, 255);
  for (const Case c : {Case{4.0, ui::Size{40, 24}}, Case{1.0, ui::Size{160, 96}}}) {
    SCOPED_TRACE(c.downsampling);
    auto group = PXImageiOSBlurFilter::create();
    group->setDownsampling(c.downsampling);
    // Sizes are read while the frame's source is still attached.
    auto source = test::PixelSource::create(input);
    auto sink = std::make_shared<test::PixelSink>();
    // The chain has to be complete before the push, since that is what sends the frame through the
    // group to the sink.
    source->addTarget(group);
    group->addTarget(sink);
    source->push();
    ui::Size saturationSize, blurSize, rangeSize;
    // The sizes are read on the processing queue, where the pipeline's state is handled, and the
    // locals are filled once this call returns.
    performSyncOnProcessingQueue([&] {
      saturationSize = group->saturationFilter()->sizeOfFBO();
      blurSize = group->blurFilter()->sizeOfFBO();
      rangeSize = group->luminanceRangeFilter()->sizeOfFBO();
    });
    const ReferenceImage output = sink->lastFrame;
    group->removeTarget(sink);
    source->removeTarget(group);
    EXPECT_EQ(saturationSize, c.reduced);
    EXPECT_EQ(blurSize, c.reduced);
    EXPECT_EQ(rangeSize, (ui::Size{160, 96}));
    // A flat colour stays flat through the blur: saturation 0.8 towards its
    // luminance, then 0.6 of the way from that luminance to mid grey.
    test::expectMatchesFormula("iOS blur of a flat colour", output, 160, 96, [&](const TexturePoint& p) {
      const Rgba in = test::texel(input, p.x, p.y);
      const float lum = 0.2125f * in.r + 0.7154f * in.g + 0.0721f * in.b;
      const Rgba saturated = mixed(Rgba{lum, lum, lum, in.a}, in, 0.8f);
      // The weights add up to 1, so the saturation step leaves the luminance unchanged. In 8-bit
      // levels, 200, 60, 30 has luminance 87.6 and becomes 177.5, 65.5, 41.5. The shift is (127.5
      // - 87.6) * 0.6 = 23.9, giving about 201, 89, 65.
      const float lum2 = 0.2125f * saturated.r + 0.7154f * saturated.g + 0.0721f * saturated.b;
      const float shift = (0.5f - lum2) * 0.6f;
      return Expected{Rgba{saturated.r + shift, saturated.g + shift, saturated.b + shift, in.a}};
    }, 2);
  }

  // The case of a camera frame: 1280 x 720 runs the first two members at
  // 320 x 180.
  auto group = PXImageiOSBlurFilter::create();
  ui::Size saturationSize, outputSize;
  // No frame is drawn: setting the group's input size is enough to size its members. The
  // downsampling is left at its default, which 1280 / 320 shows to be 4.
  performSyncOnProcessingQueue([&] {
    group->setInputSize(ui::Size{1280, 720}, 0);
    saturationSize = group->saturationFilter()->sizeOfFBO();
    outputSize = group->luminanceRangeFilter()->sizeOfFBO();
  });
  EXPECT_EQ(saturationSize, (ui::Size{320, 180}));
  EXPECT_EQ(outputSize, (ui::Size{1280, 720}));
}

TEST(BlurGroupFilterTest, AdaptiveThresholdComparesEachPixelWithItsLocalMean) {
  const ReferenceImage input = test::noiseImage(30, 22, 17);
  // The members' own stages, drawn alone: the grey image and its box mean.
  const ReferenceImage gray = test::renderThrough(PXImageGrayscaleFilter::create(), input);
  for (const double radius : {4.0, 8.0}) {
    auto box = PXImageBoxBlurFilter::create();
    box->setBlurRadiusInPixels(radius);
    const ReferenceImage mean = test::renderThrough(box, gray);
    auto group = PXImageAdaptiveThresholdFilter::create();
    // Radius 4 is left unset so that the first round checks the group's default.
    if (radius != 4.0) group->setBlurRadiusInPixels(radius);
    const ReferenceImage output = test::renderThrough(group, input);
    test::expectMatchesFormula(
        "adaptive threshold, radius " + std::to_string(radius), output, input.width, input.height,
        [&](const TexturePoint& p) {
          const float m = test::texel(mean, p.x, p.y).r, v = test::texel(gray, p.x, p.y).r;
          // A pixel turns black only when it is more than 0.05 darker than its local mean: for a
          // mean of 0.5, 0.46 gives white and 0.44 black. Flat areas therefore come out white.
          const float t = v >= m - 0.05f ? 1.0f : 0.0f;
          // The second value flags pixels within one and a half 8-bit levels of the cut, where
          // rounding in the grey or mean image could flip the result between 0 and 1.
          return Expected{Rgba{t, t, t, 1.0f}, std::abs(v - (m - 0.05f)) < 1.5f / 255.0f};
        },
        0);
  }
}

TEST(BlurGroupFilterTest, AverageLuminanceThresholdFollowsTheFrameAverage) {
  // Grey stripes four pixels wide whose levels pair up around 127.5, so the
  // frame's average luminance is 0.5.
  const uint8_t levels[8] = {26, 229, 77, 178, 115, 140, 51, 204};
  ReferenceImage input(64, 32);
  // Sixteen stripes fill the 64 columns and use each level twice, so the pairs, such as 26 + 229 =
  // 255, balance over the frame.
  for (int group = 0; group < 16; ++group) {
    const uint8_t level = levels[group % 8];
    input.fill(group * 4, 0, group * 4 + 4, 32, level, level, level, 255);
  }
  struct Case {
    double multiplier;
    double threshold;
  };
  // The threshold is the average, 0.5, times the multiplier. The cuts fall at 127.5, 102 and
  // 165.75 levels, at least 12 away from any stripe, so rounding cannot change a result. Each
  // multiplier also lights a different set: 0.8 adds level 115 to the white stripes and 1.3 drops
  // 140.
  for (const Case c : {Case{1.0, 0.5}, Case{0.8, 0.4}, Case{1.3, 0.65}}) {
    auto group = PXImageAverageLuminanceThresholdFilter::create();
    group->setThresholdMultiplier(c.multiplier);
    const ReferenceImage output = test::renderThrough(group, input);
    test::expectMatchesFormula(
        "average-luminance threshold x " + std::to_string(c.multiplier), output, 64, 32,
        [&](const TexturePoint& p) {
          const float lum = test::texel(input, p.x, p.y).r;
          const float t = lum >= c.threshold ? 1.0f : 0.0f;
          return Expected{Rgba{t, t, t, 1.0f}};
        },
        0);
  }
}

// Class and setter names are plain strings that the compiler does not check, so renaming a filter
// or one of these setters means changing its entry here as well.
TEST(BlurGroupFilterTest, GroupsAreFoundByName) {
  test::expectRegisteredFilter<PXImageGaussianSelectiveBlurFilter>(
      "PXImageGaussianSelectiveBlurFilter", {"setBlurRadiusInPixels:", "setExcludeCircleRadius:",
                                             "setExcludeCirclePoint:", "setExcludeBlurSize:", "setAspectRatio:"});
  test::expectRegisteredFilter<PXImageTiltShiftFilter>(
      "PXImageTiltShiftFilter",
      {"setBlurRadiusInPixels:", "setTopFocusLevel:", "setBottomFocusLevel:", "setFocusFallOffRate:"});
  test::expectRegisteredFilter<PXImageUnsharpMaskFilter>("PXImageUnsharpMaskFilter",
                                                         {"setBlurRadiusInPixels:", "setIntensity:"});
  test::expectRegisteredFilter<PXImageiOSBlurFilter>(
      "PXImageiOSBlurFilter",
      {"setBlurRadiusInPixels:", "setSaturation:", "setRangeReductionFactor:", "setDownsampling:"});
  test::expectRegisteredFilter<PXImageAdaptiveThresholdFilter>("PXImageAdaptiveThresholdFilter",
                                                               {"setBlurRadiusInPixels:"});
  test::expectRegisteredFilter<PXImageAverageLuminanceThresholdFilter>("PXImageAverageLuminanceThresholdFilter",
                                                                       {"setThresholdMultiplier:"});
}

}  // namespace
}  // namespace tessera
