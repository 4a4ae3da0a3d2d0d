// The blend filters against their formulas computed on the CPU: every blend
// draws a row of base/overlay colour pairs, and each output pixel must match
// the formula applied to its pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/filters/blend/PXImageAddBlendFilter.h"
#include "imaging/filters/blend/PXImageAlphaBlendFilter.h"
#include "imaging/filters/blend/PXImageChromaKeyBlendFilter.h"
#include "imaging/filters/blend/PXImageColorBlendFilter.h"
#include "imaging/filters/blend/PXImageColorBurnBlendFilter.h"
#include "imaging/filters/blend/PXImageColorDodgeBlendFilter.h"
#include "imaging/filters/blend/PXImageDarkenBlendFilter.h"
#include "imaging/filters/blend/PXImageDifferenceBlendFilter.h"
#include "imaging/filters/blend/PXImageDissolveBlendFilter.h"
#include "imaging/filters/blend/PXImageDivideBlendFilter.h"
#include "imaging/filters/blend/PXImageExclusionBlendFilter.h"
#include "imaging/filters/blend/PXImageHardLightBlendFilter.h"
#include "imaging/filters/blend/PXImageHueBlendFilter.h"
#include "imaging/filters/blend/PXImageLightenBlendFilter.h"
#include "imaging/filters/blend/PXImageLinearBurnBlendFilter.h"
#include "imaging/filters/blend/PXImageLuminosityBlendFilter.h"
#include "imaging/filters/blend/PXImageMaskFilter.h"
#include "imaging/filters/blend/PXImageMultiplyBlendFilter.h"
#include "imaging/filters/blend/PXImageNormalBlendFilter.h"
#include "imaging/filters/blend/PXImageOverlayBlendFilter.h"
#include "imaging/filters/blend/PXImagePoissonBlendFilter.h"
#include "imaging/filters/blend/PXImageSaturationBlendFilter.h"
#include "imaging/filters/blend/PXImageScreenBlendFilter.h"
#include "imaging/filters/blend/PXImageSoftLightBlendFilter.h"
#include "imaging/filters/blend/PXImageSourceOverBlendFilter.h"
#include "imaging/filters/blend/PXImageSubtractBlendFilter.h"
#include "imaging/pipeline/PXImageFilterConfiguration.h"
#include "platform/foundation/Value.h"
#include "tests/imaging/filters/RegistrationCheck.h"

namespace tessera {
namespace {

using test::ReferenceImage;

using Colour = std::array<float, 4>;  // r, g, b, a in 0-1
using Bytes = std::array<uint8_t, 4>;

// The channels are only scaled by 1/255, not multiplied by alpha, so each formula sees the same
// raw values that the filter's input pixels hold.
Colour colour(const Bytes& bytes) {
  return {bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f, bytes[3] / 255.0f};
}

// Formulas may leave the 0-1 range, so the clamp comes first and the result is then rounded to the
// nearest level. A channel of -0.2 is stored as 0, and 0.5 gives 127.5, which lround takes to 128.
Bytes bytes(const Colour& c) {
  Bytes out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f));
  return out;
}

// Formulas -------------------------------------------------------------------

// The premultiplied tail of a channel: what shows of each colour where the
// other does not cover it.
float tail(float b, float ba, float o, float oa) { return o * (1.0f - ba) + b * (1.0f - oa); }

// A colour from a per-channel formula f(b, ba, o, oa) and an alpha.
Colour perChannel(const Colour& b, const Colour& o, const std::function<float(float, float, float, float)>& f,
                  float alpha) {
  // The function gets both alphas with each colour channel but never produces the output alpha;
  // the caller works that out separately and passes it in.
  return {f(b[0], b[3], o[0], o[3]), f(b[1], b[3], o[1], o[3]), f(b[2], b[3], o[2], o[3]), alpha};
}

// Every channel alike, alpha included.
Colour allFour(const Colour& b, const Colour& o, const std::function<float(float, float)>& f) {
  return {f(b[0], o[0]), f(b[1], o[1]), f(b[2], o[2]), f(b[3], o[3])};
}

// Plain colour without alpha, used by the helpers that treat the three channels together. Values
// may lie outside 0-1 between setLum's shift and the end of clipColor.
struct Rgb {
  float r, g, b;
};

// The weights add up to 1, so adding d to each channel raises the result by exactly d. setLum and
// clipColor both depend on this.
float lum(Rgb c) { return 0.3f * c.r + 0.59f * c.g + 0.11f * c.b; }

