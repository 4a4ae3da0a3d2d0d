/*
 * Resamples an image in two passes with the same nine-tap kernel, first vertically into an
 * intermediate and then horizontally to the output size. The unscaled input size, recorded in
 * setInputSize(), drives both the tap spacing and the intermediate's width. The input rotation is
 * applied in the first pass only, so everything after it works on an upright image. Each
 * framebuffer is unlocked once the pass that reads it has been drawn.
 */
#include "imaging/filters/resample/PXImageLanczosResamplingFilter.h"

#include <string>

#include "imaging/filters/blur/NineTapShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// Centre weight first, then one weight for each pair of taps going outwards. They sum to about
// one, 0.38026 + 2 x 0.30986 = 0.99998, so flat areas keep their brightness. The negative outer
// weights give the sharper edges.
constexpr NineTapWeights kLanczosWeights = {0.38026f, 0.27667f, 0.08074f, -0.02612f, -0.02143f};

// The unscaled input as the output sees it: turned when the rotation turns it.
ui::Size turned(ui::Size size, GPUTextureRotation rotation) {
  if (GPUTextureRotationSwapsWidthAndHeight(rotation)) return ui::Size{size.height, size.width};
  return size;
}

}  // namespace

std::shared_ptr<PXImageLanczosResamplingFilter> PXImageLanczosResamplingFilter::create() {
  auto filter = allocate<PXImageLanczosResamplingFilter>();
  filter->init();
  return filter;
}

void PXImageLanczosResamplingFilter::init() {
  static const std::string vertexShaderText = nineTapVertexShaderText(
      "uniform float texelWidthOffset; uniform float texelHeightOffset;", "vec2(texelWidthOffset, texelHeightOffset)");
  static const std::string fragmentShaderText =
      "precision highp float; uniform sampler2D inputImageTexture; varying vec2 textureCoordinate; "
      "varying vec2 blurCoordinates[9]; void main() { lowp vec4 fragmentColor = " +
      nineTapWeightedSumText(kLanczosWeights, nineTapVaryingSample) + "; gl_FragColor = fragmentColor; }";
  initWithFirstStageVertexShaderFromString(vertexShaderText, fragmentShaderText, vertexShaderText,
                                           fragmentShaderText);
}

// The size is stored before the base call, so that any set-up reached from there already works
// with the new value.
void PXImageLanczosResamplingFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  originalImageSize_ = newSize;
  PXImageTwoPassTextureSamplingFilter::setInputSize(newSize, textureIndex);
}

void PXImageLanczosResamplingFilter::setupFilterForSize(ui::Size) {
  performSyncOnProcessingQueue([&] {
    // Steps of one texel of the unscaled input. The first pass reads the
    // input texture, along the axis that becomes the output's vertical: the
    // texture's x axis for a turned input, so its step is one texel of the
    // input's width. The second pass reads the intermediate, which is
    // already upright and as wide as the turned input.
    const ui::Size original = turned(originalImageSize_, inputRotation_);
    // Without a usable size the last offsets stay, which also avoids dividing by zero.
    if (!(original.width > 0.0 && original.height > 0.0)) return;
    // For a 4000 x 3000 texture, an upright input steps 1/3000 in y here and 1/4000 in x in the
    // second pass. A turned one counts as 3000 x 4000, so it steps 1/4000 along the texture's x
    // here and 1/3000 in the second pass.
    if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
      verticalPassTexelWidthOffset_ = static_cast<float>(1.0 / original.height);
      verticalPassTexelHeightOffset_ = 0.0f;
    } else {
      verticalPassTexelWidthOffset_ = 0.0f;
      verticalPassTexelHeightOffset_ = static_cast<float>(1.0 / original.height);
    }
    horizontalPassTexelWidthOffset_ = static_cast<float>(1.0 / original.width);
    horizontalPassTexelHeightOffset_ = 0.0f;
  });
}

ui::Size PXImageLanczosResamplingFilter::intermediateSize() const {
  // Upright: the turned input's width, the output's height.
  const ui::Size original = turned(originalImageSize_, inputRotation_);
  // A 4000 x 3000 upright input with a 1000 x 750 output gives 4000 x 750: only the height has
  // been reduced so far.
  return ui::Size{original.width, sizeOfFBO().height};
}

void PXImageLanczosResamplingFilter::renderToTextureWithVertices(const float* vertices,
                                                                 const float* textureCoordinates) {
  // The input's lock is given back even when nothing is drawn; otherwise the framebuffer would
  // stay locked.
  if (preventRendering_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  const std::shared_ptr<PXImageFramebufferCache> cache = PXImageContext::sharedFramebufferCache();

  // First pass: the input, with its rotation, resampled vertically only.
  PXImageContext::setActiveShaderProgram(filterProgram_);
  outputFramebuffer_ = cache->fetchFramebufferForSize(intermediateSize(), outputTextureOptions_, false);
  outputFramebuffer_->activateFramebuffer();
  // The program must already be active, because glUniform calls write to the current program.
  setUniformsForProgramAtIndex(0);
  glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
  glClear(GL_COLOR_BUFFER_BIT);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, firstInputFramebuffer_ ? firstInputFramebuffer_->texture() : 0);
  glUniform1i(filterInputTextureUniform_, 2);
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);
  if (filterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // The input is released only after the draw that samples it, and before the second framebuffer
  // is fetched.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  firstInputFramebuffer_.reset();

  // Second pass: the intermediate, upright, resampled horizontally to the
  // output size.
  PXImageContext::setActiveShaderProgram(secondFilterProgram_);
  // Clears units 2 and 3 so that neither still has a texture bound that the next framebuffer might
  // render into; sampling a texture while drawing to it is undefined in GL.
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, 0);
  secondOutputFramebuffer_ = cache->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
  secondOutputFramebuffer_->activateFramebuffer();
  holdForCapture(secondOutputFramebuffer_);
  setUniformsForProgramAtIndex(1);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
  glUniform1i(secondFilterInputTextureUniform_, 3);
  glVertexAttribPointer(static_cast<GLuint>(secondFilterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  // The first pass has already turned the image, so rotated coordinates here would turn it twice.
  glVertexAttribPointer(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(GPUTextureRotationNone));
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (secondFilterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  // The intermediate has served its purpose once the second draw is issued. The result stays in
  // secondOutputFramebuffer_, and the capture is signalled last, when that result has been drawn.
  outputFramebuffer_->unlock();
  outputFramebuffer_.reset();
  signalCaptureIfArmed();
}

PXIMAGE_REGISTER_FILTER(PXImageLanczosResamplingFilter);

}  // namespace tessera
