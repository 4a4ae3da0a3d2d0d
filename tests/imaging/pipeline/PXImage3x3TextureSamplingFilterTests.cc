#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::at;
using test::TestImageSource;
using test::TestSink;

using test::renderThrough;

// A kernel with a single 1 picks one neighbour: this checks every one of the
// eight coordinates the vertex shader hands out, and the identity.
TEST(PXImage3x3ConvolutionFilterTest, EachKernelCellPicksItsNeighbour) {
  const ui::Image fixture = test::numberedImage(4, 3);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      SCOPED_TRACE(testing::Message() << "cell " << row << "," << column);
      GPUMatrix3x3 kernel{};
      float* cells = &kernel.one.one;
      cells[row * 3 + column] = 1.0f;
      auto filter = PXImage3x3ConvolutionFilter::create();
      if (row != 1 || column != 1) filter->setConvolutionKernel(kernel);  // the default is the identity
      const ui::Image out = renderThrough(filter, fixture);
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
          auto expected = at(fixture, std::clamp(x + column - 1, 0, 3), std::clamp(y + row - 1, 0, 2));
          expected[3] = at(fixture, x, y)[3];
          EXPECT_EQ(at(out, x, y), expected) << x << "," << y;
        }
      }
    }
  }
}

// For an input turned on its side the steps are exchanged, so a neighbour is
// still exactly one input texel away: the left cell picks the output pixel
// above (the input's columns run down the output after a right turn).
TEST(PXImage3x3ConvolutionFilterTest, TurnedInputStepsOneInputTexel) {
  const ui::Image fixture = test::numberedImage(4, 3);
  const ui::Image turned = renderThrough(PXImageFilter::create(), fixture, GPUTextureRotationRight);
  auto filter = PXImage3x3ConvolutionFilter::create();
  filter->setConvolutionKernel(GPUMatrix3x3{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}});
  const ui::Image out = renderThrough(filter, fixture, GPUTextureRotationRight);
  ASSERT_EQ(out.pixelWidth(), 3);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(at(out, x, y), at(turned, x, std::max(y - 1, 0))) << x << "," << y;
  }
}

TEST(PXImage3x3TextureSamplingFilterTest, ExplicitTexelSizeStopsFollowingTheInput) {
  auto filter = PXImage3x3ConvolutionFilter::create();
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{100, 50}, 0); });
  EXPECT_DOUBLE_EQ(filter->texelWidth(), 0.01);
  EXPECT_DOUBLE_EQ(filter->texelHeight(), 0.02);
  filter->setTexelWidth(0.5);
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{640, 480}, 0); });
  EXPECT_EQ(filter->texelWidth(), 0.5);
  EXPECT_DOUBLE_EQ(filter->texelHeight(), 0.02);
}

}  // namespace
}  // namespace tessera
