// The fixed-kernel filters (positional, motion and zoom blurs, median,
// sharpen, Lanczos resampling) against their formulas computed on the CPU
// from the same fixture, every output pixel compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/blur/PXImageBilateralFilter.h"
#include "imaging/filters/blur/PXImageBoxBlurFilter.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/blur/PXImageGaussianBlurPositionFilter.h"
#include "imaging/filters/blur/PXImageMedianFilter.h"
#include "imaging/filters/blur/PXImageMotionBlurFilter.h"
#include "imaging/filters/blur/PXImageZoomBlurFilter.h"
#include "imaging/filters/resample/PXImageLanczosResamplingFilter.h"
#include "imaging/filters/sharpen/PXImageSharpenFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Indexed by distance from the centre tap, so the last four count twice: 0.18 + 2 * (0.15 + 0.12 +
// 0.09 + 0.05) = 1. A flat area therefore keeps its level.
constexpr std::array<float, 5> kNineTap = {0.18f, 0.15f, 0.12f, 0.09f, 0.05f};
// Laid out like kNineTap, and the nine taps add up to 0.99998. The two outer weights are negative,
// so next to a strong edge the sum can go below 0 or above 1.
constexpr std::array<float, 5> kLanczos = {0.38026f, 0.27667f, 0.08074f, -0.02612f, -0.02143f};

// Alpha is scaled and added like the colours, so the tap formulas below blur it too.
Rgba scaled(const Rgba& c, float s) { return Rgba{c.r * s, c.g * s, c.b * s, c.a * s}; }
Rgba plus(const Rgba& a, const Rgba& b) { return Rgba{a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a}; }

// Nine samples on a line through (u, v), k steps of (du, dv) away.
template <class Sample>
Rgba nineTaps(const std::array<float, 5>& weights, const Sample& sampleAt) {
  Rgba sum;
  // Taps on either side share the weight at |k|. Reversing the sign of the step therefore changes
  // nothing, and a test built on this cannot tell a direction from its opposite.
  for (int k = -4; k <= 4; ++k) sum = plus(sum, scaled(sampleAt(k), weights[static_cast<size_t>(std::abs(k))]));
  return sum;
}

// A whole image from a per-pixel formula, stored as 8-bit values the way a
// framebuffer between two passes stores them.
ReferenceImage storedImage(int width, int height, const std::function<Rgba(const TexturePoint&)>& formula) {
  ReferenceImage out(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The coordinates point at pixel centres: pixel 0 of 40 lies at u = 0.0125. Without the
      // half, each tap would sit between two pixels and blend them.
      const Rgba c = formula(TexturePoint{x, y, (x + 0.5) / width, (y + 0.5) / height});
      uint8_t* p = out.at(x, y);
      // Rounding to bytes here is what makes a two-pass formula comparable: the second pass has to
      // read the rounded values, not the exact ones.
      p[0] = static_cast<uint8_t>(test::storedChannel(c.r));
      p[1] = static_cast<uint8_t>(test::storedChannel(c.g));
      p[2] = static_cast<uint8_t>(test::storedChannel(c.b));
      p[3] = static_cast<uint8_t>(test::storedChannel(c.a));
    }
  }
  return out;
}

