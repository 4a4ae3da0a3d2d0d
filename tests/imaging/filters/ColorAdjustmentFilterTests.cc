// The point adjustments against their formulas computed on the CPU, pixel for
// pixel within one level of 255, at their defaults and at other settings.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "imaging/filters/color/PXImageBrightnessFilter.h"
#include "imaging/filters/color/PXImageChromaKeyFilter.h"
#include "imaging/filters/color/PXImageColorInvertFilter.h"
#include "imaging/filters/color/PXImageContrastFilter.h"
#include "imaging/filters/color/PXImageExposureFilter.h"
#include "imaging/filters/color/PXImageFalseColorFilter.h"
#include "imaging/filters/color/PXImageGammaFilter.h"
#include "imaging/filters/color/PXImageHazeFilter.h"
#include "imaging/filters/color/PXImageHighlightShadowFilter.h"
#include "imaging/filters/color/PXImageHueFilter.h"
#include "imaging/filters/color/PXImageLevelsFilter.h"
#include "imaging/filters/color/PXImageLuminanceRangeFilter.h"
#include "imaging/filters/color/PXImageLuminanceThresholdFilter.h"
#include "imaging/filters/color/PXImageMonochromeFilter.h"
#include "imaging/filters/color/PXImageOpacityFilter.h"
#include "imaging/filters/color/PXImagePosterizeFilter.h"
#include "imaging/filters/color/PXImageRGBFilter.h"
#include "imaging/filters/color/PXImageSaturationFilter.h"
#include "imaging/filters/color/PXImageVignetteFilter.h"
#include "imaging/filters/color/PXImageWhiteBalanceFilter.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// Drives the colour filters from a table in which each entry pairs a factory for a configured
// filter with the formula its output must follow. The main test renders one fixture through a
// fresh filter per entry and hands the formula the input texel at the same position. The other
// tests pin exact bytes for chosen fixture columns, getter values after setter calls, and lookup
// by name. The exact-byte checks address colours by column index, so they depend on the order of
// the fixture's first row. Settings appear once in a setter call and again in the formula, and the
// two must change together.
constexpr int kWidth = 16;
constexpr int kHeight = 8;

// Noise, with a row of colours the formulas treat specially: black, white,
// the primaries and secondaries, greys, and alphas from opaque to clear.
ReferenceImage pointFixture() {
  ReferenceImage image = test::noiseImage(kWidth, kHeight, 21);
  // There must be one entry per column, since the loop below reads row[x] for every x under
  // kWidth. The order matters too: later checks expect black at 0, white at 1, red at 2, green at
  // 3, mid grey at 8 and white with alpha 245 at 12.
  const uint8_t row[][4] = {{0, 0, 0, 255},     {255, 255, 255, 255}, {255, 0, 0, 255},   {0, 255, 0, 255},
                            {0, 0, 255, 255},   {255, 255, 0, 255},   {0, 255, 255, 255}, {255, 0, 255, 255},
                            {128, 128, 128, 255}, {51, 51, 51, 245},  {200, 40, 90, 128}, {10, 200, 30, 0},
                            {255, 255, 255, 245}, {0, 0, 0, 0},       {90, 60, 30, 200},  {128, 64, 200, 64}};
  for (int x = 0; x < kWidth; ++x) image.fill(x, 0, x + 1, 1, row[x][0], row[x][1], row[x][2], row[x][3]);
  // Alpha varies across the noise too.
  for (int y = 1; y < kHeight; ++y) {
    // Alpha runs from 255 down to 255 - 17 * 15 = 0, so the subtraction never wraps. Starting at y
    // = 1 keeps the alphas chosen for the first row.
    for (int x = 0; x < kWidth; ++x) image.at(x, y)[3] = static_cast<uint8_t>(255 - 17 * ((x + y) % 16));
  }
  return image;
}

