// The colour lookup against the same lookup done on the CPU, the tile layout
// it reads, and the ready-made looks that pair it with a bundle image.
#include "imaging/filters/color/PXImageLookupFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/LogCapture.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/color/PXImageCorvaliaFilter.h"
#include "imaging/filters/color/PXImageLunettaFilter.h"
#include "imaging/filters/color/PXImageSoftEleganceFilter.h"
#include "imaging/pipeline/PXImagePicture.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// Texel (x, y) of a lookup image, channel c, in 0-1.
float texel(const ui::Image& lookup, int x, int y, int c) { return lookup.pixelAt(x, y)[c] / 255.0f; }

// The lookup filter's arithmetic: the two tiles around the blue level, each
// sampled bilinearly at the red/green position, then mixed by blue's fraction.
ReferenceImage lookupReference(const ReferenceImage& input, const ui::Image& lookup, float intensity = 1.0f) {
  ReferenceImage out(input.width, input.height);
  for (int y = 0; y < input.height; ++y) {
    for (int x = 0; x < input.width; ++x) {
      const uint8_t* in = input.at(x, y);
      const float r = in[0] / 255.0f, g = in[1] / 255.0f, blue = in[2] / 255.0f * 63.0f;
      auto sampleTile = [&](int tile, int c) {
        const float tx = (tile % 8) * 64 + 63.0f * r, ty = (tile / 8) * 64 + 63.0f * g;
        const int x0 = static_cast<int>(std::floor(tx)), y0 = static_cast<int>(std::floor(ty));
        const int x1 = std::min(x0 + 1, 511), y1 = std::min(y0 + 1, 511);
        const float fx = tx - x0, fy = ty - y0;
        const float top = texel(lookup, x0, y0, c) * (1 - fx) + texel(lookup, x1, y0, c) * fx;
        const float bottom = texel(lookup, x0, y1, c) * (1 - fx) + texel(lookup, x1, y1, c) * fx;
        return top * (1 - fy) + bottom * fy;
      };
      const int low = static_cast<int>(std::floor(blue)), high = static_cast<int>(std::ceil(blue));
      const float f = blue - std::floor(blue);
      for (int c = 0; c < 3; ++c) {
        const float looked = sampleTile(low, c) * (1 - f) + sampleTile(high, c) * f;
        const float value = in[c] / 255.0f + (looked - in[c] / 255.0f) * intensity;
        out.at(x, y)[c] = static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255));
      }
      out.at(x, y)[3] = in[3];
    }
  }
  return out;
}

// A lookup filter fed `lookup` through a picture, as the looks wire it.
struct LookupRig {
  std::shared_ptr<PXImageLookupFilter> filter = PXImageLookupFilter::create();
  std::shared_ptr<PXImagePicture> picture;

  explicit LookupRig(const ui::Image& lookup) : picture(PXImagePicture::createWithImage(lookup)) {
    picture->addTarget(filter, 1);
    picture->processImage();
  }
};

// Noise with some alpha, and the extremes of every channel.
ReferenceImage lookupInput() {
  ReferenceImage input = test::noiseImage(16, 8, 3);
  for (int x = 0; x < 16; ++x) input.at(x, 0)[3] = static_cast<uint8_t>(x * 16);
  input.fill(0, 7, 4, 8, 0, 0, 0, 255);
  input.fill(4, 7, 8, 8, 255, 255, 255, 255);
  input.fill(8, 7, 12, 8, 255, 0, 128, 255);
  return input;
}

TEST(LookupFilterTest, IdentityLookupReproducesTheInput) {
  const ui::Image identity = lookupImageNamed("lookup.png");
  ASSERT_EQ(identity.pixelWidth(), 512);
  ASSERT_EQ(identity.pixelHeight(), 512);
  LookupRig rig(identity);
  EXPECT_EQ(rig.filter->intensity(), 1.0);
  const ReferenceImage input = lookupInput();
  EXPECT_LE(test::renderThrough(rig.filter, input).maximumDifference(input), 1);
}

// Each tile of this lookup is one colour, so the output names the tiles read.
ui::Image tileLookup() {
  std::vector<uint8_t> pixels(512 * 512 * 4);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const int tile = (y / 64) * 8 + x / 64;
      uint8_t* p = &pixels[(static_cast<size_t>(y) * 512 + x) * 4];
      p[0] = static_cast<uint8_t>(tile * 4), p[1] = static_cast<uint8_t>(252 - tile * 4), p[2] = 100, p[3] = 255;
    }
  }
  return ui::Image::fromRGBA(512, 512, std::move(pixels));
}