TEST(FixedKernelFilterTest, MotionAndZoomBlursMatchTheirTaps) {
  // Wider than high, so mixing up the two sides in a step would show in the result.
  const ReferenceImage input = test::noiseImage(40, 24, 7);
  struct Case {
    const char* label;
    std::function<std::shared_ptr<PXImageFilter>()> make;
    std::function<Rgba(const TexturePoint&)> formula;
  };
  auto motion = [&](double size, double angleDegrees) {
    // No rotation: the step is aspect-scaled along x, plain along y.
    const double a = angleDegrees * std::numbers::pi / 180.0, w = input.width, h = input.height;
    // Both steps are divided by the width, and the factor h / w makes them equal in pixels. At 40
    // x 24 and size 2.5, angle 0 gives 0.6 * 2.5 / 40 = 0.0375 of the width, and angle 90 gives
    // 2.5 / 40 = 0.0625 of the height: 1.5 pixels each.
    const float du = static_cast<float>((h / w) * size * std::cos(a) / w);
    const float dv = static_cast<float>(size * std::sin(a) / w);
    // Captures by value, because du and dv are gone once motion() has returned while the formula
    // is called later.
    return [=](const TexturePoint& p) {
      return nineTaps(kNineTap, [&](int k) { return test::sampleLinear(input, p.u + k * du, p.v + k * dv); });
    };
  };
  auto zoom = [&](double size, double cx, double cy) {
    return [=](const TexturePoint& p) {
      // Each tap moves by `size` hundredths of the way to the centre, so the blur grows with
      // distance and vanishes at the centre. At u = 0.1 with the centre at 0.5 and size 4, one
      // step is 0.4 / 100 * 4 = 0.016.
      const double du = (cx - p.u) / 100.0 * size, dv = (cy - p.v) / 100.0 * size;
      return nineTaps(kNineTap, [&](int k) { return test::sampleLinear(input, p.u + k * du, p.v + k * dv); });
    };
  };
  // What a row sets on the filter and what it passes to motion() or zoom() must agree. The rows
  // that leave a value unset pin the defaults: size 2.5 and angle 0 for motion, size 1 and centre
  // (0.5, 0.5) for zoom.
  const Case cases[] = {
      {"motion, defaults", [] { return PXImageMotionBlurFilter::create(); }, motion(2.5, 0.0)},
      {"motion, 30 degrees, size 6",
       [] {
         auto f = PXImageMotionBlurFilter::create();
         f->setBlurSize(6.0);
         f->setBlurAngle(30.0);
         return f;
       },
       motion(6.0, 30.0)},
      {"motion, 90 degrees",
       [] {
         auto f = PXImageMotionBlurFilter::create();
         f->setBlurAngle(90.0);
         return f;
       },
       motion(2.5, 90.0)},
      {"zoom, defaults", [] { return PXImageZoomBlurFilter::create(); }, zoom(1.0, 0.5, 0.5)},
      {"zoom, size 4 off centre",
       [] {
         auto f = PXImageZoomBlurFilter::create();
         f->setBlurSize(4.0);
         f->setBlurCenter(ui::Point{0.25, 0.75});
         return f;
       },
       zoom(4.0, 0.25, 0.75)},
  };
  for (const Case& c : cases) {
    // A fresh filter is made for each case, so no setting carries over to the next one.
    const ReferenceImage output = test::renderThrough(c.make(), input);
    test::expectMatchesFormula(c.label, output, input.width, input.height,
                               [&](const TexturePoint& p) { return Expected{c.formula(p)}; }, 2);
  }

  // Size 0 collapses every tap onto the pixel itself.
  auto still = PXImageZoomBlurFilter::create();
  still->setBlurSize(0.0);
  // With all nine taps on one pixel the weights add up to 1 and return its own colour, give or
  // take one level of rounding.
  EXPECT_LE(test::renderThrough(still, input).maximumDifference(input), 1);
}

TEST(FixedKernelFilterTest, MotionBlurStepFollowsSizeAngleAndRotation) {
  struct Case {
    // The step is given in texture coordinates of the incoming image, which is why turning the
    // input swaps its axes in the table below.
    double size, angle;
    GPUTextureRotation rotation;
    ui::Point step;
  };
  const double w = 1280, h = 720;
  // Only the numbers are checked, nothing is drawn. The first row works out as 0.5625 * 2.5 /
  // 1280, about 0.0011.
  const Case cases[] = {
      {2.5, 0.0, GPUTextureRotationNone, {720.0 / 1280.0 * 2.5 / 1280.0, 0.0}},
      {2.5, 90.0, GPUTextureRotationNone, {0.0, 2.5 / 1280.0}},
      // A turned input: the stored size is 720 x 1280.
      {2.5, 0.0, GPUTextureRotationRight, {0.0, 2.5 / 1280.0}},
      {2.0, 90.0, GPUTextureRotationRight, {(720.0 / 1280.0) * 2.0 / 1280.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.angle) + " degrees, rotation " + std::to_string(c.rotation));
    auto filter = PXImageMotionBlurFilter::create();
    filter->setBlurSize(c.size);
    filter->setBlurAngle(c.angle);
    // Rotation and size are set on the processing queue, and the call waits for them, so the step
    // can be read straight afterwards. The rotation goes in before the size, so that the turn is
    // known when the size arrives.
    performSyncOnProcessingQueue([&] {
      filter->setInputRotation(c.rotation, 0);
      filter->setInputSize(ui::Size{w, h}, 0);
    });
    EXPECT_NEAR(filter->directionalTexelStep().x, c.step.x, 1e-9);
    EXPECT_NEAR(filter->directionalTexelStep().y, c.step.y, 1e-9);
  }
}

