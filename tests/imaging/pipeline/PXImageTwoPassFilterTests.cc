/*
 * Checks filters that draw in two passes, the second reading what the first produced. Pixels are
 * compared with a single-pass filter or with the product of two gains, which shows that rotation
 * is applied once, that each program keeps its own uniforms and that a capture returns the final
 * picture. The sampling filter's texel offsets are read directly, without drawing. Uniforms are
 * set per program, with an index looked up for that same program, before a frame is pushed.
 */
#include "imaging/pipeline/PXImageTwoPassFilter.h"

#include <gtest/gtest.h>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoPassTextureSamplingFilter.h"

namespace tessera {
namespace {

using test::at;
using test::TestImageSource;
using test::TestSink;

// Two different programs with a uniform of the same name: each pass scales
// the colour by its own "gain".
constexpr const char* kGainFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform highp float gain;
    void main() { gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).rgb * gain, 1.0); });
// Same arithmetic as the shader above, but with the factors swapped so that the text differs; the
// uniform test asserts that the two programs are distinct.
constexpr const char* kOtherGainFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform highp float gain;
    void main() { gl_FragColor = vec4(gain * texture2D(inputImageTexture, textureCoordinate).rgb, 1.0); });

// A second frame replays the recorded uniforms.
ui::Image renderTwiceThrough(const std::shared_ptr<PXImageFilter>& filter, const ui::Image& image,
                             GPUTextureRotation rotation = GPUTextureRotationNone) {
  return test::renderThrough(filter, image, rotation, nullptr, 2);
}

TEST(PXImageTwoPassFilterTest, CopyStagesApplyTheRotationOnce) {
  const ui::Image fixture = test::numberedImage(4, 3);
  // A half turn applied in both passes would cancel out, and a right turn applied twice would
  // leave the picture 4 x 3 and upside down, so either case exposes a second rotation.
  for (GPUTextureRotation rotation : {GPUTextureRotationNone, GPUTextureRotationRight, GPUTextureRotation180}) {
    SCOPED_TRACE(rotation);
    auto twoPass = PXImageTwoPassFilter::createWithFirstStageFragmentShaderFromString(passthroughFragmentShaderText,
                                                                                      passthroughFragmentShaderText);
    const ui::Image expected = renderTwiceThrough(PXImageFilter::create(), fixture, rotation);
    const ui::Image out = renderTwiceThrough(twoPass, fixture, rotation);
    // Sizes are asserted first because a right turn makes 4 x 3 into 3 x 4, and the loops index
    // both pictures by the size of one.
    ASSERT_EQ(out.pixelWidth(), expected.pixelWidth());
    ASSERT_EQ(out.pixelHeight(), expected.pixelHeight());
    for (int y = 0; y < out.pixelHeight(); ++y) {
      for (int x = 0; x < out.pixelWidth(); ++x) EXPECT_EQ(at(out, x, y), at(expected, x, y)) << x << "," << y;
    }
  }
}

TEST(PXImageTwoPassFilterTest, UniformsSetForTheSecondProgramStayWithTheSecondPass) {
  auto filter = PXImageTwoPassFilter::createWithFirstStageFragmentShaderFromString(kGainFragmentShaderText,
                                                                                   kOtherGainFragmentShaderText);
  ASSERT_NE(filter->filterProgram(), filter->secondFilterProgram());
  filter->setFloat(0.5f, filter->uniformIndex("gain"), filter->filterProgram());
  filter->setFloat(0.25f, filter->secondUniformIndex("gain"), filter->secondFilterProgram());
  const ui::Image out = renderTwiceThrough(filter, test::solidImage(2, 2, {200, 160, 80, 255}));
  // The gains multiply to 0.5 * 0.25 = 0.125, so 200, 160, 80 become 25, 20, 10. Had 0.25 reached
  // both passes, red would be 200 * 0.0625, about 12.
  EXPECT_EQ(at(out, 1, 1), (std::array<uint8_t, 4>{25, 20, 10, 255}));
}

TEST(PXImageTwoPassFilterTest, CaptureTakesTheSecondPassResult) {
  auto filter = PXImageTwoPassFilter::createWithFirstStageFragmentShaderFromString(kGainFragmentShaderText,
                                                                                   kOtherGainFragmentShaderText);
  filter->setFloat(0.5f, filter->uniformIndex("gain"), filter->filterProgram());
  filter->setFloat(0.5f, filter->secondUniformIndex("gain"), filter->secondFilterProgram());
  auto source = TestImageSource::create(test::solidImage(3, 2, {200, 160, 80, 255}));
  source->addTarget(filter);
  // Must precede the push: the request concerns the next frame, and the capture below reads that
  // frame's result.
  filter->useNextFrameForImageCapture();
  source->push();
  const ui::Image captured = filter->newCGImageFromCurrentlyProcessedOutput();
  ASSERT_FALSE(captured.isNull());
  // 200 * 0.5 * 0.5 = 50; the first pass alone would give 100, 80, 40.
  EXPECT_EQ(at(captured, 2, 1), (std::array<uint8_t, 4>{50, 40, 20, 255}));
}

TEST(PXImageTwoPassTextureSamplingFilterTest, OffsetsFollowSizeRotationAndSpacing) {
  struct Case {
    GPUTextureRotation rotation;
    double spacing;
    float verticalWidth, verticalHeight, horizontalWidth;
  };
  // For a 640 x 480 input the vertical pass normally steps 1/480 in height. With a right turn it
  // steps 1/640 along the width instead, because it reads the input before it is turned; the
  // horizontal pass then reads a picture 480 wide and steps 1/480.
  const Case cases[] = {
      {GPUTextureRotationNone, 1.0, 0.0f, 1.0f / 480, 1.0f / 640},
      {GPUTextureRotationRight, 1.0, 1.0f / 640, 0.0f, 1.0f / 480},
      {GPUTextureRotationNone, 2.0, 0.0f, 2.0f / 480, 2.0f / 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    auto filter = PXImageTwoPassTextureSamplingFilter::createWithFirstStageVertexShaderFromString(
        defaultVertexShaderText, passthroughFragmentShaderText, defaultVertexShaderText, kGainFragmentShaderText);
    EXPECT_EQ(filter->verticalTexelSpacing(), 1.0);
    performSyncOnProcessingQueue([&] {
      filter->setInputRotation(c.rotation, 0);
      filter->setInputSize(ui::Size{640, 480}, 0);
    });
    // Spacing changes after the size is known and must take effect without a new size: 2.0 turns
    // 1/480 into 2/480.
    filter->setVerticalTexelSpacing(c.spacing);
    filter->setHorizontalTexelSpacing(c.spacing);
    EXPECT_FLOAT_EQ(filter->verticalPassTexelWidthOffset(), c.verticalWidth);
    EXPECT_FLOAT_EQ(filter->verticalPassTexelHeightOffset(), c.verticalHeight);
    EXPECT_FLOAT_EQ(filter->horizontalPassTexelWidthOffset(), c.horizontalWidth);
    EXPECT_EQ(filter->horizontalPassTexelHeightOffset(), 0.0f);
  }
}

}  // namespace
}  // namespace tessera
