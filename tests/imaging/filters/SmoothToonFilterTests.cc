/*
 * Renders a small synthetic picture through the smooth toon filter and compares it with a CPU
 * reference that blurs first and toons second. A second test checks that the group's properties
 * and those of its blur and toon filters stay one and the same, whichever side sets them.
 */
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"

#include <gtest/gtest.h>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/stylize/PXImageToonFilter.h"

namespace tessera {
namespace {

using test::ReferenceImage;

TEST(SmoothToonFilterTest, BlursThenToons) {
  // A red disc on a dark ground with noise on top: the blur removes the
  // noise's edges, the toon filter outlines the disc.
  ReferenceImage input = test::noiseImage(48, 40, 21);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 48; ++x) {
      uint8_t* p = input.at(x, y);
      const bool inside = (x - 24) * (x - 24) + (y - 20) * (y - 20) < 12 * 12;
      // Only red carries the disc. The noise adds 0 to 6, so red is 30 to 36 outside and 220 to
      // 226 inside, which cannot overflow a byte.
      p[0] = static_cast<uint8_t>((inside ? 220 : 30) + p[0] % 7);
      p[1] = static_cast<uint8_t>(90 + p[1] % 7);
      p[2] = static_cast<uint8_t>(150 + p[2] % 7);
    }
  }
  auto filter = PXImageSmoothToonFilter::create();
  std::vector<bool> uncertain;
  // The filter keeps its defaults, so 2.0 here and 0.2 and 10 below must change along with them.
  const ReferenceImage blurred = test::separableBlurReference(input, BlurKernel::gaussianWeights(4, 2.0));
  const ReferenceImage expected = test::toonReference(blurred, 0.2f, 10.0f, &uncertain);
  const ReferenceImage output = test::renderThrough(filter, input);

  EXPECT_LE(output.maximumDifference(expected, &uncertain), 1);
  // Masked pixels escape the comparison above, so fewer than 192 of the 1920 may be uncertain.
  EXPECT_LT(std::count(uncertain.begin(), uncertain.end(), true), 48 * 40 / 10);
  // The outline is there; the noise alone, after the blur, draws none.
  EXPECT_EQ(output.at(24, 20 - 12)[0], 0);
  EXPECT_NE(output.at(5, 5)[1], 0);
  // Skipping the blur must change the result clearly, or the comparison could not tell that it
  // ran.
  EXPECT_GT(test::toonReference(input, 0.2f, 10.0f).maximumDifference(expected), 100);
}

TEST(SmoothToonFilterTest, PropertiesAreTheMembers) {
  auto filter = PXImageSmoothToonFilter::create();
  EXPECT_EQ(filter->blurRadiusInPixels(), 2.0);
  EXPECT_EQ(filter->threshold(), 0.2);
  EXPECT_EQ(filter->quantizationLevels(), 10.0);
  EXPECT_EQ(filter->filterCount(), 2u);
  EXPECT_EQ(filter->terminalFilter(), filter->toonFilter());
  ASSERT_EQ(filter->initialFilters().size(), 1u);
  EXPECT_EQ(filter->initialFilters()[0], filter->blurFilter());

  filter->setThreshold(1.0);
  filter->setQuantizationLevels(8.0);
  filter->setTexelWidth(0.01);
  filter->setTexelHeight(0.02);
  EXPECT_EQ(filter->toonFilter()->threshold(), 1.0);
  EXPECT_EQ(filter->toonFilter()->quantizationLevels(), 8.0);
  EXPECT_EQ(filter->toonFilter()->texelWidth(), 0.01);
  EXPECT_EQ(filter->toonFilter()->texelHeight(), 0.02);
  // Set behind the group's back: a copy kept in the group would still read 1.0.
  filter->toonFilter()->setThreshold(0.5);
  EXPECT_EQ(filter->threshold(), 0.5);

  // A new radius builds new blur shaders once; the same radius again builds none.
  const std::shared_ptr<GLProgram> initial = filter->blurFilter()->filterProgram();
  // Holding the old program keeps its address from being reused, so unequal pointers do mean a new
  // program.
  filter->setBlurRadiusInPixels(6.0);
  const std::shared_ptr<GLProgram> radiusSix = filter->blurFilter()->filterProgram();
  EXPECT_NE(radiusSix, initial);
  EXPECT_EQ(filter->blurRadiusInPixels(), 6.0);
  filter->setBlurRadiusInPixels(6.0);
  EXPECT_EQ(filter->blurFilter()->filterProgram(), radiusSix);
  filter->blurFilter()->setBlurRadiusInPixels(3.0);
  EXPECT_EQ(filter->blurRadiusInPixels(), 3.0);
}

}  // namespace
}  // namespace tessera