TEST(FixedKernelFilterTest, MedianAndSharpenMatchTheirNeighbourhoods) {
  ReferenceImage input = test::noiseImage(20, 14, 3);
  // A speck the median must remove.
  input.fill(6, 6, 7, 7, 255, 255, 255, 90);

  auto median = [&](const TexturePoint& p) {
    // Each colour channel gets its own list and its own median, so the result can be a colour that
    // none of the nine pixels has.
    std::array<float, 9> r{}, g{}, b{};
    int i = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx, ++i) {
        const Rgba t = test::texel(input, p.x + dx, p.y + dy);
        // i moves on together with dx and is not reset per row, so it runs from 0 to 8 over the
        // whole block.
        r[i] = t.r, g[i] = t.g, b[i] = t.b;
      }
    }
    // Index 4 holds the fifth smallest of nine values, the median. The rest may stay unsorted.
    for (auto* channel : {&r, &g, &b}) std::nth_element(channel->begin(), channel->begin() + 4, channel->end());
    // Alpha is fixed at 1, whatever the input holds; the speck above has an alpha of 90.
    return Expected{Rgba{r[4], g[4], b[4], 1.0f}};
  };
  auto sharpen = [&](float s) {
    // s is copied because it ends with the outer call; the input is only referred to and outlives
    // the formulas.
    return [&input, s](const TexturePoint& p) {
      const Rgba centre = test::texel(input, p.x, p.y);
      // "Top" is one texel further along t, which is the next row down here.
      const Rgba left = test::texel(input, p.x - 1, p.y), right = test::texel(input, p.x + 1, p.y);
      const Rgba top = test::texel(input, p.x, p.y + 1), bottom = test::texel(input, p.x, p.y - 1);
      const Rgba edges = plus(plus(left, right), plus(top, bottom));
      // The weights add up to 1 for any s: at 1.5 the centre counts 7 and each side -1.5. At -0.2
      // all five count 0.2, which is a plain average and explains why a negative value blurs.
      Rgba out = plus(scaled(centre, 1.0f + 4.0f * s), scaled(edges, -s));
      // Alpha is not sharpened but taken whole from the sample at y - 1. Even at s = 0, where the
      // colours pass unchanged, alpha comes from that neighbouring row.
      out.a = bottom.a;
      return Expected{out};
    };
  };
  auto sharpener = [](double s) {
    auto f = PXImageSharpenFilter::create();
    f->setSharpness(s);
    return f;
  };
  struct Case {
    const char* label;
    std::shared_ptr<PXImageFilter> filter;
    test::PixelFormula formula;
  };
  const Case cases[] = {
      {"median", PXImageMedianFilter::create(), median},
      {"sharpen 0 (colour kept, alpha from below)", sharpener(0.0), sharpen(0.0f)},
      {"sharpen 1.5", sharpener(1.5), sharpen(1.5f)},
      {"sharpen -0.2 (blurs)", sharpener(-0.2), sharpen(-0.2f)},
  };
  for (const Case& c : cases) {
    test::expectMatchesFormula(c.label, test::renderThrough(c.filter, input), input.width, input.height, c.formula,
                               2);
  }

  // The speck is gone outright on black.
  ReferenceImage speck(9, 9);
  // The background is fully transparent, while the expected image below is opaque, so this also
  // checks that the median sets alpha to full.
  speck.fill(0, 0, 9, 9, 0, 0, 0, 0);
  speck.fill(4, 4, 5, 5, 255, 255, 255, 255);
  const ReferenceImage cleaned = test::renderThrough(PXImageMedianFilter::create(), speck);
  ReferenceImage black(9, 9);
  black.fill(0, 0, 9, 9, 0, 0, 0, 255);
  // At most one of the nine samples around any pixel is white, so the median is exactly 0 and no
  // tolerance is needed.
  EXPECT_EQ(cleaned.maximumDifference(black), 0);
}

