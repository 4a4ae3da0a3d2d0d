#include "imaging/filters/analysis/PXImageAverageColor.h"

#include <cmath>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr const char* kAverageColorFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying highp vec2 upperLeftInputTextureCoordinate; varying highp vec2 upperRightInputTextureCoordinate;
    varying highp vec2 lowerLeftInputTextureCoordinate; varying highp vec2 lowerRightInputTextureCoordinate;
    void main() {
      highp vec4 upperLeftColor = texture2D(inputImageTexture, upperLeftInputTextureCoordinate);
      highp vec4 upperRightColor = texture2D(inputImageTexture, upperRightInputTextureCoordinate);
      highp vec4 lowerLeftColor = texture2D(inputImageTexture, lowerLeftInputTextureCoordinate);
      highp vec4 lowerRightColor = texture2D(inputImageTexture, lowerRightInputTextureCoordinate);
      gl_FragColor = 0.25 * (upperLeftColor + upperRightColor + lowerLeftColor + lowerRightColor);
    });

// The number of whole quarterings a side of `length` pixels allows.
int quarterings(double length) {
  int count = 0;
  for (double remaining = std::floor(length); remaining >= 4.0; remaining = std::floor(remaining / 4.0)) ++count;
  return count;
}

}  // namespace

const char* const averageColorVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate;
    uniform float texelWidth; uniform float texelHeight;
    varying vec2 upperLeftInputTextureCoordinate; varying vec2 upperRightInputTextureCoordinate;
    varying vec2 lowerLeftInputTextureCoordinate; varying vec2 lowerRightInputTextureCoordinate;
    void main() {
      gl_Position = position;
      upperLeftInputTextureCoordinate = inputTextureCoordinate.xy + vec2(-texelWidth, -texelHeight);
      upperRightInputTextureCoordinate = inputTextureCoordinate.xy + vec2(texelWidth, -texelHeight);
      lowerLeftInputTextureCoordinate = inputTextureCoordinate.xy + vec2(-texelWidth, texelHeight);
      lowerRightInputTextureCoordinate = inputTextureCoordinate.xy + vec2(texelWidth, texelHeight);
    });

std::shared_ptr<PXImageAverageColor> PXImageAverageColor::create() {
  auto filter = allocate<PXImageAverageColor>();
  filter->init();
  return filter;
}

void PXImageAverageColor::init() { initWithFragmentShaderFromString(kAverageColorFragmentShaderText); }

void PXImageAverageColor::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  initWithVertexShaderFromString(averageColorVertexShaderText, fragmentShaderString);
  texelWidthUniform_ = uniformIndex("texelWidth");
  texelHeightUniform_ = uniformIndex("texelHeight");
  setFrameProcessingCompletionBlock([](PXImageOutput& output, const media::MediaTime& frameTime) {
    static_cast<PXImageAverageColor&>(output).extractAverageColorAtFrameTime(frameTime);
  });
}

PXImageAverageColor::ColorAverageProcessingFinishedBlock PXImageAverageColor::colorAverageProcessingFinishedBlock()
    const {
  base::MutexLock lock(blockMutex_);
  return colorAverageProcessingFinishedBlock_;
}

void PXImageAverageColor::setColorAverageProcessingFinishedBlock(ColorAverageProcessingFinishedBlock block) {
  base::MutexLock lock(blockMutex_);
  colorAverageProcessingFinishedBlock_ = std::move(block);
}

void PXImageAverageColor::setInputRotation(GPUTextureRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(GPUTextureRotationNone, textureIndex);
}

