/*
 * Gathers four neighbouring red values into the four channels of one output pixel. create() pairs
 * the vertex shader of the average-colour filter with a packing fragment shader and finds the two
 * step uniforms. The steps themselves depend on the input size, so they are sent from
 * setupFilterForSize and not at creation. sizeOfFBO and outputFrameSize report the reduced size.
 */
#include "imaging/filters/corners/PXImageColorPackingFilter.h"

#include "imaging/filters/analysis/PXImageAverageColor.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// The four varyings must match by name what averageColorVertexShaderText writes, or the program
// does not link. Only red is read, so the value to pack has to be in that channel.
constexpr const char* kColorPackingFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying highp vec2 upperLeftInputTextureCoordinate; varying highp vec2 upperRightInputTextureCoordinate;
    varying highp vec2 lowerLeftInputTextureCoordinate; varying highp vec2 lowerRightInputTextureCoordinate;
    void main() {
      float upperLeftIntensity = texture2D(inputImageTexture, upperLeftInputTextureCoordinate).r;
      float upperRightIntensity = texture2D(inputImageTexture, upperRightInputTextureCoordinate).r;
      float lowerLeftIntensity = texture2D(inputImageTexture, lowerLeftInputTextureCoordinate).r;
      float lowerRightIntensity = texture2D(inputImageTexture, lowerRightInputTextureCoordinate).r;
      gl_FragColor = vec4(upperLeftIntensity, upperRightIntensity, lowerLeftIntensity, lowerRightIntensity);
    });

}  // namespace

std::shared_ptr<PXImageColorPackingFilter> PXImageColorPackingFilter::create() {
  auto filter = allocate<PXImageColorPackingFilter>();
  filter->initWithVertexShaderFromString(averageColorVertexShaderText, kColorPackingFragmentShaderText);
  filter->texelWidthUniform_ = filter->uniformIndex("texelWidth");
  filter->texelHeightUniform_ = filter->uniformIndex("texelHeight");
  return filter;
}

void PXImageColorPackingFilter::setupFilterForSize(ui::Size) {
  // An empty input would divide by zero; the earlier steps stay in force instead. The negated test
  // also turns NaN away.
  if (!(inputTextureSize_.width > 0.0 && inputTextureSize_.height > 0.0)) return;
  // The centre of an output pixel lies where four input pixels meet. For a 640 wide input, output
  // pixel 0 is centred at 1/640; half a texel (0.5/640) either way hits the centres of input
  // pixels 0 and 1.
  texelWidth_ = 0.5 / inputTextureSize_.width;
  texelHeight_ = 0.5 / inputTextureSize_.height;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    PXImageContext::setActiveShaderProgram(filterProgram_);
    // Recorded, so a twin filter of another size sharing the program cannot
    // leave its step behind for this one's draws.
    const GLint widthUniform = texelWidthUniform_, heightUniform = texelHeightUniform_;
    const auto width = static_cast<GLfloat>(texelWidth_), height = static_cast<GLfloat>(texelHeight_);
    // The closures capture plain copies, so running them later does not depend on this filter's
    // members.
    setAndExecuteUniformStateCallbackAtIndex(widthUniform, filterProgram_,
                                             [widthUniform, width] { glUniform1f(widthUniform, width); });
    setAndExecuteUniformStateCallbackAtIndex(heightUniform, filterProgram_,
                                             [heightUniform, height] { glUniform1f(heightUniform, height); });
  });
}

ui::Size PXImageColorPackingFilter::sizeOfFBO() const {
  const ui::Size maximum = maximumOutputSize();
  // A zero maximum means no limit, and only the widths are compared. With a maximum of 1280 x 720,
  // a 1920 x 1080 input gives 1280 x 720, while a 1024 x 512 input gives 512 x 256.
  if (!maximum.isZero() && inputTextureSize_.width >= maximum.width) return maximum;
  return outputFrameSize();
}

ui::Size PXImageColorPackingFilter::outputFrameSize() const {
  return ui::Size{inputTextureSize_.width / 2.0, inputTextureSize_.height / 2.0};
}

PXIMAGE_REGISTER_FILTER(PXImageColorPackingFilter);

}  // namespace tessera