// Brings a colour back into 0-1 without changing its luminance, by shrinking the distance of each
// channel from l. Example: (1.2, 0.2, 0.2) has l = 0.5 and x = 1.2, so the scale is 0.5 / 0.7 =
// 0.714 and the result is about (1, 0.286, 0.286), whose luminance is still 0.5.
Rgb clipColor(Rgb c) {
  const float l = lum(c);
  const float n = std::min({c.r, c.g, c.b});
  const float x = std::max({c.r, c.g, c.b});
  // The new value is built completely before it is assigned to c, so each channel is computed from
  // the old one. l stays fixed, which lets both scalings turn about the same grey.
  auto scaleAboutLum = [&](float scale) {
    c = {l + (c.r - l) * scale, l + (c.g - l) * scale, l + (c.b - l) * scale};
  };
  // This scale puts the lowest channel at exactly 0. For a luminance within 0-1, a negative n is
  // strictly below l, so the divisor is positive. Both this test and the next use the extremes
  // measured on entry.
  if (n < 0.0f) scaleAboutLum(l / (l - n));
  // The counterpart for the upper end: the scale puts a highest channel of x at exactly 1, and x
  // above 1 keeps the divisor positive for a luminance of at most 1.
  if (x > 1.0f) scaleAboutLum((1.0f - l) / (x - l));
  return c;
}

// Shifts the three channels by the same amount to reach luminance l, which keeps their
// differences, then lets clipColor repair whatever the shift pushed out of range.
Rgb setLum(Rgb c, float l) {
  const float d = l - lum(c);
  return clipColor({c.r + d, c.g + d, c.b + d});
}

float sat(Rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }

// Places the middle channel in the new range 0 to s at the same relative position it had between
// the lowest and the highest. cmax must be greater than cmin, or this divides by zero.
float mid(float cmin, float cmid, float cmax, float s) { return (cmid - cmin) * s / (cmax - cmin); }

// Stretches or shrinks the spread of the channels to s, with the lowest moved to 0 and the highest
// to s. Example: (0.8, 0.5, 0.2) with s = 0.3 gives 0.3 x 0.3 / 0.6 = 0.15 for the middle, so
// (0.3, 0.15, 0). Luminance changes on the way, so callers apply setLum afterwards.
Rgb setSat(Rgb c, float s) {
  // The comparisons sort the channels. Each branch that calls mid has at least one strict
  // comparison between its lowest and highest channel, so the division there is defined. A grey
  // has no spread to scale and falls through to black.
  if (c.r > c.g) {
    if (c.r > c.b) {
      if (c.g > c.b) return {s, mid(c.b, c.g, c.r, s), 0.0f};
      return {s, 0.0f, mid(c.g, c.b, c.r, s)};
    }
    return {mid(c.g, c.r, c.b, s), 0.0f, s};
  }
  if (c.r > c.b) return {mid(c.b, c.r, c.g, s), s, 0.0f};
  if (c.g > c.b) return {0.0f, s, mid(c.r, c.b, c.g, s)};
  if (c.b > c.g) return {0.0f, mid(c.r, c.g, c.b, s), s};
  return {0.0f, 0.0f, 0.0f};
}

Rgb rgb(const Colour& c) { return {c[0], c[1], c[2]}; }

// base x (1 - overlay alpha) + blended x overlay alpha, with the base's alpha.
Colour layOver(const Colour& b, const Colour& o, Rgb blended) {
  // The blended colour is weighted by the overlay's alpha alone: at 0 the base comes through
  // untouched, at 1 the blended colour replaces it.
  const float oa = o[3];
  return {b[0] * (1 - oa) + blended.r * oa, b[1] * (1 - oa) + blended.g * oa, b[2] * (1 - oa) + blended.b * oa, b[3]};
}

// Replaces the base by the overlay where the base's chroma is near the key's. Up to the threshold
// the overlay wins fully, beyond threshold + smoothing the base stays, and in between they mix.
// smoothing must not be 0, since the distance is divided by it.
Colour chromaKey(const Colour& b, const Colour& o, Rgb key, float threshold, float smoothing) {
  auto chroma = [](Rgb c) {
    // These weights also sum to 1, so an equal shift of all three channels cancels out in c.r - y
    // and c.b - y. A grey therefore has chroma (0, 0), about 0.53 away from pure green, and is
    // kept at the default settings.
    const float y = 0.2989f * c.r + 0.5866f * c.g + 0.1145f * c.b;
    return std::array<float, 2>{0.7132f * (c.r - y), 0.5647f * (c.b - y)};
  };
  const auto k = chroma(key), p = chroma(rgb(b));
  // Example with the green key: base (40, 200, 50) lies about 0.21 from it, inside the 0.4
  // threshold, so t is 0 and the overlay replaces it although it is not pure green.
  const float distance = std::hypot(p[0] - k[0], p[1] - k[1]);
  const float t = std::clamp((distance - threshold) / smoothing, 0.0f, 1.0f);
  // A smoothstep curve turned upside down. With threshold 0.4 and smoothing 0.1, a distance of
  // 0.45 gives t = 0.5 and an even mix. The alpha channel is mixed by the same amount.
  const float blend = 1.0f - t * t * (3.0f - 2.0f * t);
  return allFour(b, o, [&](float bc, float oc) { return bc + (oc - bc) * blend; });
}

// The blends -----------------------------------------------------------------

struct Pair {
  Bytes base, overlay;
};

