#include "imaging/filters/analysis/PXImageHistogramFilter.h"

#include <algorithm>
#include <string>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr ui::Size kHistogramSize{256.0, 3.0};
// The longest distance between two vertices GL is asked to accept; sampling
// sparser than that goes through a packed copy.
constexpr uint64_t kLongestVertexStride = 2048;

// A point per sampled pixel on texel `level` of the middle row. "position"
// carries the pixel's bytes as they lie in memory, B, G, R, A, not
// normalised: its z is red, y green and x blue.
//
// The point goes to the texel's centre, half a texel (0.5 x 2/256) right of
// level x 2/256: a one-texel point centred on the texel's left edge touches
// two texel centres at once only on that edge, and the rasteriser gives it
// to the texel on the left, which moved every count down one level and lost
// level 0. A luminance that is not a whole number lands on the nearest level.
std::string histogramVertexShaderText(const char* colorFactor, const char* level) {
  return std::string("attribute vec4 position; varying vec3 colorFactor; void main() { colorFactor = ") +
         colorFactor + "; vec4 pixel = position.zyxw; gl_Position = vec4(-1.0 + ((" + level +
         " + 0.5) * 0.0078125), 0.0, 0.0, 1.0); gl_PointSize = 1.0; }";
}

const std::string& vertexShaderForType(PXImageHistogramChannel type) {
  static const std::string red = histogramVertexShaderText("vec3(1.0, 0.0, 0.0)", "pixel.r");
  static const std::string green = histogramVertexShaderText("vec3(0.0, 1.0, 0.0)", "pixel.g");
  static const std::string blue = histogramVertexShaderText("vec3(0.0, 0.0, 1.0)", "pixel.b");
  static const std::string luminance =
      histogramVertexShaderText("vec3(1.0, 1.0, 1.0)", "dot(pixel.rgb, vec3(0.2125, 0.7154, 0.0721))");
  switch (type) {
    case PXImageHistogramGreen:
      return green;
    case PXImageHistogramBlue:
      return blue;
    case PXImageHistogramLuminance:
      return luminance;
    default:
      return red;
  }
}

// One 8-bit step per point.
constexpr const char* kHistogramFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying lowp vec3 colorFactor;
    void main() { gl_FragColor = vec4(colorFactor * 0.00390625, 1.0); });

PXImageHistogramChannel knownType(int32_t type) {
  if (type < PXImageHistogramRed || type > PXImageHistogramLuminance) return PXImageHistogramRGB;
  return static_cast<PXImageHistogramChannel>(type);
}

}  // namespace

std::shared_ptr<PXImageHistogramFilter> PXImageHistogramFilter::create() {
  return createWithHistogramType(PXImageHistogramRGB);
}

std::shared_ptr<PXImageHistogramFilter> PXImageHistogramFilter::createWithHistogramType(int32_t newHistogramType) {
  auto filter = allocate<PXImageHistogramFilter>();
  filter->initWithHistogramType(newHistogramType);
  return filter;
}

void PXImageHistogramFilter::initWithHistogramType(int32_t newHistogramType) {
  histogramType_ = knownType(newHistogramType);
  initWithVertexShaderFromString(vertexShaderForType(histogramType_), kHistogramFragmentShaderText);
  if (histogramType_ != PXImageHistogramRGB) return;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    const std::shared_ptr<PXImageContext>& context = PXImageContext::sharedImageProcessingContext();
    secondFilterProgram_ = context->programForVertexShaderString(vertexShaderForType(PXImageHistogramGreen),
                                                                 kHistogramFragmentShaderText);
    thirdFilterProgram_ = context->programForVertexShaderString(vertexShaderForType(PXImageHistogramBlue),
                                                                kHistogramFragmentShaderText);
    initializeSecondaryAttributes();
    for (std::shared_ptr<GLProgram>* program : {&secondFilterProgram_, &thirdFilterProgram_}) {
      *program = linkedProgram(*program, [](GLProgram&) {});
    }
    if (secondFilterProgram_) {
      secondFilterPositionAttribute_ = static_cast<int32_t>(secondFilterProgram_->attributeIndex("position"));
      PXImageContext::setActiveShaderProgram(secondFilterProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
    }
    if (thirdFilterProgram_) {
      thirdFilterPositionAttribute_ = static_cast<int32_t>(thirdFilterProgram_->attributeIndex("position"));
      PXImageContext::setActiveShaderProgram(thirdFilterProgram_);
      glEnableVertexAttribArray(static_cast<GLuint>(thirdFilterPositionAttribute_));
    }
  });
}

