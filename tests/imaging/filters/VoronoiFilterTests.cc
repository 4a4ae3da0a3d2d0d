// The two Voronoi filters: the size checks and their log lines, and jump
// flooding giving every pixel of a seed image its nearest seed, which the
// consumer then paints with the colour found at that seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "tests/common/LogCapture.h"

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/generators/PXImageJFAVoronoiFilter.h"
#include "imaging/filters/generators/PXImageVoronoiConsumerFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// Lets the processing queue run what was queued before this call.
using test::drainProcessingQueue;

TEST(VoronoiFilterTest, SizeMustBeASquarePowerOfTwo) {
  struct Case {
    ui::Size size;
    const char* jfaMessage;  // null: accepted
    const char* consumerMessage;
  };
  const std::vector<Case> cases = {
      {ui::Size{512, 512}, nullptr, nullptr},
      {ui::Size{512, 256}, "Voronoi point texture must be square", "Voronoi point texture must be square"},
      {ui::Size{300, 300}, "Voronoi point texture must be a power of 2.  Texture size: 300.000000, 300.000000",
       "Voronoi point texture must be a power of 2.  Texture size 300.000000, 300.000000"},
  };
  test::LogCapture log;
  for (const Case& c : cases) {
    auto jfa = PXImageJFAVoronoiFilter::create();
    jfa->setSizeInPixels(c.size);
    EXPECT_EQ(jfa->sizeInPixels(), c.size);
    auto consumer = PXImageVoronoiConsumerFilter::create();
    consumer->setSizeInPixels(c.size);
    EXPECT_EQ(consumer->sizeInPixels(), c.size);
    drainProcessingQueue();
    const std::vector<std::string> lines = log.lines();
    log.clear();
    if (c.jfaMessage == nullptr) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(jfa->numPasses(), 8u);  // halving steps of 256 pixels down to 1
      continue;
    }
    ASSERT_EQ(lines.size(), 2u) << c.jfaMessage;
    EXPECT_EQ(lines[0], c.jfaMessage);
    EXPECT_EQ(lines[1], c.consumerMessage);
  }
}

TEST(VoronoiFilterTest, NextPowerOfTwo) {
  struct Case {
    ui::Point point;
    double want;
  };
  for (const Case& c : {Case{{300, 200}, 512}, Case{{256, 1}, 256}, Case{{3, 17}, 32}, Case{{1, 1}, 1}}) {
    EXPECT_EQ(PXImageJFAVoronoiFilter::nextPowerOfTwo(c.point), c.want) << c.point.x << "," << c.point.y;
  }
}

// A seed at pixel (x, y) in the shared encoding.
void putSeed(ReferenceImage& image, int x, int y) {
  uint8_t* p = image.at(x, y);
  p[0] = static_cast<uint8_t>(x % 256), p[1] = static_cast<uint8_t>(y % 256);
  p[2] = static_cast<uint8_t>(8 * (y / 256) + x / 256), p[3] = 255;
}

TEST(VoronoiFilterTest, JumpFloodingGivesEveryPixelItsNearestSeed) {
  constexpr int kSize = 32;
  struct Seed {
    int x, y;
  };
  const std::vector<Seed> seeds = {{3, 4}, {25, 9}, {12, 27}};
  ReferenceImage seedImage(kSize, kSize);  // transparent: no seed
  for (const Seed& s : seeds) putSeed(seedImage, s.x, s.y);

  auto jfa = PXImageJFAVoronoiFilter::create();
  jfa->setSizeInPixels(ui::Size{kSize, kSize});
  const ReferenceImage map = test::renderThrough(jfa, seedImage);
  ASSERT_EQ(map.width, kSize);
  int checked = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // The shader measures from the pixel centre to the decoded seed.
      std::vector<double> distances;
      for (const Seed& s : seeds) {
        const double sx = s.x * 256.0 / 255.0, sy = s.y * 256.0 / 255.0;
        distances.push_back(std::hypot(sx - (x + 0.5), sy - (y + 0.5)));
      }
      std::vector<double> sorted = distances;
      std::sort(sorted.begin(), sorted.end());
      if (sorted[1] - sorted[0] < 1.0) continue;  // nearly equidistant: either will do
      const size_t nearest = std::min_element(distances.begin(), distances.end()) - distances.begin();
      const uint8_t* p = map.at(x, y);
      ASSERT_EQ(p[3], 255) << x << "," << y;
      EXPECT_EQ(p[0], seeds[nearest].x) << x << "," << y;
      EXPECT_EQ(p[1], seeds[nearest].y) << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, kSize * kSize * 3 / 4);

  // The consumer paints each cell with the image's colour at its seed.
  ReferenceImage colours(kSize, kSize);
  const uint8_t palette[3][3] = {{250, 0, 0}, {0, 250, 0}, {0, 0, 250}};
  for (size_t i = 0; i < seeds.size(); ++i) {
    // The decoded seed falls on a pixel corner: colour the 2 x 2 around it.
    colours.fill(seeds[i].x - 1, seeds[i].y - 1, seeds[i].x + 1, seeds[i].y + 1, palette[i][0], palette[i][1],
                 palette[i][2], 255);
  }
  auto consumer = PXImageVoronoiConsumerFilter::create();
  consumer->setSizeInPixels(ui::Size{kSize, kSize});
  auto colourSource = test::PixelSource::create(colours);
  auto mapSource = test::PixelSource::create(map);
  auto sink = std::make_shared<test::PixelSink>();
  colourSource->addTarget(consumer);
  mapSource->addTarget(consumer);
  consumer->addTarget(sink);
  colourSource->push();
  mapSource->push();
  ASSERT_EQ(sink->frames, 1);
  int painted = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const uint8_t* cell = map.at(x, y);
      for (size_t i = 0; i < seeds.size(); ++i) {
        if (cell[0] != seeds[i].x || cell[1] != seeds[i].y) continue;
        EXPECT_NEAR(sink->lastFrame.at(x, y)[0], palette[i][0], 2) << x << "," << y;
        EXPECT_NEAR(sink->lastFrame.at(x, y)[1], palette[i][1], 2) << x << "," << y;
        EXPECT_NEAR(sink->lastFrame.at(x, y)[2], palette[i][2], 2) << x << "," << y;
        ++painted;
      }
    }
  }
  EXPECT_EQ(painted, kSize * kSize);
  consumer->removeTarget(sink);
  mapSource->removeTarget(consumer);
  colourSource->removeTarget(consumer);
}

TEST(VoronoiFilterTest, FiltersAreFoundByName) {
  test::expectRegisteredFilter<PXImageJFAVoronoiFilter>("PXImageJFAVoronoiFilter", {"setSizeInPixels:"});
  test::expectRegisteredFilter<PXImageVoronoiConsumerFilter>("PXImageVoronoiConsumerFilter", {"setSizeInPixels:"});
}

}  // namespace
}  // namespace tessera