// One row of the table: how to make the filter and what it should compute. The test adds edgePairs
// to the common pairs, so an empty list just means that the common ones suffice.
struct BlendCase {
  const char* name;
  // A factory rather than a filter, so that listing the cases creates no filters. The common base
  // type lets one table hold the different blend classes.
  std::function<std::shared_ptr<PXImageTwoInputFilter>()> make;
  // Works in 0-1 and may return values outside it; bytes() clamps them before the comparison.
  std::function<Colour(const Colour& b, const Colour& o)> formula;
  std::vector<Pair> edgePairs;  // pairs that matter to this blend alone
};

// Pairs with and without transparency, none with a zero overlay channel, so
// that the dividing blends stay defined.
const std::vector<Pair> kCommonPairs = {
    {{200, 120, 40, 255}, {60, 180, 220, 255}},  {{30, 90, 160, 255}, {240, 40, 100, 128}},
    {{180, 200, 70, 160}, {90, 30, 200, 200}},   {{10, 250, 128, 255}, {128, 128, 128, 255}},
    {{250, 240, 230, 255}, {20, 60, 250, 60}},   {{64, 64, 200, 90}, {200, 220, 15, 255}},
};

std::vector<BlendCase> blendCases() {
  // Joins a channel function and an alpha function into one formula. Both are captured by value
  // because the returned lambda outlives this call.
  auto pc = [](auto f, auto alpha) {
    return [f, alpha](const Colour& b, const Colour& o) { return perChannel(b, o, f, alpha(b, o)); };
  };
  // Equal to 1 - (1 - oa) x (1 - ba): the part covered by at least one of the two. Base alpha 160
  // and overlay alpha 200 give about 0.92.
  auto unionAlpha = [](const Colour& b, const Colour& o) { return o[3] + b[3] - o[3] * b[3]; };
  auto opaque = [](const Colour&, const Colour&) { return 1.0f; };
  auto baseAlpha = [](const Colour& b, const Colour&) { return b[3]; };

  return {
      {"add", [] { return PXImageAddBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) {
            // Once the sum reaches the product of the alphas, the overlapping part is held there;
            // below that the channels simply add. With opaque inputs, 128 + 127 sits exactly on
            // the boundary, where both branches give 255, so rounding in the comparison cannot
            // change the result.
            return o * ba + b * oa >= oa * ba ? oa * ba + tail(b, ba, o, oa) : o + b;
          },
          unionAlpha),
       {{{128, 100, 30, 255}, {127, 60, 40, 255}}}},
      {"alpha", [] { return PXImageAlphaBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // 0.5 is the filter's default mix, scaled by the overlay's alpha: an overlay alpha of 128
         // moves the colour about a quarter of the way. The base's alpha is kept.
         const float t = o[3] * 0.5f;
         return Colour{b[0] + (o[0] - b[0]) * t, b[1] + (o[1] - b[1]) * t, b[2] + (o[2] - b[2]) * t, b[3]};
       },
       {}},
      {"chroma key", [] { return PXImageChromaKeyBlendFilter::create(); },
       [](const Colour& b, const Colour& o) { return chromaKey(b, o, {0, 1, 0}, 0.4f, 0.1f); },
       {{{0, 255, 0, 255}, {200, 30, 60, 255}}, {{40, 200, 50, 255}, {200, 30, 60, 255}}}},
      {"color", [] { return PXImageColorBlendFilter::create(); },
       [](const Colour& b, const Colour& o) { return layOver(b, o, setLum(rgb(o), lum(rgb(b)))); },
       {}},
      {"color burn", [] { return PXImageColorBurnBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // Can fall far below zero: base 90 under overlay 40 gives 1 - 165 / 40, about -3.1, which
         // is stored as 0. An overlay channel of 0 would divide by zero, hence the common pairs
         // without one.
         return allFour(b, o, [](float bc, float oc) { return 1.0f - (1.0f - bc) / oc; });
       },
       {}},
      {"color dodge", [] { return PXImageColorDodgeBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) {
            const float p = oa * ba;
            const float first = p + tail(b, ba, o, oa);
            // The overlay with its alpha divided out. The lower bound on oa prevents a division by
            // zero, and the cap at 0.99 keeps 1 - ov at 0.01 or more for the division on the next
            // line.
            const float ov = std::clamp(o / std::clamp(oa, 0.01f, 1.0f) * (oa >= 0.0f ? 1.0f : 0.0f), 0.0f, 0.99f);
            const float second = b * oa / (1.0f - ov) + tail(b, ba, o, oa);
            // The saturated form applies when the weighted sum exceeds the alpha product. Opaque
            // base 10 and overlay 128 sum to 138, below 255, so the dividing form is used: 10 / (1
            // - 0.502) is about 20.
            return o * ba + b * oa <= p ? second : first;
          },
          opaque),
       {}},
      {"darken", [] { return PXImageDarkenBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) { return std::min(o * ba, b * oa) + tail(b, ba, o, oa); }, opaque),
       {}},
      {"difference", [] { return PXImageDifferenceBlendFilter::create(); },
       pc([](float b, float, float o, float) { return std::abs(o - b); }, baseAlpha),
       {}},
      {"dissolve", [] { return PXImageDissolveBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // 0.5 is the filter's default mix. Unlike the alpha blend, this ignores the overlay's
         // alpha as a weight and mixes the alpha channel too.
         return allFour(b, o, [](float bc, float oc) { return bc + (oc - bc) * 0.5f; });
       },
       {}},
      {"divide", [] { return PXImageDivideBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) {
            // Testing oa first keeps ba / oa from dividing by zero. The ratio test catches
            // quotients above 1, which are held at the alpha product: opaque base 250 over overlay
            // 128 gives 255, while base 10 gives about 20 through the next line.
            if (oa == 0.0f || b / o > ba / oa) return oa * ba + tail(b, ba, o, oa);
            return b * oa * oa / o + tail(b, ba, o, oa);
          },
          unionAlpha),
       {}},
      {"exclusion", [] { return PXImageExclusionBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) { return o * ba + b * oa - 2.0f * o * b + tail(b, ba, o, oa); },
          baseAlpha),
       {}},
      {"hard light", [] { return PXImageHardLightBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) {
            // The overlay chooses the half: dark values multiply, light ones screen. At 2 x o = oa
            // both forms give oa x b plus the tail, so there is no jump. Opaque base 200 with
            // overlay 60 gives 2 x 60 x 200 / 255, about 94.
            if (2.0f * o < oa) return 2.0f * o * b + tail(b, ba, o, oa);
            return oa * ba - 2.0f * (ba - b) * (oa - o) + tail(b, ba, o, oa);
          },
          opaque),
       {}},
      {"hue", [] { return PXImageHueBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // The overlay's hue with the base's saturation and luminance. setSat must run first,
         // because it moves the lowest channel to 0 and so changes the luminance that setLum then
         // sets.
         return layOver(b, o, setLum(setSat(rgb(o), sat(rgb(b))), lum(rgb(b))));
       },
       {}},
      {"lighten", [] { return PXImageLightenBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         return allFour(b, o, [](float bc, float oc) { return std::max(bc, oc); });
       },
       {}},
      {"linear burn", [] { return PXImageLinearBurnBlendFilter::create(); },
       pc([](float b, float, float o, float) { return std::clamp(b + o - 1.0f, 0.0f, 1.0f); }, baseAlpha),
       {}},
      {"luminosity", [] { return PXImageLuminosityBlendFilter::create(); },
       [](const Colour& b, const Colour& o) { return layOver(b, o, setLum(rgb(b), lum(rgb(o)))); },
       {}},
      // Drawn with blending over the cleared background (transparent black).
      {"mask", [] { return PXImageMaskFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // The overlay's mean brightness times its alpha is the weight m. Blending multiplies the
         // drawn pixel by its own alpha, so the colour becomes b x m and the alpha m x m; m = 0.5
         // leaves an alpha of 0.25. The base's alpha plays no part.
         const float m = (o[0] + o[1] + o[2]) * 0.33333334f * o[3];
         return Colour{b[0] * m, b[1] * m, b[2] * m, m * m};
       },
       {{{90, 140, 190, 255}, {255, 255, 255, 255}}, {{90, 140, 190, 255}, {0, 0, 0, 255}}}},
      {"multiply", [] { return PXImageMultiplyBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         Colour out{};
         // For i = 3 the sum reduces to o[3] + b[3] - o[3] x b[3], so the one expression also
         // gives the combined alpha.
         for (int i = 0; i < 4; ++i) out[i] = o[i] * b[i] + o[i] * (1 - b[3]) + b[i] * (1 - o[3]);
         return out;
       },
       {}},
      {"normal", [] { return PXImageNormalBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         const float a = o[3] + b[3] * (1 - o[3]);
         // Two fully transparent inputs make a = 0. Dividing by 1 instead gives a clean zero
         // rather than 0 / 0, which the blend's two extra pairs exercise.
         const float d = a == 0.0f ? 1.0f : a;
         Colour out{};
         for (int i = 0; i < 3; ++i) out[i] = (o[i] * o[3] + b[i] * b[3] * (1 - o[3])) / d;
         out[3] = a;
         return out;
       },
       {{{0, 0, 0, 0}, {0, 0, 0, 0}}, {{120, 30, 60, 0}, {10, 200, 90, 0}}}},
      {"overlay", [] { return PXImageOverlayBlendFilter::create(); },
       pc([](float b, float ba, float o, float oa) {
            // The hard light formula with the choice made by the base instead of the overlay. The
            // two forms meet at 2 x b = ba.
            if (2.0f * b < ba) return 2.0f * o * b + tail(b, ba, o, oa);
            return oa * ba - 2.0f * (ba - b) * (oa - o) + tail(b, ba, o, oa);
          },
          opaque),
       {}},
      {"saturation", [] { return PXImageSaturationBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // Here the base keeps its hue and luminance and takes the overlay's saturation, the
         // reverse of the roles in the hue blend.
         return layOver(b, o, setLum(setSat(rgb(b), sat(rgb(o))), lum(rgb(b))));
       },
       {}},
      {"screen", [] { return PXImageScreenBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         return allFour(b, o, [](float bc, float oc) { return 1.0f - (1.0f - oc) * (1.0f - bc); });
       },
       {}},
      {"soft light", [] { return PXImageSoftLightBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // Stands in for a base alpha of 0, so b[i] / d stays finite. The extra pair has such a
         // base with non-zero colours, which makes the guard matter.
         const float d = b[3] == 0.0f ? 1.0f : b[3];
         Colour out{};
         for (int i = 0; i < 4; ++i) {
           out[i] = b[i] * (o[3] * (b[i] / d) + 2.0f * o[i] * (1.0f - b[i] / d)) + o[i] * (1 - b[3]) +
                    b[i] * (1 - o[3]);
         }
         return out;
       },
       {{{100, 50, 25, 0}, {80, 160, 240, 200}}}},
      {"source over", [] { return PXImageSourceOverBlendFilter::create(); },
       [](const Colour& b, const Colour& o) {
         // The alpha channel is mixed like the colours, not combined as a union: an opaque base
         // under an overlay of alpha 128 ends at about 0.75.
         return allFour(b, o, [&](float bc, float oc) { return bc + (oc - bc) * o[3]; });
       },
       {}},
      {"subtract", [] { return PXImageSubtractBlendFilter::create(); },
       pc([](float b, float, float o, float) { return b - o; }, baseAlpha),
       {}},
  };
}

