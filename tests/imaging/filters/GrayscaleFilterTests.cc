// The grayscale filter against the luminance weights, and its refusal to
// draw an input that is monochrome already.
#include "imaging/filters/color/PXImageGrayscaleFilter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// Checks the filter in two ways: by its drawn pixels, and by what it passes on when it declines to
// draw. The first test plants pure primaries, white and a row of varied alpha in a noise image,
// works out each grey on the CPU and compares the rendered result. The second plays the part of an
// upstream source on the processing queue: it fills a framebuffer, flags the input as monochrome,
// hands over size, buffer and frame in that order, then inspects the sink and the buffer's
// reference count. The same filter then renders in colour, so the flag must not stick.
TEST(GrayscaleFilterTest, LuminanceUsesTheSharedWeights) {
  ReferenceImage input = test::noiseImage(10, 6, 9);
  input.fill(0, 0, 1, 1, 255, 0, 0, 255);
  input.fill(1, 0, 2, 1, 0, 255, 0, 255);
  input.fill(2, 0, 3, 1, 0, 0, 255, 255);
  input.fill(3, 0, 4, 1, 255, 255, 255, 31);
  for (int x = 0; x < 10; ++x) input.at(x, 5)[3] = static_cast<uint8_t>(x * 25);

  ReferenceImage expected(10, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 10; ++x) {
      const uint8_t* in = input.at(x, y);
      const float luminance = (0.2125f * in[0] + 0.7154f * in[1] + 0.0721f * in[2]) / 255.0f;
      // The weights sum to 1, so white comes to 255 and the cap only absorbs float rounding. Red
      // alone gives 0.2125 * 255 = 54.19, rounded to 54.
      const uint8_t grey = static_cast<uint8_t>(std::lround(std::fmin(luminance, 1.0f) * 255));
      // Alpha is copied and grey is not scaled by it, so even the pixel with alpha 0 in the bottom
      // row must keep its grey.
      expected.fill(x, y, x + 1, y + 1, grey, grey, grey, in[3]);
    }
  }
  auto filter = PXImageGrayscaleFilter::create();
  EXPECT_FALSE(filter->wantsMonochromeInput());
  EXPECT_FALSE(filter->providesMonochromeOutput());
  const ReferenceImage output = test::renderThrough(filter, input);
  EXPECT_LE(output.maximumDifference(expected), 1);
  // Pure red, green and blue: 0.2125, 0.7154 and 0.0721 grey.
  EXPECT_EQ(output.at(0, 0)[0], 54);
  EXPECT_EQ(output.at(1, 0)[0], 182);
  EXPECT_EQ(output.at(2, 0)[0], 18);
  EXPECT_EQ(output.at(3, 0)[3], 31);
}

TEST(GrayscaleFilterTest, AMonochromeInputIsGivenBackUndrawn) {
  auto filter = PXImageGrayscaleFilter::create();
  auto sink = std::make_shared<test::PixelSink>();
  filter->addTarget(sink);
  std::shared_ptr<PXImageFramebuffer> input;
  const ui::Size size{4, 4};
  // The block runs synchronously, so capturing locals by reference is sound. The context has to be
  // current before the buffer is fetched and the GL calls are made.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    input = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(size, true);
    glBindTexture(GL_TEXTURE_2D, input->texture());
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, test::noiseImage(4, 4, 2).rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    filter->setCurrentlyReceivingMonochromeInput(true);
    filter->setInputSize(size, 0);
    filter->setInputFramebuffer(input, 0);
    // The test drops its own hold before the frame arrives, so the zero count checked below shows
    // that nothing kept the buffer afterwards.
    input->unlock();
    filter->newFrameReadyAtTime(media::MediaTime::make(1, 30), 0);
  });
  EXPECT_EQ(sink->frames, 1);
  EXPECT_EQ(sink->lastFrame.width, 0);  // nothing drawn, nothing handed on
  EXPECT_EQ(input->framebufferReferenceCount(), 0u);

  // Colour again: drawn as usual.
  filter->setCurrentlyReceivingMonochromeInput(false);
  const ReferenceImage output = test::renderThrough(filter, test::noiseImage(4, 4, 2));
  EXPECT_EQ(output.width, 4);
}

}  // namespace
}  // namespace tessera