TEST(FixedKernelFilterTest, PositionalGaussianBlursOnlyInsideItsCircle) {
  const ReferenceImage input = test::noiseImage(40, 24, 11);
  struct Case {
    const char* label;
    double radius, size;
    ui::Point centre;
  };
  // In the first row the radius of 1 covers everything: the farthest corner is only about 0.58
  // from the centre. The other two leave part of the image outside.
  const Case cases[] = {
      {"whole image (defaults)", 1.0, 1.0, {0.5, 0.5}},
      {"radius 0.25", 0.25, 1.0, {0.5, 0.5}},
      {"radius 0.2 off centre, size 2", 0.2, 2.0, {0.3, 0.6}},
  };
  for (const Case& c : cases) {
    auto filter = PXImageGaussianBlurPositionFilter::create();
    filter->setBlurRadius(c.radius);
    filter->setBlurSize(c.size);
    filter->setBlurCenter(c.centre);
    const ReferenceImage output = test::renderThrough(filter, input);

    // Height over width for an unturned input.
    const double aspect = static_cast<double>(input.height) / input.width;
    auto distance = [&](const TexturePoint& p) {
      // Squeezes v around the middle so that distances count in image widths and the circle is
      // round in pixels. At 40 x 24 the aspect is 0.6 and v runs from 0.2 to 0.8, so a radius of
      // 0.25 is 10 pixels both ways.
      const double v = p.v * aspect + 0.5 - 0.5 * aspect;
      // The centre's y is not squeezed, only the pixel's. A centre at y = 0.6 therefore lies at v
      // = (0.6 - 0.2) / 0.6, about 0.67 of the way down.
      return std::hypot(c.centre.x - p.u, c.centre.y - v);
    };
    // Each pass blurs inside the circle along its axis, one texel x size
    // per tap, and copies outside it.
    auto pass = [&](const ReferenceImage& from, bool vertical) {
      // The image is held by reference, so it must outlive the returned formula; `vertical` is
      // copied, as it ends with this call.
      return [&, vertical](const TexturePoint& p) {
        // A pixel exactly on the radius counts as outside. Only the pixel's own position decides:
        // taps of a pixel inside may still reach across the circle.
        if (distance(p) >= c.radius) return test::texel(from, p.x, p.y);
        return nineTaps(kNineTap, [&](int k) {
          const double du = vertical ? 0.0 : k * c.size / from.width, dv = vertical ? k * c.size / from.height : 0.0;
          return test::sampleLinear(from, p.u + du, p.v + dv);
        });
      };
    };
    // The vertical pass comes first and is rounded to bytes. The order matters near the circle,
    // where the second pass picks up both blurred and copied pixels.
    const ReferenceImage intermediate = storedImage(input.width, input.height, pass(input, true));
    const auto second = pass(intermediate, false);
    const int compared = test::expectMatchesFormula(
        c.label, output, input.width, input.height,
        [&](const TexturePoint& p) { return Expected{second(p), std::abs(distance(p) - c.radius) < 1e-3}; }, 2);
    // Pixels on the rim are uncertain, since rounding may put them on either side. More than 480
    // of the 960 must still have been compared.
    EXPECT_GT(compared, input.width * input.height / 2) << c.label;
    if (c.radius < 0.5) {
      // Outside the circle the image is untouched, bit for bit.
      for (const TexturePoint p : {TexturePoint{0, 0, 0.5 / 40, 0.5 / 24}, TexturePoint{39, 23, 39.5 / 40, 23.5 / 24}}) {
        // Makes sure the two corners really lie outside this case's circle before they are
        // expected unchanged.
        ASSERT_GE(distance(p), c.radius);
        // Compares all four bytes, alpha included.
        EXPECT_EQ(std::vector<uint8_t>(output.at(p.x, p.y), output.at(p.x, p.y) + 4),
                  std::vector<uint8_t>(input.at(p.x, p.y), input.at(p.x, p.y) + 4))
            << c.label;
      }
    }
  }
}

TEST(FixedKernelFilterTest, PositionalGaussianAspectRatioFollowsSizeAndRotation) {
  auto filter = PXImageGaussianBlurPositionFilter::create();
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{1280, 720}, 0); });
  EXPECT_NEAR(filter->aspectRatio(), 720.0 / 1280.0, 1e-9);
  // Turned on its side the stored size becomes 720 x 1280; the circle is
  // still measured in the incoming texture, so the ratio stays.
  performSyncOnProcessingQueue([&] {
    // The same unturned size is handed in again after the turn. A ratio taken from the stored,
    // turned size would be 1280 / 720, about 1.78, instead of 0.5625.
    filter->setInputRotation(GPUTextureRotationRight, 0);
    filter->setInputSize(ui::Size{1280, 720}, 0);
  });
  EXPECT_NEAR(filter->aspectRatio(), 720.0 / 1280.0, 1e-9);
}