// Draws the pairs as two rows of pixels (base and overlay) through the blend
// and returns the output row.
template <class Filter>
ReferenceImage blendPairs(const std::shared_ptr<Filter>& filter, const std::vector<Pair>& pairs) {
  // Pixel x of the output belongs to pairs[x], which is how the callers find their results.
  const int width = static_cast<int>(pairs.size());
  ReferenceImage base(width, 1), overlay(width, 1);
  for (int x = 0; x < width; ++x) {
    std::copy(pairs[x].base.begin(), pairs[x].base.end(), base.at(x, 0));
    std::copy(pairs[x].overlay.begin(), pairs[x].overlay.end(), overlay.at(x, 0));
  }
  auto baseSource = test::PixelSource::create(base);
  auto overlaySource = test::PixelSource::create(overlay);
  auto sink = std::make_shared<test::PixelSink>();
  // The two sources are of the same type and differ only in the order in which they are attached
  // and pushed. Keep both orders, since many formulas are not symmetric in base and overlay.
  baseSource->addTarget(filter);
  overlaySource->addTarget(filter);
  filter->addTarget(sink);
  overlaySource->push();
  baseSource->push();
  // Detaching the sink lets a caller pass the same filter again without feeding the sinks of
  // earlier calls. The frame is read straight after the pushes, so the draw has to be complete
  // when they return.
  filter->removeTarget(sink);
  return sink->lastFrame;
}