// The weights add up to 1, so a grey's luminance is its own level, apart from rounding.
float luminance(const Rgba& c) { return 0.2125f * c.r + 0.7154f * c.g + 0.0721f * c.b; }
// t is not clamped: values above 1 or below 0 extrapolate, which the saturation 1.6 and white
// balance 4000 cases rely on.
float mixf(float a, float b, float t) { return a + (b - a) * t; }
// The edges must differ, because their difference is the divisor. Outside them the clamp gives
// exactly 0 or 1, and halfway between them the result is 0.5.
float smoothstepf(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
// Applies f to the three colour channels and passes alpha through. Results are not clamped, so
// they can leave the range 0 to 1.
Rgba mapRgb(const Rgba& c, const std::function<float(float)>& f) { return Rgba{f(c.r), f(c.g), f(c.b), c.a}; }
// For formulas without a jump, where a tiny rounding difference cannot move the result to another
// level.
Expected certain(const Rgba& c) { return Expected{c, false}; }
// Near a step of `value` at `edge`, rounding decides; exactly on it is exact.
bool nearStep(float value, float edge) { return value != edge && std::fabs(value - edge) < 1e-4f; }

// One grey level is laid over each channel of the tint. Level 0 gives black, level 1 gives white,
// and at 0.5 both branches yield the tint itself, so the curve has no jump there.
Rgba overlay(float level, float r, float g, float b, float alpha) {
  auto channel = [&](float tint) {
    return level < 0.5f ? 2.0f * level * tint : 1.0f - 2.0f * (1.0f - level) * (1.0f - tint);
  };
  return Rgba{channel(r), channel(g), channel(b), alpha};
}

Rgba hueRotated(const Rgba& c, double degrees) {
  // fmod drops whole turns and keeps the sign: 450 becomes 90, and -120 stays -120. The rest is
  // converted to radians.
  const float adjust = static_cast<float>(std::fmod(static_cast<float>(degrees), 360.0f) * std::numbers::pi / 180.0);
  const float y = 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
  // For a grey the i weights cancel and the q weights leave about 0.0002 of the level, so turning
  // the hue moves a grey by far less than one stored level.
  float i = 0.595716f * c.r - 0.274453f * c.g - 0.321263f * c.b;
  float q = 0.211456f * c.r - 0.522591f * c.g + 0.31135f * c.b;
  const float chroma = std::sqrt(i * i + q * q);
  // With both components zero, as for black, there is no angle to turn, and i and q stay zero.
  if (chroma > 0.0f) {
    // A positive setting lowers the angle. The radius chroma is reused below, so the turn changes
    // neither y nor the strength of the colour.
    const float hue = std::atan2(q, i) - adjust;
    q = chroma * std::sin(hue);
    i = chroma * std::cos(hue);
  }
  return Rgba{y + 0.9563f * i + 0.6210f * q, y - 0.2721f * i - 0.6474f * q, y - 1.1070f * i + 1.7046f * q, c.a};
}

// Each channel is stretched from min..max to 0..1, bent by 1 / gamma, then mapped onto
// minOut..maxOut. With 0.2, 1.5, 0.9, 0.1 and 0.8, an input of 0.55 gives t = 0.5, the power gives
// about 0.63, and the output is about 0.54.
Rgba levels(const Rgba& c, const float min[3], const float gamma[3], const float max[3], const float minOut[3],
            const float maxOut[3]) {
  const float in[3] = {c.r, c.g, c.b};
  float out[3];
  for (int k = 0; k < 3; ++k) {
    // Clamping at 0 before the power keeps a negative base out of std::pow, and the cap at 1 keeps
    // inputs above max at maxOut. max must differ from min.
    const float t = std::min(std::max(in[k] - min[k], 0.0f) / (max[k] - min[k]), 1.0f);
    out[k] = mixf(minOut[k], maxOut[k], std::pow(t, 1.0f / gamma[k]));
  }
  return Rgba{out[0], out[1], out[2], c.a};
}

Rgba highlightShadow(const Rgba& c, float shadows, float highlights) {
  // These weights add up to 0.9, so white has l = 0.9 and 1 - l stays positive for the powers
  // below.
  const float l = 0.3f * (c.r + c.g + c.b);
  // Black would otherwise divide by zero when the scale is computed.
  if (l <= 0.0f) return c;
  // The clamp lets this term brighten but never darken. With shadows at 0 it reduces to -0.76 * l
  // * l, which clamps to 0.
  const float shadow =
      std::clamp(std::pow(l, 1.0f / (shadows + 1.0f)) - 0.76f * std::pow(l, 2.0f / (shadows + 1.0f)) - l, 0.0f, 1.0f);
  // The mirror of the shadow term: its clamp lets it darken but never brighten. With highlights at
  // 1 it reduces to 0.8 * (1 - l) * (1 - l), which clamps to 0, so shadows 0 and highlights 1
  // leave the colour unchanged.
  const float highlight = std::clamp(
      1.0f - (std::pow(1.0f - l, 1.0f / (2.0f - highlights)) - 0.8f * std::pow(1.0f - l, 2.0f / (2.0f - highlights))) -
          l,
      -1.0f, 0.0f);
  // One factor for all three channels keeps their proportions.
  const float scale = (l + shadow + highlight) / l;
  return Rgba{c.r * scale, c.g * scale, c.b * scale, c.a};
}

// `temperature` and `tint` as the shader receives them.
Rgba whiteBalanced(const Rgba& c, float temperature, float tint) {
  // These weights are hueRotated's with rows and columns swapped, so y is not a luma here. The way
  // back is swapped as well, and the two nearly cancel: white becomes y 1.107, i -0.21, q 0.103
  // and returns as about (1.000, 1.002, 0.999). Swapping just one side would break that.
  const float y = 0.299f * c.r + 0.596f * c.g + 0.212f * c.b;
  const float i = 0.587f * c.r - 0.274f * c.g - 0.523f * c.b;
  float q = 0.114f * c.r - 0.322f * c.g + 0.311f * c.b;
  // A tint of 0.5 adds about 0.026 to q.
  q = std::clamp(q + tint * 0.5226f * 0.1f, -0.5226f, 0.5226f);
  const Rgba balanced{y + i + q, 0.956f * y - 0.272f * i - 1.105f * q, 0.621f * y - 0.647f * i + 1.702f * q, c.a};
  // Blends each channel towards its overlay with a fixed warm weight. A negative temperature
  // pushes away from the overlay instead: blue at 0.5 has overlay 0, so -0.4 lifts it to 0.7 while
  // 0.12 lowers it to 0.44.
  auto warm = [temperature](float v, float w) {
    return mixf(v, v < 0.5f ? 2.0f * v * w : 1.0f - 2.0f * (1.0f - v) * (1.0f - w), temperature);
  };
  return Rgba{warm(balanced.r, 0.93f), warm(balanced.g, 0.54f), warm(balanced.b, 0.0f), c.a};
}

// Compares colours by their two chroma differences and leaves brightness out. Pure green against a
// green key is at distance 0 and loses all its alpha. Pure red is about 0.93 away, beyond 0.4 +
// 0.1, and keeps it. The source alpha is scaled, not replaced.
float chromaKeyAlpha(const Rgba& c, float kr, float kg, float kb, float sensitivity, float smoothing) {
  const float keyY = 0.2989f * kr + 0.5866f * kg + 0.1145f * kb;
  const float keyCr = 0.7132f * (kr - keyY), keyCb = 0.5647f * (kb - keyY);
  const float y = 0.2989f * c.r + 0.5866f * c.g + 0.1145f * c.b;
  const float cr = 0.7132f * (c.r - y), cb = 0.5647f * (c.b - y);
  const float distance = std::hypot(cr - keyCr, cb - keyCb);
  return c.a * smoothstepf(sensitivity, sensitivity + smoothing, distance);
}

// One row of the table: a label for failure messages, a factory, and the colour expected for an
// input texel. Many formulas ignore the position p; the sloped haze and the vignettes need it.
struct PointCase {
  std::string name;
  std::function<std::shared_ptr<PXImageFilter>()> make;
  std::function<Expected(const Rgba& c, const TexturePoint& p)> formula;
};

// Wraps creation and setup in a function that builds a new filter on every call, so no settings
// leak between uses. The filter type has to be spelled out by the caller, because it cannot be
// deduced from a setup lambda taking auto&.
template <class Filter>
std::function<std::shared_ptr<PXImageFilter>()> made(std::function<void(Filter&)> setUp = nullptr) {
  return [setUp] {
    std::shared_ptr<Filter> filter = Filter::create();
    // An empty std::function throws when called, and the default cases pass none.
    if (setUp) setUp(*filter);
    return std::shared_ptr<PXImageFilter>(filter);
  };
}

// Used where the default settings must amount to no change, within the comparison's tolerance
// rather than bit for bit.
const auto kUnchanged = [](const Rgba& c, const TexturePoint&) { return certain(c); };

// Default cases pin the values a filter starts with, as their formulas contain those numbers
// without any setter call. The other cases show that a setter reaches the shader.
std::vector<PointCase> pointCases() {
  std::vector<PointCase> cases = {
      {"brightness default", made<PXImageBrightnessFilter>(), kUnchanged},
      {"brightness 0.25", made<PXImageBrightnessFilter>([](auto& f) { f.setBrightness(0.25); }),
       [](const Rgba& c, const TexturePoint&) { return certain(mapRgb(c, [](float v) { return v + 0.25f; })); }},
      {"brightness -0.3", made<PXImageBrightnessFilter>([](auto& f) { f.setBrightness(-0.3); }),
       [](const Rgba& c, const TexturePoint&) { return certain(mapRgb(c, [](float v) { return v - 0.3f; })); }},
      {"contrast default", made<PXImageContrastFilter>(), kUnchanged},
      {"contrast 1.8", made<PXImageContrastFilter>([](auto& f) { f.setContrast(1.8); }),
       [](const Rgba& c, const TexturePoint&) {
         // Contrast pivots on 0.5: 0.75 becomes 0.95, while black becomes -0.4 and white 1.4, both
         // outside what a pixel can store.
         return certain(mapRgb(c, [](float v) { return (v - 0.5f) * 1.8f + 0.5f; }));
       }},
      {"exposure default", made<PXImageExposureFilter>(), kUnchanged},
      {"exposure 0.7", made<PXImageExposureFilter>([](auto& f) { f.setExposure(0.7); }),
       [](const Rgba& c, const TexturePoint&) {
         // One unit of exposure doubles the colour, so 0.7 multiplies it by about 1.62.
         return certain(mapRgb(c, [](float v) { return v * std::pow(2.0f, 0.7f); }));
       }},
      {"gamma default", made<PXImageGammaFilter>(), kUnchanged},
      {"gamma 2.2", made<PXImageGammaFilter>([](auto& f) { f.setGamma(2.2); }),
       [](const Rgba& c, const TexturePoint&) { return certain(mapRgb(c, [](float v) { return std::pow(v, 2.2f); })); }},
      {"saturation default", made<PXImageSaturationFilter>(), kUnchanged},
      {"saturation 0", made<PXImageSaturationFilter>([](auto& f) { f.setSaturation(0.0); }),
       [](const Rgba& c, const TexturePoint&) {
         const float l = luminance(c);
         return certain(Rgba{l, l, l, c.a});
       }},
      {"saturation 1.6", made<PXImageSaturationFilter>([](auto& f) { f.setSaturation(1.6); }),
       [](const Rgba& c, const TexturePoint&) {
         const float l = luminance(c);
         // Moves away from the grey of equal luminance. Pure red has l = 0.2125, so its red goes
         // to about 1.47 and its green and blue to about -0.13.
         return certain(mapRgb(c, [l](float v) { return mixf(l, v, 1.6f); }));
       }},
      {"invert", made<PXImageColorInvertFilter>(),
       [](const Rgba& c, const TexturePoint&) { return certain(mapRgb(c, [](float v) { return 1.0f - v; })); }},
      {"opacity default", made<PXImageOpacityFilter>(), kUnchanged},
      {"opacity 0.4", made<PXImageOpacityFilter>([](auto& f) { f.setOpacity(0.4); }),
       [](const Rgba& c, const TexturePoint&) { return certain(Rgba{c.r, c.g, c.b, c.a * 0.4f}); }},
      {"rgb default", made<PXImageRGBFilter>(), kUnchanged},
      {"rgb 0.5 1.2 0.8", made<PXImageRGBFilter>([](auto& f) {
         f.setRed(0.5);
         f.setGreen(1.2);
         f.setBlue(0.8);
       }),
       [](const Rgba& c, const TexturePoint&) { return certain(Rgba{c.r * 0.5f, c.g * 1.2f, c.b * 0.8f, c.a}); }},
      {"luminance range default", made<PXImageLuminanceRangeFilter>(),
       [](const Rgba& c, const TexturePoint&) {
         // All channels move by the same amount, pulling luminance towards 0.5: black rises by 0.3
         // and white falls by 0.3.
         const float shift = (0.5f - luminance(c)) * 0.6f;
         return certain(mapRgb(c, [shift](float v) { return v + shift; }));
       }},
      {"luminance threshold default", made<PXImageLuminanceThresholdFilter>(),
       [](const Rgba& c, const TexturePoint&) {
         // The comparison includes the threshold itself, and values a hair away from it are
         // flagged because the shader's rounding may land on the other side.
         const float l = luminance(c), t = l >= 0.5f ? 1.0f : 0.0f;
         return Expected{Rgba{t, t, t, c.a}, nearStep(l, 0.5f)};
       }},
      // Pure red's luminance is exactly 0.2125: reaching the threshold counts.
      {"luminance threshold 0.2125", made<PXImageLuminanceThresholdFilter>([](auto& f) { f.setThreshold(0.2125); }),
       [](const Rgba& c, const TexturePoint&) {
         const float l = luminance(c), t = l >= 0.2125f ? 1.0f : 0.0f;
         return Expected{Rgba{t, t, t, c.a}, nearStep(l, 0.2125f)};
       }},
      {"posterize default", made<PXImagePosterizeFilter>(),
       [](const Rgba& c, const TexturePoint&) {
         bool uncertain = false;
         // Shared by the four channels, so one channel close to a step marks the whole pixel as
         // uncertain.
         auto level = [&](float v) {
           // Adding 0.5 before floor rounds to the nearest tenth: 128 / 255 is about 0.502, scales
           // to 5.52 and comes out as 0.5.
           const float scaled = v * 10.0f + 0.5f;
           uncertain = uncertain || std::fabs(scaled - std::round(scaled)) < 1e-4f;
           return std::floor(scaled) / 10.0f;
         };
         // Alpha too: 0.96 becomes 1.0.
         const Rgba out{level(c.r), level(c.g), level(c.b), level(c.a)};
         return Expected{out, uncertain};
       }},
      {"posterize 3", made<PXImagePosterizeFilter>([](auto& f) { f.setColorLevels(3); }),
       [](const Rgba& c, const TexturePoint&) {
         bool uncertain = false;
         auto level = [&](float v) {
           // Three levels mean steps of a third, giving four possible outputs: 0, 1/3, 2/3 and 1.
           // The jumps lie at 1/6, 1/2 and 5/6.
           const float scaled = v * 3.0f + 0.5f;
           uncertain = uncertain || std::fabs(scaled - std::round(scaled)) < 1e-4f;
           return std::floor(scaled) / 3.0f;
         };
         // Braced initialisers are evaluated left to right, so the level calls have updated
         // uncertain before it is read. Putting the flag first, or passing both as function
         // arguments, would lose that order.
         return Expected{Rgba{level(c.r), level(c.g), level(c.b), level(c.a)}, uncertain};
       }},
      {"false colour default", made<PXImageFalseColorFilter>(),
       [](const Rgba& c, const TexturePoint&) {
         const float l = luminance(c);
         return certain(Rgba{mixf(0.0f, 1.0f, l), 0.0f, mixf(0.5f, 0.0f, l), c.a});
       }},
      {"false colour set", made<PXImageFalseColorFilter>([](auto& f) {
         // The alpha of 0.5 must not show in the output: the formula keeps the pixel's own alpha.
         // The two colours are set through different setter forms, so both are exercised.
         f.setFirstColor(GPUVector4{0.2f, 0.8f, 0.1f, 0.5f});
         f.setSecondColorRed(0.9f, 0.9f, 0.2f);
       }),
       [](const Rgba& c, const TexturePoint&) {
         const float l = luminance(c);
         return certain(Rgba{mixf(0.2f, 0.9f, l), mixf(0.8f, 0.9f, l), mixf(0.1f, 0.2f, l), c.a});
       }},
      {"monochrome default", made<PXImageMonochromeFilter>(),
       [](const Rgba& c, const TexturePoint&) { return certain(overlay(luminance(c), 0.6f, 0.45f, 0.3f, c.a)); }},
      {"monochrome half blue", made<PXImageMonochromeFilter>([](auto& f) {
         f.setIntensity(0.5);
         f.setColor(GPUVector4{0.2f, 0.4f, 0.9f, 1.0f});
       }),
       [](const Rgba& c, const TexturePoint&) {
         // The overlay is computed at full strength first, then mixed half and half with the
         // source colour.
         const Rgba o = overlay(luminance(c), 0.2f, 0.4f, 0.9f, c.a);
         return certain(Rgba{mixf(c.r, o.r, 0.5f), mixf(c.g, o.g, 0.5f), mixf(c.b, o.b, 0.5f), c.a});
       }},
      {"hue default", made<PXImageHueFilter>(),
       [](const Rgba& c, const TexturePoint&) { return certain(hueRotated(c, 90.0)); }},
      {"hue 450", made<PXImageHueFilter>([](auto& f) { f.setHue(450.0); }),
       [](const Rgba& c, const TexturePoint&) { return certain(hueRotated(c, 90.0)); }},
      {"hue -120", made<PXImageHueFilter>([](auto& f) { f.setHue(-120.0); }),
       [](const Rgba& c, const TexturePoint&) { return certain(hueRotated(c, -120.0)); }},
      {"levels default", made<PXImageLevelsFilter>(), kUnchanged},
      {"levels all", made<PXImageLevelsFilter>([](auto& f) { f.setMin(0.2, 1.5, 0.9, 0.1, 0.8); }),
       [](const Rgba& c, const TexturePoint&) {
         const float min[3] = {0.2f, 0.2f, 0.2f}, gamma[3] = {1.5f, 1.5f, 1.5f}, max[3] = {0.9f, 0.9f, 0.9f};
         const float minOut[3] = {0.1f, 0.1f, 0.1f}, maxOut[3] = {0.8f, 0.8f, 0.8f};
         return certain(levels(c, min, gamma, max, minOut, maxOut));
       }},
      {"levels per channel", made<PXImageLevelsFilter>([](auto& f) {
         f.setRedMin(0.1, 0.5, 0.7);
         f.setBlueMin(0.0, 2.0, 1.0, 0.2, 1.0);
       }),
       [](const Rgba& c, const TexturePoint&) {
         // Entries are in the order red, green, blue. Green has no setter call, so it keeps 0, 1,
         // 1 and the output range 0 to 1; red's three-argument call leaves its output range at 0
         // to 1 too. Blue at 0.25 becomes 0.5 after gamma 2, then 0.2 + 0.8 * 0.5 = 0.6.
         const float min[3] = {0.1f, 0.0f, 0.0f}, gamma[3] = {0.5f, 1.0f, 2.0f}, max[3] = {0.7f, 1.0f, 1.0f};
         const float minOut[3] = {0.0f, 0.0f, 0.2f}, maxOut[3] = {1.0f, 1.0f, 1.0f};
         return certain(levels(c, min, gamma, max, minOut, maxOut));
       }},
      // Black becomes -0.25, stored as 0; white stays 1; alpha is hazed too.
      {"haze default", made<PXImageHazeFilter>(),
       [](const Rgba& c, const TexturePoint&) {
         auto f = [](float v) { return (v - 0.2f) / 0.8f; };
         return certain(Rgba{f(c.r), f(c.g), f(c.b), f(c.a)});
       }},
      {"haze sloped", made<PXImageHazeFilter>([](auto& f) {
         f.setDistance(0.1);
         f.setSlope(0.3);
       }),
       [](const Rgba& c, const TexturePoint& p) {
         // The haze grows with the vertical coordinate: halfway down, d is 0.25 and a value of 0.5
         // becomes about 0.33.
         const float d = static_cast<float>(p.v) * 0.3f + 0.1f;
         auto f = [d](float v) { return (v - d) / (1.0f - d); };
         return certain(Rgba{f(c.r), f(c.g), f(c.b), f(c.a)});
       }},
      {"highlight shadow default", made<PXImageHighlightShadowFilter>(), kUnchanged},
      {"highlight shadow 0.6 0.4", made<PXImageHighlightShadowFilter>([](auto& f) {
         f.setShadows(0.6);
         f.setHighlights(0.4);
       }),
       [](const Rgba& c, const TexturePoint&) { return certain(highlightShadow(c, 0.6f, 0.4f)); }},
      {"vignette default", made<PXImageVignetteFilter>(),
       [](const Rgba& c, const TexturePoint& p) {
         // The distance is measured in texture coordinates, so on this 16 by 8 image the round
         // vignette is an ellipse in pixels. The corners lie at about 0.71, short of 0.75, and so
         // are not quite fully black.
         const float t = smoothstepf(0.3f, 0.75f, static_cast<float>(std::hypot(p.u - 0.5, p.v - 0.5)));
         return certain(mapRgb(c, [t](float v) { return mixf(v, 0.0f, t); }));
       }},
      {"vignette set", made<PXImageVignetteFilter>([](auto& f) {
         f.setVignetteCenter(ui::Point{0.3, 0.6});
         f.setVignetteColor(GPUVector3{1.0f, 0.5f, 0.0f});
         f.setVignetteStart(0.1);
         f.setVignetteEnd(0.5);
       }),
       [](const Rgba& c, const TexturePoint& p) {
         // Here the fade goes towards the set colour instead of black, with alpha untouched.
         const float t = smoothstepf(0.1f, 0.5f, static_cast<float>(std::hypot(p.u - 0.3, p.v - 0.6)));
         return certain(Rgba{mixf(c.r, 1.0f, t), mixf(c.g, 0.5f, t), mixf(c.b, 0.0f, t), c.a});
       }},
      // 5000 K and no tint leave the colour within 0.002.
      {"white balance default", made<PXImageWhiteBalanceFilter>(), kUnchanged},
      // 4000 K sends -0.4.
      {"white balance 4000", made<PXImageWhiteBalanceFilter>([](auto& f) { f.setTemperature(4000.0); }),
       [](const Rgba& c, const TexturePoint&) { return certain(whiteBalanced(c, -0.4f, 0.0f)); }},
      // 7000 K sends 0.12; tint 50 sends 0.5.
      {"white balance 7000 tint 50", made<PXImageWhiteBalanceFilter>([](auto& f) {
         f.setTemperature(7000.0);
         f.setTint(50.0);
       }),
       [](const Rgba& c, const TexturePoint&) { return certain(whiteBalanced(c, 0.12f, 0.5f)); }},
      {"chroma key default", made<PXImageChromaKeyFilter>(),
       [](const Rgba& c, const TexturePoint&) {
         // Keying changes alpha alone; the colour channels come through without being multiplied
         // by the new alpha.
         return certain(Rgba{c.r, c.g, c.b, chromaKeyAlpha(c, 0.0f, 1.0f, 0.0f, 0.4f, 0.1f)});
       }},
      {"chroma key red", made<PXImageChromaKeyFilter>([](auto& f) {
         // Moves the key from green to red, with full alpha reached at distance 0.2 + 0.2 = 0.4.
         f.setColorToReplaceRed(1.0f, 0.0f, 0.0f);
         f.setThresholdSensitivity(0.2);
         f.setSmoothing(0.2);
       }),
       [](const Rgba& c, const TexturePoint&) {
         return certain(Rgba{c.r, c.g, c.b, chromaKeyAlpha(c, 1.0f, 0.0f, 0.0f, 0.2f, 0.2f)});
       }},
  };
  return cases;
}

TEST(ColorAdjustmentFilterTest, EveryFilterMatchesItsFormula) {
  const ReferenceImage input = pointFixture();
  for (const PointCase& pointCase : pointCases()) {
    const ReferenceImage output = test::renderThrough(pointCase.make(), input);
    const int compared = test::expectMatchesFormula(
        pointCase.name, output, kWidth, kHeight,
        [&](const TexturePoint& p) { return pointCase.formula(test::texel(input, p.x, p.y), p); });
    // More than 64 of the 128 pixels must really have been compared, or a case could pass on
    // little evidence.
    EXPECT_GT(compared, kWidth * kHeight / 2) << pointCase.name;
  }
}

// The fixture's first row, read back through a filter: spot checks of the
// values the formulas promise, independent of the formula code above.
TEST(ColorAdjustmentFilterTest, KnownColoursComeOutAsPromised) {
  const ReferenceImage input = pointFixture();
  // Reads the first row, where x is the index into the fixture's colour list. Widening the bytes
  // to int makes failures print as numbers.
  auto pixel = [](const ReferenceImage& image, int x) {
    const uint8_t* p = image.at(x, 0);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // False colour: black to (0, 0, 0.5), white to (1, 0, 0).
  const ReferenceImage falseColour = test::renderThrough(PXImageFalseColorFilter::create(), input);
  // The blue of 0.5 is 127.5 on the byte scale and is expected as 128; these checks allow no
  // tolerance.
  EXPECT_EQ(pixel(falseColour, 0), (std::vector<int>{0, 0, 128, 255}));
  EXPECT_EQ(pixel(falseColour, 1), (std::vector<int>{255, 0, 0, 255}));
  // Chroma key: pure green vanishes, pure red stays.
  const ReferenceImage keyed = test::renderThrough(PXImageChromaKeyFilter::create(), input);
  EXPECT_EQ(keyed.at(3, 0)[3], 0);
  EXPECT_EQ(keyed.at(2, 0)[3], 255);
  // Haze: black is stored as 0, white stays white.
  const ReferenceImage hazed = test::renderThrough(PXImageHazeFilter::create(), input);
  // Alpha survives because (1 - 0.2) / 0.8 is 1.
  EXPECT_EQ(pixel(hazed, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(hazed, 1), (std::vector<int>{255, 255, 255, 255}));
  // Posterize: alpha 0.96 becomes 1.0.
  const ReferenceImage posterized = test::renderThrough(PXImagePosterizeFilter::create(), input);
  // Column 12 has alpha 245, about 0.961. Scaled it is 10.1, which floors to 10 and gives full
  // alpha.
  EXPECT_EQ(posterized.at(12, 0)[3], 255);
  // A black pixel has no level for highlights and shadows to scale: it stays
  // black, opaque, whatever the settings.
  auto highlightShadow = PXImageHighlightShadowFilter::create();
  // Both values are well away from shadows 0 and highlights 1, where the formula would leave
  // colours alone anyway.
  highlightShadow->setShadows(1.0);
  highlightShadow->setHighlights(0.0);
  EXPECT_EQ(pixel(test::renderThrough(highlightShadow, input), 0), (std::vector<int>{0, 0, 0, 255}));
  // Hue: a grey has no hue and stays grey.
  EXPECT_EQ(pixel(test::renderThrough(PXImageHueFilter::create(), input), 8), (std::vector<int>{128, 128, 128, 255}));
}

TEST(ColorAdjustmentFilterTest, SettersKeepWhatTheirGettersReturn) {
  auto hue = PXImageHueFilter::create();
  // The setter takes degrees but the getter returns radians, so the default of 90 reads as pi / 2.
  EXPECT_NEAR(hue->hue(), std::numbers::pi / 2, 1e-6);
  hue->setHue(450.0);
  // The stored value is already wrapped: 450 degrees reads back as 90, not as 7.85 radians.
  EXPECT_NEAR(hue->hue(), 1.5708, 1e-4);

  // The three-float forms send a colour without storing it.
  auto falseColour = PXImageFalseColorFilter::create();
  falseColour->setFirstColor(GPUVector4{0.1f, 0.2f, 0.3f, 0.4f});
  falseColour->setFirstColorRed(0.9f, 0.8f, 0.7f);
  // Still the stored 0.1, not the 0.9 sent afterwards, so after a three-float call the getter does
  // not describe the colour in use.
  EXPECT_FLOAT_EQ(falseColour->firstColor().one, 0.1f);
  EXPECT_FLOAT_EQ(falseColour->firstColor().four, 0.4f);
  EXPECT_FLOAT_EQ(falseColour->secondColor().one, 1.0f);

  auto monochrome = PXImageMonochromeFilter::create();
  monochrome->setColorRed(0.0f, 0.0f, 1.0f);
  // 0.6 is the default red, unaffected by the blue just sent.
  EXPECT_FLOAT_EQ(monochrome->color().one, 0.6f);
  EXPECT_FLOAT_EQ(monochrome->color().four, 1.0f);
}

// Every point adjustment can be named in a configured chain, with its setters.
TEST(ColorAdjustmentFilterTest, EveryFilterIsFoundByName) {
  // Names and selectors are plain strings, so renaming a class or setter must be matched here by
  // hand. A selector carries one colon per argument.
  test::expectRegisteredFilter<PXImageBrightnessFilter>("PXImageBrightnessFilter", {"setBrightness:"});
  test::expectRegisteredFilter<PXImageContrastFilter>("PXImageContrastFilter", {"setContrast:"});
  test::expectRegisteredFilter<PXImageExposureFilter>("PXImageExposureFilter", {"setExposure:"});
  test::expectRegisteredFilter<PXImageGammaFilter>("PXImageGammaFilter", {"setGamma:"});
  test::expectRegisteredFilter<PXImageSaturationFilter>("PXImageSaturationFilter", {"setSaturation:"});
  test::expectRegisteredFilter<PXImageColorInvertFilter>("PXImageColorInvertFilter");
  test::expectRegisteredFilter<PXImageOpacityFilter>("PXImageOpacityFilter", {"setOpacity:"});
  test::expectRegisteredFilter<PXImageRGBFilter>("PXImageRGBFilter", {"setRed:", "setGreen:", "setBlue:"});
  test::expectRegisteredFilter<PXImageLuminanceRangeFilter>("PXImageLuminanceRangeFilter",
                                                            {"setRangeReductionFactor:"});
  test::expectRegisteredFilter<PXImageLuminanceThresholdFilter>("PXImageLuminanceThresholdFilter", {"setThreshold:"});
  test::expectRegisteredFilter<PXImagePosterizeFilter>("PXImagePosterizeFilter", {"setColorLevels:"});
  test::expectRegisteredFilter<PXImageFalseColorFilter>("PXImageFalseColorFilter",
                                                        {"setFirstColor:", "setSecondColorRed:green:blue:"});
  test::expectRegisteredFilter<PXImageMonochromeFilter>("PXImageMonochromeFilter", {"setIntensity:", "setColor:"});
  test::expectRegisteredFilter<PXImageHueFilter>("PXImageHueFilter", {"setHue:"});
  test::expectRegisteredFilter<PXImageLevelsFilter>("PXImageLevelsFilter", {"setMin:gamma:max:", "setRedMin:gamma:max:"});
  test::expectRegisteredFilter<PXImageHazeFilter>("PXImageHazeFilter", {"setDistance:", "setSlope:"});
  test::expectRegisteredFilter<PXImageHighlightShadowFilter>("PXImageHighlightShadowFilter",
                                                             {"setShadows:", "setHighlights:"});
  test::expectRegisteredFilter<PXImageVignetteFilter>("PXImageVignetteFilter",
                                                      {"setVignetteCenter:", "setVignetteColor:", "setVignetteEnd:"});
  test::expectRegisteredFilter<PXImageWhiteBalanceFilter>("PXImageWhiteBalanceFilter", {"setTemperature:", "setTint:"});
  test::expectRegisteredFilter<PXImageChromaKeyFilter>("PXImageChromaKeyFilter",
                                                       {"setThresholdSensitivity:", "setColorToReplaceRed:green:blue:"});
}

}  // namespace
}  // namespace tessera