TEST(FixedKernelFilterTest, LanczosResamplesEachAxisInTurn) {
  // Sizes and offsets of a large downscale, without drawing it.
  {
    auto filter = PXImageLanczosResamplingFilter::create();
    filter->forceProcessingAtSize(ui::Size{640, 360});
    ui::Size intermediate;
    performSyncOnProcessingQueue([&] {
      filter->setInputSize(ui::Size{1920, 1080}, 0);
      // Read inside the same block, after the size has been set, because the intermediate size
      // follows from both the input and the forced output size.
      intermediate = filter->intermediateSize();
    });
    // The first pass shrinks only the height, so the intermediate has the input's width and the
    // output's height.
    EXPECT_EQ(intermediate, (ui::Size{1920, 360}));
    EXPECT_EQ(filter->originalImageSize(), (ui::Size{1920, 1080}));
    EXPECT_FLOAT_EQ(filter->verticalPassTexelWidthOffset(), 0.0f);
    // The taps stay one input texel apart even at a reduction of 3 to 1: the offset is 1 / 1080,
    // not 1 / 360.
    EXPECT_FLOAT_EQ(filter->verticalPassTexelHeightOffset(), 1.0f / 1080.0f);
    EXPECT_FLOAT_EQ(filter->horizontalPassTexelWidthOffset(), 1.0f / 1920.0f);
    EXPECT_FLOAT_EQ(filter->horizontalPassTexelHeightOffset(), 0.0f);
  }

  const ReferenceImage input = test::noiseImage(48, 32, 5);
  struct Case {
    int width, height;
  };
  // A reduction by half, an uneven one (3 across, about 2.67 down) and no change of size. The last
  // still filters the image, since the centre tap has a weight of only 0.38.
  for (const Case c : {Case{24, 16}, Case{16, 12}, Case{48, 32}}) {
    const std::string label = "Lanczos to " + std::to_string(c.width) + " x " + std::to_string(c.height);
    auto filter = PXImageLanczosResamplingFilter::create();
    filter->forceProcessingAtSize(ui::Size{static_cast<double>(c.width), static_cast<double>(c.height)});
    const ReferenceImage output = test::renderThrough(filter, input);
    // First pass: the input's width, the output's height, taps one input
    // texel apart vertically; second pass: taps one input texel apart
    // horizontally, read from that intermediate.
    const ReferenceImage intermediate = storedImage(input.width, c.height, [&](const TexturePoint& p) {
      return nineTaps(kLanczos,
                      [&](int k) { return test::sampleLinear(input, p.u, p.v + static_cast<double>(k) / input.height); });
    });
    test::expectMatchesFormula(
        label, output, c.width, c.height,
        [&](const TexturePoint& p) {
          // Dividing by the input's width is right for the intermediate too, as both are equally
          // wide.
          return Expected{nineTaps(kLanczos, [&](int k) {
            return test::sampleLinear(intermediate, p.u + static_cast<double>(k) / input.width, p.v);
          })};
        },
        2);
  }
}