Bytes pixel(const ReferenceImage& image, int x) {
  const uint8_t* p = image.at(x, 0);
  return {p[0], p[1], p[2], p[3]};
}

TEST(BlendFilterTest, EveryBlendMatchesItsFormula) {
  for (const BlendCase& blend : blendCases()) {
    SCOPED_TRACE(blend.name);
    // A copy for each blend, so that one blend's extra pairs do not reach the next.
    std::vector<Pair> pairs = kCommonPairs;
    pairs.insert(pairs.end(), blend.edgePairs.begin(), blend.edgePairs.end());
    const ReferenceImage output = blendPairs(blend.make(), pairs);
    // Stops the test before pixels are read beyond a row that came out too narrow.
    ASSERT_EQ(output.width, static_cast<int>(pairs.size()));
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Bytes expected = bytes(blend.formula(colour(pairs[i].base), colour(pairs[i].overlay)));
      const Bytes actual = pixel(output, static_cast<int>(i));
      for (int c = 0; c < 4; ++c) {
        // One level of tolerance absorbs differences in float precision and rounding between the
        // CPU formula and the GPU.
        EXPECT_NEAR(actual[c], expected[c], 1) << "pair " << i << " channel " << c;
      }
    }
  }
}

// Every blend can be named in a configured chain, with its setters.
TEST(BlendFilterTest, EveryBlendIsFoundByName) {
  test::expectRegisteredFilter<PXImageAddBlendFilter>("PXImageAddBlendFilter");
  test::expectRegisteredFilter<PXImageAlphaBlendFilter>("PXImageAlphaBlendFilter", {"setMix:"});
  test::expectRegisteredFilter<PXImageChromaKeyBlendFilter>(
      "PXImageChromaKeyBlendFilter", {"setThresholdSensitivity:", "setSmoothing:", "setColorToReplaceRed:green:blue:"});
  test::expectRegisteredFilter<PXImageColorBlendFilter>("PXImageColorBlendFilter");
  test::expectRegisteredFilter<PXImageColorBurnBlendFilter>("PXImageColorBurnBlendFilter");
  test::expectRegisteredFilter<PXImageColorDodgeBlendFilter>("PXImageColorDodgeBlendFilter");
  test::expectRegisteredFilter<PXImageDarkenBlendFilter>("PXImageDarkenBlendFilter");
  test::expectRegisteredFilter<PXImageDifferenceBlendFilter>("PXImageDifferenceBlendFilter");
  test::expectRegisteredFilter<PXImageDissolveBlendFilter>("PXImageDissolveBlendFilter", {"setMix:"});
  test::expectRegisteredFilter<PXImageDivideBlendFilter>("PXImageDivideBlendFilter");
  test::expectRegisteredFilter<PXImageExclusionBlendFilter>("PXImageExclusionBlendFilter");
  test::expectRegisteredFilter<PXImageHardLightBlendFilter>("PXImageHardLightBlendFilter");
  test::expectRegisteredFilter<PXImageHueBlendFilter>("PXImageHueBlendFilter");
  test::expectRegisteredFilter<PXImageLightenBlendFilter>("PXImageLightenBlendFilter");
  test::expectRegisteredFilter<PXImageLinearBurnBlendFilter>("PXImageLinearBurnBlendFilter");
  test::expectRegisteredFilter<PXImageLuminosityBlendFilter>("PXImageLuminosityBlendFilter");
  test::expectRegisteredFilter<PXImageMaskFilter>("PXImageMaskFilter");
  test::expectRegisteredFilter<PXImageMultiplyBlendFilter>("PXImageMultiplyBlendFilter");
  test::expectRegisteredFilter<PXImageNormalBlendFilter>("PXImageNormalBlendFilter");
  test::expectRegisteredFilter<PXImageOverlayBlendFilter>("PXImageOverlayBlendFilter");
  // The Poisson blend is listed here but has no entry in blendCases: its result depends on
  // neighbouring pixels, so a formula for a single pair cannot express it.
  test::expectRegisteredFilter<PXImagePoissonBlendFilter>("PXImagePoissonBlendFilter",
                                                       {"setMix:", "setNumIterations:"});
  test::expectRegisteredFilter<PXImageSaturationBlendFilter>("PXImageSaturationBlendFilter");
  test::expectRegisteredFilter<PXImageScreenBlendFilter>("PXImageScreenBlendFilter");
  test::expectRegisteredFilter<PXImageSoftLightBlendFilter>("PXImageSoftLightBlendFilter");
  test::expectRegisteredFilter<PXImageSourceOverBlendFilter>("PXImageSourceOverBlendFilter");
  test::expectRegisteredFilter<PXImageSubtractBlendFilter>("PXImageSubtractBlendFilter");
}

