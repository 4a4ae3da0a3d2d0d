// Dilation, erosion, opening and closing against a CPU window maximum or
// minimum over the same fixture, then the single bright pixel the window
// sizes are known by.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/morphology/PXImageClosingFilter.h"
#include "imaging/filters/morphology/PXImageDilationFilter.h"
#include "imaging/filters/morphology/PXImageErosionFilter.h"
#include "imaging/filters/morphology/PXImageOpeningFilter.h"
#include "imaging/filters/morphology/PXImageRGBClosingFilter.h"
#include "imaging/filters/morphology/PXImageRGBDilationFilter.h"
#include "imaging/filters/morphology/PXImageRGBErosionFilter.h"
#include "imaging/filters/morphology/PXImageRGBOpeningFilter.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// The (2 radius + 1)-square window's max (or min) per channel, clamped at
// the edges; `grey` keeps only red and makes the result opaque.
ReferenceImage windowReference(const ReferenceImage& in, int radius, bool dilate, bool grey) {
  ReferenceImage out(in.width, in.height);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        int v = dilate ? 0 : 255;
        for (int j = -radius; j <= radius; ++j) {
          for (int i = -radius; i <= radius; ++i) {
            const int sx = std::clamp(x + i, 0, in.width - 1), sy = std::clamp(y + j, 0, in.height - 1);
            const int s = in.at(sx, sy)[grey ? 0 : c];
            v = dilate ? std::max(v, s) : std::min(v, s);
          }
        }
        out.at(x, y)[c] = static_cast<uint8_t>(grey && c == 3 ? 255 : v);
      }
    }
  }
  return out;
}

struct MorphologyCase {
  std::string label;
  std::function<ReferenceImage(const ReferenceImage&)> render;
  // The reference from the input.
  std::function<ReferenceImage(const ReferenceImage&)> reference;
};

// Renders through a new filter (or group) of the factory's kind.
template <class F>
std::function<ReferenceImage(const ReferenceImage&)> through(std::shared_ptr<F> filter) {
  return [filter](const ReferenceImage& in) { return test::renderThrough(filter, in); };
}

std::vector<MorphologyCase> morphologyCases() {
  std::vector<MorphologyCase> list;
  // Each shader pair once for grey and once per channel; 0 and 9 stand in
  // for the radii that fall back to 1 and 4.
  for (unsigned radius : {0u, 1u, 2u, 3u, 4u, 9u}) {
    const int effective = static_cast<int>(std::clamp(radius, 1u, 4u));
    const std::string r = " radius " + std::to_string(radius);
    if (radius % 2 == 0) {
      list.push_back({"dilation" + r, through(PXImageDilationFilter::createWithRadius(radius)),
                      [=](const ReferenceImage& in) { return windowReference(in, effective, true, true); }});
      list.push_back({"erosion" + r, through(PXImageErosionFilter::createWithRadius(radius)),
                      [=](const ReferenceImage& in) { return windowReference(in, effective, false, true); }});
    } else {
      list.push_back({"rgb dilation" + r, through(PXImageRGBDilationFilter::createWithRadius(radius)),
                      [=](const ReferenceImage& in) { return windowReference(in, effective, true, false); }});
      list.push_back({"rgb erosion" + r, through(PXImageRGBErosionFilter::createWithRadius(radius)),
                      [=](const ReferenceImage& in) { return windowReference(in, effective, false, false); }});
    }
  }
  list.push_back({"opening", through(PXImageOpeningFilter::createWithRadius(2)), [](const ReferenceImage& in) {
                    return windowReference(windowReference(in, 2, false, true), 2, true, true);
                  }});
  list.push_back({"closing", through(PXImageClosingFilter::createWithRadius(2)), [](const ReferenceImage& in) {
                    return windowReference(windowReference(in, 2, true, true), 2, false, true);
                  }});
  list.push_back({"rgb opening", through(PXImageRGBOpeningFilter::create()), [](const ReferenceImage& in) {
                    return windowReference(windowReference(in, 1, false, false), 1, true, false);
                  }});
  list.push_back({"rgb closing", through(PXImageRGBClosingFilter::createWithRadius(3)), [](const ReferenceImage& in) {
                    return windowReference(windowReference(in, 3, true, false), 3, false, false);
                  }});
  return list;
}