TEST(LookupFilterTest, BlueChoosesTheTilesFromTheTopLeft) {
  LookupRig rig(tileLookup());
  ReferenceImage input(4, 1);
  input.fill(0, 0, 1, 1, 200, 30, 0, 255);    // blue 0: tile 0 alone
  input.fill(1, 0, 2, 1, 10, 240, 255, 255);  // blue 1: tile 63 alone
  input.fill(2, 0, 3, 1, 90, 90, 128, 255);   // blue 31.6: tiles 31 and 32
  input.fill(3, 0, 4, 1, 90, 90, 61, 77);     // blue 15.07: mostly tile 15; alpha kept
  const ReferenceImage output = test::renderThrough(rig.filter, input);
  auto at = [&](int x) {
    const uint8_t* p = output.at(x, 0);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0), (std::array<int, 4>{0, 252, 100, 255}));
  EXPECT_EQ(at(1), (std::array<int, 4>{252, 0, 100, 255}));
  const float f = 128 * 63.0f / 255 - 31;
  EXPECT_NEAR(at(2)[0], (31 * 4) * (1 - f) + (32 * 4) * f, 1);
  EXPECT_NEAR(at(3)[0], 15 * 4 + 4 * (61 * 63.0f / 255 - 15), 1);
  EXPECT_EQ(at(3)[3], 77);
}

TEST(LookupFilterTest, IntensityMixesInputAndLookedUpColour) {
  const ui::Image lookup = lookupImageNamed("lookup_lunetta.png");
  const ReferenceImage input = lookupInput();
  for (float intensity : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(intensity);
    LookupRig rig(lookup);
    rig.filter->setIntensity(intensity);
    EXPECT_EQ(rig.filter->intensity(), intensity);
    const ReferenceImage output = test::renderThrough(rig.filter, input);
    EXPECT_LE(output.maximumDifference(lookupReference(input, lookup, intensity)), 1);
    if (intensity == 0.0f) {
      EXPECT_EQ(output.maximumDifference(input), 0);
    }
  }
}

TEST(LookupFilterTest, ReadyMadeLooksRecolourEveryFrameWithTheirBundleImage) {
  struct Look {
    const char* image;
    std::shared_ptr<PXImageFilterGroup> group;
    std::shared_ptr<PXImagePicture> picture;
  };
  auto corvalia = PXImageCorvaliaFilter::create();
  auto lunetta = PXImageLunettaFilter::create();
  for (const Look& look : {Look{"lookup_corvalia.png", corvalia, corvalia->lookupImageSource()},
                           Look{"lookup_lunetta.png", lunetta, lunetta->lookupImageSource()}}) {
    SCOPED_TRACE(look.image);
    EXPECT_EQ(look.group->filterCount(), 1u);
    ASSERT_EQ(look.group->initialFilters().size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<PXImageOutput>(look.group->initialFilters()[0]), look.group->terminalFilter());
    EXPECT_EQ(look.picture->outputImageSize(), (ui::Size{512, 512}));

    const ui::Image lookup = lookupImageNamed(look.image);
    // Two different frames, both recoloured by the picture pushed once.
    for (uint32_t seed : {7u, 8u}) {
      const ReferenceImage input = test::noiseImage(12, 9, seed);
      const ReferenceImage output = test::renderThrough(look.group, input);
      EXPECT_LE(output.maximumDifference(lookupReference(input, lookup)), 1);
      EXPECT_GT(output.maximumDifference(input), 8);  // a look, not a copy
    }
  }
}

TEST(LookupFilterTest, SoftEleganceGradesGlowsAndGradesAgain) {
  auto look = PXImageSoftEleganceFilter::create();
  EXPECT_EQ(look->filterCount(), 4u);
  EXPECT_EQ(look->lookupImageSource1()->outputImageSize(), (ui::Size{512, 512}));
  EXPECT_EQ(look->lookupImageSource2()->outputImageSize(), (ui::Size{512, 512}));

  // A flat colour has nothing to blur: the glow changes nothing, and the
  // result is the two lookups one after the other.
  ReferenceImage input(24, 16);
  input.fill(0, 0, 24, 16, 170, 120, 90, 255);
  const ReferenceImage once = lookupReference(input, lookupImageNamed("lookup_soft_elegance_1.png"));
  const ReferenceImage twice = lookupReference(once, lookupImageNamed("lookup_soft_elegance_2.png"));
  const ReferenceImage output = test::renderThrough(look, input);
  EXPECT_LE(output.maximumDifference(twice), 2);

  // With detail, the glow spreads it: the frame is no longer two lookups alone.
  const ReferenceImage detailed = test::noiseImage(24, 16, 4);
  const ReferenceImage graded = lookupReference(
      lookupReference(detailed, lookupImageNamed("lookup_soft_elegance_1.png")),
      lookupImageNamed("lookup_soft_elegance_2.png"));
  EXPECT_GT(test::renderThrough(look, detailed).maximumDifference(graded), 4);
}

TEST(LookupFilterTest, AMissingLookupImageIsLoggedByNameAndNothingBreaks) {
  test::LogCapture log;
  auto filter = PXImageLookupFilter::create();
  std::shared_ptr<PXImagePicture> picture = attachLookupImageNamed("lookup_nowhere.png", filter);
  EXPECT_TRUE(log.contains("lookup_nowhere.png"));
  EXPECT_EQ(picture->outputImageSize(), (ui::Size{0, 0}));
  const ReferenceImage output = test::renderThrough(filter, test::noiseImage(4, 4, 1));
  EXPECT_EQ(output.width, 4);
}

}  // namespace
}  // namespace tessera
