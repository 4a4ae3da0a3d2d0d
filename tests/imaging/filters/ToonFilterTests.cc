/*
 * Renders small synthetic images through the toon filter and holds the result to a CPU reference,
 * within one 8-bit level. fieldsImage puts a vertical step in one channel, the case table sets
 * threshold and levels, and blackPixels tells whether edges were painted. A second test covers the
 * defaults and the texel size taken from the input size.
 */
#include "imaging/filters/stylize/PXImageToonFilter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// Flat colour fields whose channels sit well inside a posterising step, cut
// by edges of the kinds the filter must and must not see.
ReferenceImage fieldsImage(int edgeChannel, uint8_t low, uint8_t high) {
  ReferenceImage image(24, 16);
  image.fill(0, 0, 24, 16, 66, 130, 61, 255);  // 0.26 -> 0.3, 0.51 -> 0.5, 0.24 -> 0.2
  for (int y = 0; y < 16; ++y) {
    for (int x = 12; x < 24; ++x) image.at(x, y)[edgeChannel] = high;
    for (int x = 0; x < 12; ++x) image.at(x, y)[edgeChannel] = low;
  }
  // A lower band, translucent, in other green and blue: no red changes there.
  for (int y = 12; y < 16; ++y) {
    for (int x = 0; x < 24; ++x) {
      uint8_t* p = image.at(x, y);
      // The channel under test is skipped, so its step runs on through the band to the bottom row.
      if (edgeChannel != 1) p[1] = 20;
      if (edgeChannel != 2) p[2] = 100;
      p[3] = 180;
    }
  }
  return image;
}

// Alpha is ignored. Flat areas cannot count here: with red at 0, green 130 (20 in the band) still
// rounds to a non-zero step, so black means a painted edge.
size_t blackPixels(const ReferenceImage& image) {
  size_t count = 0;
  for (size_t i = 0; i < image.rgba.size(); i += 4) count += image.rgba[i] == 0 && image.rgba[i + 1] == 0 && image.rgba[i + 2] == 0;
  return count;
}

TEST(ToonFilterTest, PaintsEdgesBlackAndPosterisesFlatAreas) {
  struct Case {
    const char* name;
    ReferenceImage image;
    double threshold, levels;
    bool expectEdges;
  };
  // The faint step is 26/255, about 0.10, yet must show at threshold 0.2: the edge magnitude is
  // larger than the plain difference between neighbours.
  const Case cases[] = {
      {"red step at the defaults", fieldsImage(0, 0, 255), 0.2, 10.0, true},
      {"faint red step above the threshold", fieldsImage(0, 66, 92), 0.2, 10.0, true},
      {"red step at the camera's threshold and levels", fieldsImage(0, 10, 230), 1.0, 8.0, true},
      {"green step goes unseen", fieldsImage(1, 0, 255), 0.2, 10.0, false},
      {"blue step goes unseen", fieldsImage(2, 0, 255), 0.2, 10.0, false},
      {"threshold above any magnitude", fieldsImage(0, 0, 255), 4.5, 10.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = PXImageToonFilter::create();
    filter->setThreshold(c.threshold);
    filter->setQuantizationLevels(c.levels);
    std::vector<bool> uncertain;
    const ReferenceImage expected =
        test::toonReference(c.image, static_cast<float>(c.threshold), static_cast<float>(c.levels), &uncertain);
    const ReferenceImage output = test::renderThrough(filter, c.image);
    EXPECT_LE(output.maximumDifference(expected, &uncertain), 1);
    EXPECT_EQ(blackPixels(output) > 0, c.expectEdges);
    // No pixel may be marked uncertain, so the mask passed to the comparison above excuses
    // nothing.
    EXPECT_EQ(std::count(uncertain.begin(), uncertain.end(), true), 0);
  }
}

TEST(ToonFilterTest, DefaultsAndTexelSizes) {
  auto filter = PXImageToonFilter::create();
  EXPECT_EQ(filter->threshold(), 0.2);
  EXPECT_EQ(filter->quantizationLevels(), 10.0);
  // Runs synchronously, so the size is set before the getters below read it.
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{640, 480}, 0); });
  EXPECT_DOUBLE_EQ(filter->texelWidth(), 1.0 / 640);
  EXPECT_DOUBLE_EQ(filter->texelHeight(), 1.0 / 480);
}

}  // namespace
}  // namespace tessera