// A blend made from a configuration blends by the setting it was given.
TEST(BlendFilterTest, AConfiguredBlendTakesItsSetting) {
  using foundation::Value;
  // The attribute key is the setter's name with its colon, and the argument is text that carries
  // its type, here a float.
  const Value entry = Value::dictionary({{"FilterName", "PXImageDissolveBlendFilter"},
                                         {"Attributes", Value::dictionary({{"setMix:", "float(0.25)"}})}});
  std::optional<PXImageFilterConfiguration> configuration =
      PXImageFilterConfiguration::parse(Value::dictionary({{"Filters", Value::array({entry})}}));
  ASSERT_TRUE(configuration.has_value());
  auto filters = configuration->makeFilters();
  ASSERT_TRUE(filters.has_value());
  ASSERT_EQ(filters->size(), 1u);
  // Confirms that the name produced the right class, not just some filter.
  auto dissolve = std::dynamic_pointer_cast<PXImageDissolveBlendFilter>(filters->front());
  ASSERT_NE(dissolve, nullptr);

  const ReferenceImage output = blendPairs(dissolve, kCommonPairs);
  ASSERT_EQ(output.width, static_cast<int>(kCommonPairs.size()));
  for (size_t i = 0; i < kCommonPairs.size(); ++i) {
    const Colour b = colour(kCommonPairs[i].base), o = colour(kCommonPairs[i].overlay);
    // 0.25 differs from the default of 0.5, so an ignored setting would show: base 200 with
    // overlay 60 should give 165, where the default gives 130.
    const Bytes expected = bytes(allFour(b, o, [](float bc, float oc) { return bc + (oc - bc) * 0.25f; }));
    const Bytes actual = pixel(output, static_cast<int>(i));
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[c], expected[c], 1) << "pair " << i << " channel " << c;
  }
}