TEST(FixedKernelFilterTest, LanczosOfATurnedInputStepsOneInputTexelPerTap) {
  // 48 x 32 turned on its side arrives as 32 x 48 and is brought to 16 x 24.
  // The first pass walks the texture's x axis (the output's vertical) one
  // texel of its width at a time; the second walks the upright
  // intermediate, as wide as the turned input, one texel of it at a time.
  const ReferenceImage input = test::noiseImage(48, 32, 13);
  auto filter = PXImageLanczosResamplingFilter::create();
  filter->forceProcessingAtSize(ui::Size{16, 24});
  // Set before rendering, so the size that arrives with the input is already taken as turned.
  performSyncOnProcessingQueue([&] { filter->setInputRotation(GPUTextureRotationRight, 0); });
  const ReferenceImage output = test::renderThrough(filter, input);

  // Eight floats, a pair of texture coordinates for each corner of the output.
  const float* corners = PXImageFilter::textureCoordinatesForRotation(GPUTextureRotationRight);
  auto turnedCoordinate = [&](double s, double t, int axis) {
    // Blends the four corners the way the GPU interpolates across the quad, in the order (0, 0),
    // (1, 0), (0, 1), (1, 1). `axis` picks the first or second coordinate of each pair.
    return corners[axis] * (1 - s) * (1 - t) + corners[2 + axis] * s * (1 - t) + corners[4 + axis] * (1 - s) * t +
           corners[6 + axis] * s * t;
  };
  const ReferenceImage intermediate = storedImage(32, 24, [&](const TexturePoint& p) {
    const double u = turnedCoordinate(p.u, p.v, 0), v = turnedCoordinate(p.u, p.v, 1);
    // The tap offset is added to u after the turn, in steps of 1 / 48, the texel width of the
    // unturned input. Adding it to p.v before the turn would need the corner table to settle its
    // sign.
    return nineTaps(kLanczos, [&](int k) { return test::sampleLinear(input, u + static_cast<double>(k) / 48, v); });
  });
  test::expectMatchesFormula(
      "Lanczos of a turned input", output, 16, 24,
      [&](const TexturePoint& p) {
        return Expected{nineTaps(kLanczos, [&](int k) {
          // No turn here: the first pass has already set the picture upright, so the second uses
          // plain coordinates and steps of 1 / 32.
          return test::sampleLinear(intermediate, p.u + static_cast<double>(k) / 32, p.v);
        })};
      },
      2);
}

TEST(FixedKernelFilterTest, FiltersAreFoundByName) {
  test::expectRegisteredFilter<PXImageGaussianBlurPositionFilter>(
      "PXImageGaussianBlurPositionFilter", {"setBlurSize:", "setBlurRadius:", "setBlurCenter:", "setAspectRatio:"});
  test::expectRegisteredFilter<PXImageMotionBlurFilter>("PXImageMotionBlurFilter", {"setBlurSize:", "setBlurAngle:"});
  test::expectRegisteredFilter<PXImageZoomBlurFilter>("PXImageZoomBlurFilter", {"setBlurSize:", "setBlurCenter:"});
  test::expectRegisteredFilter<PXImageMedianFilter>("PXImageMedianFilter");
  test::expectRegisteredFilter<PXImageSharpenFilter>("PXImageSharpenFilter", {"setSharpness:"});
  test::expectRegisteredFilter<PXImageLanczosResamplingFilter>("PXImageLanczosResamplingFilter");
  // The separable blurs of the same folder.
  for (const char* name : {"PXImageGaussianBlurFilter", "PXImageBoxBlurFilter",
                           "PXImageSingleComponentGaussianBlurFilter", "PXImageBilateralFilter"}) {
    // All four names are checked against the Gaussian class and the same list of setters. The
    // bilateral filter comes up again below with its own class and the setter it adds.
    test::expectRegisteredFilter<PXImageGaussianBlurFilter>(
        name, {"setBlurRadiusInPixels:", "setTexelSpacingMultiplier:", "setBlurRadiusAsFractionOfImageWidth:",
               "setBlurRadiusAsFractionOfImageHeight:", "setBlurPasses:"});
  }
  test::expectRegisteredFilter<PXImageBilateralFilter>("PXImageBilateralFilter", {"setDistanceNormalizationFactor:"});

  // A configured value reaches the filter: the box blur rounds its radius
  // to an even number.
  const PXImageFilterRegistry::FilterClass* box = PXImageFilterRegistry::filterClassNamed("PXImageBoxBlurFilter");
  // Ends the test if the name is not registered, since the next line uses the pointer.
  ASSERT_NE(box, nullptr);
  std::shared_ptr<PXImageOutput> filter = box->factory();
  // The setter is found by name and called with a boxed number, with no knowledge of the concrete
  // class. A failed call ends the test, as the value read next would mean nothing.
  ASSERT_TRUE(box->setterNamed("setBlurRadiusInPixels:")->invoke(*filter, PXImageFilterArgument{5.0}));
  // The factory returns the general output type, so a cast is needed to read the radius. 5.0
  // coming back as 6.0 shows that the box blur's own rounding was applied, not just the number
  // stored.
  EXPECT_DOUBLE_EQ(std::dynamic_pointer_cast<PXImageBoxBlurFilter>(filter)->blurRadiusInPixels(), 6.0);
}

}  // namespace
}  // namespace tessera