void PXImageHistogramFilter::initializeSecondaryAttributes() {
  // Adding to a program that is linked already changes nothing.
  if (secondFilterProgram_ && !secondFilterProgram_->initialized()) secondFilterProgram_->addAttribute("position");
  if (thirdFilterProgram_ && !thirdFilterProgram_->initialized()) thirdFilterProgram_->addAttribute("position");
}

ui::Size PXImageHistogramFilter::sizeOfFBO() const { return kHistogramSize; }

ui::Size PXImageHistogramFilter::outputFrameSize() const { return kHistogramSize; }

void PXImageHistogramFilter::setInputSize(ui::Size newSize, int64_t) {
  if (preventRendering_) return;
  inputTextureSize_ = newSize;
}

void PXImageHistogramFilter::setInputRotation(GPUTextureRotation, int64_t) { inputRotation_ = GPUTextureRotationNone; }

void PXImageHistogramFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) {
  renderToTextureWithVertices(nullptr, nullptr);
  informTargetsAboutNewFrameAtTime(frameTime);
}

void PXImageHistogramFilter::renderToTextureWithVertices(const float*, const float*) {
  if (preventRendering_) {
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }
  PXImageContext::useImageProcessingContext();
  glFinish();
  // The count comes from the bytes actually read, so no point can lie past
  // them whatever size was announced.
  size_t pixelCount = 0;
  vertexSamplingCoordinates_ = nullptr;
  if (firstInputFramebuffer_) {
    vertexSamplingCoordinates_ = firstInputFramebuffer_->byteBuffer();
    const ui::Size size = firstInputFramebuffer_->size();
    if (vertexSamplingCoordinates_ != nullptr) pixelCount = static_cast<size_t>(size.width) * size_t(size.height);
  }

  outputFramebuffer_ =
      PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
  outputFramebuffer_->activateFramebuffer();
  holdForCapture(outputFramebuffer_);

  PXImageContext::setActiveShaderProgram(filterProgram_);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE);
  glEnable(GL_BLEND);

  drawPoints(filterProgram_, filterPositionAttribute_, vertexSamplingCoordinates_, pixelCount);
  if (histogramType_ == PXImageHistogramRGB) {
    drawPoints(secondFilterProgram_, secondFilterPositionAttribute_, vertexSamplingCoordinates_, pixelCount);
    drawPoints(thirdFilterProgram_, thirdFilterPositionAttribute_, vertexSamplingCoordinates_, pixelCount);
  }

  glDisable(GL_BLEND);
  vertexSamplingCoordinates_ = nullptr;
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  signalCaptureIfArmed();
}

void PXImageHistogramFilter::drawPoints(const std::shared_ptr<GLProgram>& program, int32_t positionAttribute,
                                        const uint8_t* pixels, size_t pixelCount) {
  const uint64_t factor = std::max<uint64_t>(downsamplingFactor_.load(), 1);
  const uint64_t pointCount = pixelCount / factor;
  if (!program || pixels == nullptr || pointCount == 0) return;
  PXImageContext::setActiveShaderProgram(program);

  const uint8_t* vertices = pixels;
  GLsizei stride = static_cast<GLsizei>(factor * 4);
  if (factor * 4 > kLongestVertexStride) {
    sampledPixels_.resize(pointCount * 4);
    for (uint64_t i = 0; i < pointCount; ++i) {
      const uint8_t* pixel = pixels + i * factor * 4;
      std::copy(pixel, pixel + 4, sampledPixels_.begin() + static_cast<ptrdiff_t>(i * 4));
    }
    vertices = sampledPixels_.data();
    stride = 4;
  }

  // Vertex arrays are context state: arrays other filters enabled point at
  // their four-vertex quads, far shorter than this draw. They are switched
  // off for it and back on after.
  static const GLint attributeCount = [] {
    GLint count = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &count);
    return count;
  }();
  std::vector<GLuint> switchedOff;
  for (GLint i = 0; i < attributeCount; ++i) {
    if (i == positionAttribute) continue;
    GLint enabled = 0;
    glGetVertexAttribiv(static_cast<GLuint>(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    if (enabled != 0) {
      glDisableVertexAttribArray(static_cast<GLuint>(i));
      switchedOff.push_back(static_cast<GLuint>(i));
    }
  }
  glEnableVertexAttribArray(static_cast<GLuint>(positionAttribute));
  glVertexAttribPointer(static_cast<GLuint>(positionAttribute), 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, vertices);
  glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(pointCount));
  for (GLuint i : switchedOff) glEnableVertexAttribArray(i);
}

PXIMAGE_REGISTER_FILTER(PXImageHistogramFilter,
                        {"setDownsamplingFactor:", &PXImageHistogramFilter::setDownsamplingFactor});

}  // namespace tessera