// The cases the formulas are there for, stated as plain numbers.
TEST(BlendFilterTest, EdgeCasesGiveTheirKnownColours) {
  struct Case {
    const char* name;
    std::shared_ptr<PXImageTwoInputFilter> filter;
    Pair pair;
    Bytes expected;
  };
  // The expected colours are written out instead of computed by the formulas above, so a mistake
  // shared by a formula and its shader would still be caught. For example, screen of 10 and 40 is
  // 10 + 40 - 400 / 255, about 48.
  const std::vector<Case> cases = {
      {"normal, both transparent", PXImageNormalBlendFilter::create(), {{0, 0, 0, 0}, {0, 0, 0, 0}}, {0, 0, 0, 0}},
      {"add, channels summing to one", PXImageAddBlendFilter::create(),
       {{128, 100, 30, 255}, {127, 60, 40, 255}}, {255, 160, 70, 255}},
      {"alpha at 0.5, opaque overlay", PXImageAlphaBlendFilter::create(),
       {{200, 100, 0, 77}, {100, 200, 50, 255}}, {150, 150, 25, 77}},
      {"mask, white overlay", PXImageMaskFilter::create(), {{90, 140, 190, 255}, {255, 255, 255, 255}},
       {90, 140, 190, 255}},
      {"mask, black overlay", PXImageMaskFilter::create(), {{90, 140, 190, 255}, {0, 0, 0, 255}}, {0, 0, 0, 0}},
      {"chroma key, green base", PXImageChromaKeyBlendFilter::create(), {{0, 255, 0, 255}, {200, 30, 60, 255}},
       {200, 30, 60, 255}},
      {"screen, opaque", PXImageScreenBlendFilter::create(), {{10, 20, 30, 255}, {40, 50, 60, 255}},
       {48, 66, 83, 255}},
      {"multiply, opaque", PXImageMultiplyBlendFilter::create(), {{255, 128, 0, 255}, {128, 255, 77, 255}},
       {128, 128, 0, 255}},
      {"lighten, opaque", PXImageLightenBlendFilter::create(), {{10, 200, 30, 255}, {40, 50, 60, 255}},
       {40, 200, 60, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes actual = pixel(blendPairs(c.filter, {c.pair}), 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], c.expected[i], 1) << "channel " << i;
  }

  // A grey overlay has no hue: the hue blend gives a grey of the base's
  // luminance.
  const Pair greyOverlay{{200, 60, 20, 255}, {128, 128, 128, 255}};
  const Bytes grey = pixel(blendPairs(PXImageHueBlendFilter::create(), {greyOverlay}), 0);
  // The channels must be exactly equal: setSat turns the grey overlay into black and setLum then
  // adds the same amount to each. The expected level is 60 + 35.4 + 2.2 = 97.6.
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[1], grey[2]);
  EXPECT_NEAR(grey[0], 0.3 * 200 + 0.59 * 60 + 0.11 * 20, 1);
}

TEST(BlendFilterTest, PropertiesReachTheShaderAndTwinsKeepTheirOwn) {
  auto quarter = PXImageDissolveBlendFilter::create();
  auto threeQuarters = PXImageDissolveBlendFilter::create();
  EXPECT_EQ(quarter->mix(), 0.5);
  quarter->setMix(0.25);
  threeQuarters->setMix(0.75);
  EXPECT_EQ(quarter->mix(), 0.25);
  const Pair pair{{0, 0, 0, 255}, {200, 100, 40, 255}};
  // Twins share one program; each must draw with its own value.
  for (int round = 0; round < 2; ++round) {
    // Over a black base the result is the overlay times the mix: 200, 100 and 40 become 50, 25 and
    // 10. The second round draws this filter after its twin used 0.75, so a value left in the
    // shared program would show as 150.
    EXPECT_EQ(pixel(blendPairs(quarter, {pair}), 0), (Bytes{50, 25, 10, 255}));
    EXPECT_EQ(pixel(blendPairs(threeQuarters, {pair}), 0), (Bytes{150, 75, 30, 255}));
  }

  auto alpha = PXImageAlphaBlendFilter::create();
  alpha->setMix(1.0);
  // At mix 1 an opaque overlay hides the base entirely.
  EXPECT_EQ(pixel(blendPairs(alpha, {pair}), 0), (Bytes{200, 100, 40, 255}));

  // A red key replaces red pixels instead of green ones; a zero threshold and
  // smoothing replace only the exact key colour.
  auto chroma = PXImageChromaKeyBlendFilter::create();
  EXPECT_EQ(chroma->thresholdSensitivity(), 0.4);
  EXPECT_EQ(chroma->smoothing(), 0.1);
  chroma->setColorToReplaceRed(1.0f, 0.0f, 0.0f);
  const Bytes overlay{10, 20, 30, 255};
  const ReferenceImage keyed =
      blendPairs(chroma, {{{255, 0, 0, 255}, overlay}, {{0, 255, 0, 255}, overlay}});
  EXPECT_EQ(pixel(keyed, 0), overlay);
  // Green is about 0.93 from the red key in chroma, far past the 0.5 where the default settings
  // stop mixing, so it survives.
  EXPECT_EQ(pixel(keyed, 1), (Bytes{0, 255, 0, 255}));
  chroma->setThresholdSensitivity(0.0);
  // Very small but not 0, because the smoothing is a divisor in the formula. Base (230, 20, 20)
  // lies about 0.09 from the key: the default threshold of 0.4 would replace it, while these
  // settings keep it.
  chroma->setSmoothing(0.001);
  EXPECT_EQ(chroma->thresholdSensitivity(), 0.0);
  const ReferenceImage exact = blendPairs(chroma, {{{255, 0, 0, 255}, overlay}, {{230, 20, 20, 255}, overlay}});
  EXPECT_EQ(pixel(exact, 0), overlay);
  EXPECT_EQ(pixel(exact, 1), (Bytes{230, 20, 20, 255}));
}