void PXImageAverageColor::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (preventRendering_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  outputFramebuffer_.reset();
  const ui::Size inputSize = inputTextureSize_;
  if (!firstInputFramebuffer_ || !(inputSize.width >= 1.0 && inputSize.height >= 1.0)) {
    // Nothing to measure: no frame is passed on and none is reported.
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  PXImageContext::setActiveShaderProgram(filterProgram_);
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);

  const std::shared_ptr<PXImageFramebufferCache> cache = PXImageContext::sharedFramebufferCache();
  // A full-frame quad drawn without blending writes every pixel of a stage:
  // a clear first would only add a pass over the whole target. Only a
  // partial quad, or no program to draw with, needs the rest cleared black.
  const bool drawCovers = drawCoversOutput(filterProgram_.get(), vertices);
  // One stage: a framebuffer of `size`, each pixel the mean of four samples
  // `offset` of a stage texel around its centre, read from `texture`.
  auto drawStage = [&](ui::Size size, uint32_t texture, double offset) {
    if (outputFramebuffer_) outputFramebuffer_->unlock();
    outputFramebuffer_ = cache->fetchFramebufferForSize(size, outputTextureOptions_, false);
    outputFramebuffer_->activateFramebuffer();
    if (!drawCovers) {
      glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(filterInputTextureUniform_, 2);
    glUniform1f(texelWidthUniform_, static_cast<GLfloat>(offset / size.width));
    glUniform1f(texelHeightUniform_, static_cast<GLfloat>(offset / size.height));
    if (filterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    finalStageSize_ = size;
  };

  uint32_t currentTexture = firstInputFramebuffer_->texture();
  const int stages = std::min(quarterings(inputSize.width), quarterings(inputSize.height));
  for (int stage = 0; stage < stages; ++stage) {
    const double divisor = std::pow(4.0, stage + 1);
    const ui::Size stageSize{std::floor(inputSize.width / divisor), std::floor(inputSize.height / divisor)};
    if (stageSize.width < 2.0 || stageSize.height < 2.0) break;
    // A quarter of a stage texel is one texel of the stage before: the four
    // linear samples then fall between texel pairs and weigh the whole 4 x 4
    // block under the pixel equally. (Half a stage texel would land on the
    // block's edges and read its neighbours' texels instead of its middle.)
    drawStage(stageSize, currentTexture, 0.25);
    currentTexture = outputFramebuffer_->texture();
  }
  if (!outputFramebuffer_) {
    // Too small to quarter: the image itself is the last stage. The four
    // samples coincide at each texel's centre, so the draw copies it (and
    // applies this filter's per-pixel step, such as the luminance).
    drawStage(ui::Size{std::floor(inputSize.width), std::floor(inputSize.height)}, currentTexture, 0.0);
  }
  holdForCapture(outputFramebuffer_);
  firstInputFramebuffer_->unlock();
  signalCaptureIfArmed();
}

size_t PXImageAverageColor::readFinalStage() {
  if (!outputFramebuffer_) return 0;
  const ui::Size size = outputFramebuffer_->size();
  const size_t count = static_cast<size_t>(std::llround(size.width * size.height));
  // Sized for this frame's last stage: a larger one later gets a larger buffer.
  rawImagePixels_.resize(count * 4);
  if (count == 0) return 0;
  PXImageContext::useImageProcessingContext();
  outputFramebuffer_->activateFramebuffer();
  glReadPixels(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), GL_RGBA, GL_UNSIGNED_BYTE,
               rawImagePixels_.data());
  return count;
}

void PXImageAverageColor::extractAverageColorAtFrameTime(const media::MediaTime& frameTime) {
  const size_t count = readFinalStage();
  if (count == 0) return;
  uint64_t sums[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < count; ++i) {
    for (size_t c = 0; c < 4; ++c) sums[c] += rawImagePixels_[i * 4 + c];
  }
  const double n = static_cast<double>(count);
  if (ColorAverageProcessingFinishedBlock block = colorAverageProcessingFinishedBlock()) {
    block(sums[0] / n / 255.0, sums[1] / n / 255.0, sums[2] / n / 255.0, sums[3] / n / 255.0, frameTime);
  }
}

PXIMAGE_REGISTER_FILTER(PXImageAverageColor);

}  // namespace tessera