TEST(MorphologyFilterTest, EveryFilterMatchesTheWindowReference) {
  // Noise with varied alpha: the grey filters must come out opaque, the RGB
  // ones carry alpha through the same maximum or minimum.
  const ReferenceImage input = test::noiseImage(23, 17, 4);
  for (const MorphologyCase& c : morphologyCases()) {
    const ReferenceImage out = c.render(input);
    EXPECT_EQ(out.maximumDifference(c.reference(input)), 0) << c.label;
  }
}

TEST(MorphologyFilterTest, SinglePixelGrowsAndShrinksByTheRadius) {
  ReferenceImage dot(15, 15);
  dot.fill(0, 0, 15, 15, 0, 0, 0, 255);
  dot.fill(7, 7, 8, 8, 255, 255, 255, 255);
  ReferenceImage square(15, 15);
  square.fill(0, 0, 15, 15, 0, 0, 0, 255);
  square.fill(5, 5, 10, 10, 255, 255, 255, 255);

  EXPECT_EQ(test::renderThrough(PXImageDilationFilter::createWithRadius(2), dot).maximumDifference(square), 0);
  EXPECT_EQ(test::renderThrough(PXImageErosionFilter::createWithRadius(2), square).maximumDifference(dot), 0);
  // Closing keeps an isolated pixel where it was; opening removes it.
  EXPECT_EQ(test::renderThrough(PXImageClosingFilter::createWithRadius(2), dot).maximumDifference(dot), 0);
  ReferenceImage black(15, 15);
  black.fill(0, 0, 15, 15, 0, 0, 0, 255);
  EXPECT_EQ(test::renderThrough(PXImageOpeningFilter::createWithRadius(2), dot).maximumDifference(black), 0);

  // Whole steps read texel centres (with nearest filtering); a fractional
  // spacing reads between texels, linearly.
  auto dilation = PXImageDilationFilter::createWithRadius(2);
  EXPECT_TRUE(dilation->samplesInputAtTexelCentres());
  dilation->setVerticalTexelSpacing(1.5);
  EXPECT_FALSE(dilation->samplesInputAtTexelCentres());
}

TEST(MorphologyFilterTest, OpeningAndClosingPassSpacingToBothMembers) {
  auto opening = PXImageOpeningFilter::create();
  opening->setHorizontalTexelSpacing(2.0);
  opening->setVerticalTexelSpacing(3.0);
  EXPECT_DOUBLE_EQ(opening->horizontalTexelSpacing(), 2.0);
  EXPECT_DOUBLE_EQ(opening->verticalTexelSpacing(), 3.0);
  // A dot dilated with spacing 2 across and 3 down lands on a sparse grid of
  // samples; eroding that grid back with the same spacing restores the dot.
  auto closing = PXImageClosingFilter::create();
  closing->setHorizontalTexelSpacing(2.0);
  closing->setVerticalTexelSpacing(3.0);
  ReferenceImage dot(15, 15);
  dot.fill(0, 0, 15, 15, 0, 0, 0, 255);
  dot.fill(7, 7, 8, 8, 255, 255, 255, 255);
  auto dilation = PXImageDilationFilter::create();
  dilation->setHorizontalTexelSpacing(2.0);
  dilation->setVerticalTexelSpacing(3.0);
  const ReferenceImage grown = test::renderThrough(dilation, dot);
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 15; ++x) {
      const bool lit = (x == 5 || x == 7 || x == 9) && (y == 4 || y == 7 || y == 10);
      EXPECT_EQ(grown.at(x, y)[0], lit ? 255 : 0) << x << "," << y;
    }
  }
  EXPECT_EQ(test::renderThrough(closing, dot).maximumDifference(dot), 0);
}

TEST(MorphologyFilterTest, EveryFilterIsFoundByName) {
  test::expectRegisteredFilter<PXImageDilationFilter>("PXImageDilationFilter");
  test::expectRegisteredFilter<PXImageErosionFilter>("PXImageErosionFilter");
  test::expectRegisteredFilter<PXImageRGBDilationFilter>("PXImageRGBDilationFilter");
  test::expectRegisteredFilter<PXImageRGBErosionFilter>("PXImageRGBErosionFilter");
  test::expectRegisteredFilter<PXImageOpeningFilter>("PXImageOpeningFilter", {"setVerticalTexelSpacing:"});
  test::expectRegisteredFilter<PXImageClosingFilter>("PXImageClosingFilter", {"setHorizontalTexelSpacing:"});
  test::expectRegisteredFilter<PXImageRGBOpeningFilter>("PXImageRGBOpeningFilter");
  test::expectRegisteredFilter<PXImageRGBClosingFilter>("PXImageRGBClosingFilter");
}

}  // namespace
}  // namespace tessera