// Poisson -------------------------------------------------------------------

// One pass on the CPU: each pixel moves, by overlay alpha x mix, towards the
// mean of its four neighbours in `current` plus the overlay's own gradient
// there. Neighbours beyond the edge are the edge pixels.
ReferenceImage poissonPass(const ReferenceImage& current, const ReferenceImage& overlay, float mix) {
  ReferenceImage out(current.width, current.height);
  auto value = [](const ReferenceImage& image, int x, int y, int c) {
    // Clamping the coordinates repeats the edge pixels, so the neighbour lookups need no special
    // case at the borders.
    return image.at(std::clamp(x, 0, image.width - 1), std::clamp(y, 0, image.height - 1))[c] / 255.0f;
  };
  auto mean = [&](const ReferenceImage& image, int x, int y, int c) {
    return (value(image, x - 1, y, c) + value(image, x + 1, y, c) + value(image, x, y - 1, c) +
            value(image, x, y + 1, c)) /
           4.0f;
  };
  for (int y = 0; y < current.height; ++y) {
    for (int x = 0; x < current.width; ++x) {
      // The step size varies by pixel: with mix 0.8 an opaque overlay pixel gives 0.8 and one of
      // alpha 128 about 0.4.
      const float t = value(overlay, x, y, 3) * mix;
      for (int c = 0; c < 3; ++c) {
        // The target for this pixel, despite the name. Where the overlay is flat its two terms
        // cancel and the target is just the neighbours' mean. With centre 0.5, target 0.7 and t =
        // 0.8 the pixel becomes 0.66.
        const float gradient = mean(current, x, y, c) + value(overlay, x, y, c) - mean(overlay, x, y, c);
        const float centre = value(current, x, y, c);
        // This local hides the lambda of the same name for the rest of the block, so further
        // lookups must come before it.
        const float value = std::clamp(centre + (gradient - centre) * t, 0.0f, 1.0f);
        // Rounding to bytes after each pass means that the next pass starts from stored levels,
        // not from exact values.
        out.at(x, y)[c] = static_cast<uint8_t>(std::lround(value * 255));
      }
      // Alpha is carried over unchanged, so the base's alpha survives any number of passes.
      out.at(x, y)[3] = current.at(x, y)[3];
    }
  }
  return out;
}

TEST(PoissonBlendFilterTest, EachPassReadsThePreviousPassesResult) {
  const ReferenceImage base = test::noiseImage(9, 7, 5);
  ReferenceImage overlay = test::noiseImage(9, 7, 11);
  // The overlay covers a region in the middle, fully, and half elsewhere.
  for (int y = 0; y < 7; ++y) {
    // Full alpha in columns 2 to 6 of rows 2 to 4, and 128 around them, so both step sizes occur
    // in one image.
    for (int x = 0; x < 9; ++x) overlay.at(x, y)[3] = (x >= 2 && x < 7 && y >= 2 && y < 5) ? 255 : 128;
  }
  // A single pass, an odd and an even number of repeats; 10 is also the default.
  for (uint64_t passes : {1u, 3u, 10u}) {
    SCOPED_TRACE(passes);
    auto filter = PXImagePoissonBlendFilter::create();
    EXPECT_EQ(filter->numIterations(), 10u);
    EXPECT_EQ(filter->mix(), 0.5);
    filter->setNumIterations(passes);
    filter->setMix(0.8);

    ReferenceImage expected = base;
    // poissonPass returns a new image, so no pixel is computed from neighbours already updated in
    // the same pass.
    for (uint64_t i = 0; i < passes; ++i) expected = poissonPass(expected, overlay, 0.8f);

    auto baseSource = test::PixelSource::create(base);
    auto overlaySource = test::PixelSource::create(overlay);
    auto sink = std::make_shared<test::PixelSink>();
    baseSource->addTarget(filter);
    overlaySource->addTarget(filter);
    filter->addTarget(sink);
    overlaySource->push();
    baseSource->push();
    // Rounding differences of one pass feed the next, so repeated passes are allowed 2 levels
    // instead of 1.
    EXPECT_LE(sink->lastFrame.maximumDifference(expected), static_cast<int>(passes == 1 ? 1 : 2));
    // Further passes do change the result.
    if (passes > 1) {
      // The margin matches the tolerance above: a filter that stopped after one pass could not
      // satisfy both checks.
      EXPECT_GT(sink->lastFrame.maximumDifference(poissonPass(base, overlay, 0.8f)), 2);
    }
  }
}

}  // namespace
}  // namespace tessera
