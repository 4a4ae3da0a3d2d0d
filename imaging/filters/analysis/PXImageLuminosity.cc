/*
 * Averages a frame's luminance by reducing it on the GPU and finishing the sum on the CPU. init()
 * installs the one reduction program and hooks extractLuminosityAtFrameTime() to the completion of
 * a frame; that method reads the last stage back, averages its pixels and hands the result to the
 * caller's closure. The closure may be swapped while a frame is in progress, so its getter and
 * setter go through blockMutex_.
 */
#include "imaging/filters/analysis/PXImageLuminosity.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// The luminance of a grey (l, l, l) is l, so one program serves every stage.
constexpr const char* kLuminosityFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying highp vec2 upperLeftInputTextureCoordinate; varying highp vec2 upperRightInputTextureCoordinate;
    varying highp vec2 lowerLeftInputTextureCoordinate; varying highp vec2 lowerRightInputTextureCoordinate;
    const highp vec3 W = vec3(0.2125, 0.7154, 0.0721);
    void main() {
      highp float upperLeftLuminance = dot(texture2D(inputImageTexture, upperLeftInputTextureCoordinate).rgb, W);
      highp float upperRightLuminance = dot(texture2D(inputImageTexture, upperRightInputTextureCoordinate).rgb, W);
      highp float lowerLeftLuminance = dot(texture2D(inputImageTexture, lowerLeftInputTextureCoordinate).rgb, W);
      highp float lowerRightLuminance = dot(texture2D(inputImageTexture, lowerRightInputTextureCoordinate).rgb, W);
      // One pure green sample among three black ones gives 0.25 * 0.7154, about 0.179.
      highp float luminosity =
          0.25 * (upperLeftLuminance + upperRightLuminance + lowerLeftLuminance + lowerRightLuminance);
      gl_FragColor = vec4(luminosity, luminosity, luminosity, 1.0);
    });

}  // namespace

std::shared_ptr<PXImageLuminosity> PXImageLuminosity::create() {
  auto filter = allocate<PXImageLuminosity>();
  filter->init();
  return filter;
}

void PXImageLuminosity::init() {
  initWithFragmentShaderFromString(kLuminosityFragmentShaderText);
  finalStageSize_ = ui::Size{};
  // The closure captures nothing and works on the output it is handed, so storing it in the filter
  // creates no ownership cycle.
  setFrameProcessingCompletionBlock([](PXImageOutput& output, const media::MediaTime& frameTime) {
    static_cast<PXImageLuminosity&>(output).extractLuminosityAtFrameTime(frameTime);
  });
}

PXImageLuminosity::LuminosityProcessingFinishedBlock PXImageLuminosity::luminosityProcessingFinishedBlock() const {
  base::MutexLock lock(blockMutex_);
  return luminosityProcessingFinishedBlock_;
}

// A frame that has already copied the old closure still calls it after this returns.
void PXImageLuminosity::setLuminosityProcessingFinishedBlock(LuminosityProcessingFinishedBlock block) {
  base::MutexLock lock(blockMutex_);
  luminosityProcessingFinishedBlock_ = std::move(block);
}

void PXImageLuminosity::extractLuminosityAtFrameTime(const media::MediaTime& frameTime) {
  const size_t count = readFinalStage();
  // An empty read-back reports nothing, which also keeps the division below away from zero.
  if (count == 0) return;
  uint64_t sum = 0;
  // The shader writes the same value to red, green and blue, so the first of a pixel's four bytes
  // is enough.
  for (size_t i = 0; i < count; ++i) sum += rawImagePixels_[i * 4];
  // The getter returns a copy and releases the lock, so the closure may itself call the setter
  // without deadlock.
  if (LuminosityProcessingFinishedBlock block = luminosityProcessingFinishedBlock()) {
    // Two pixels of 51 and 153 sum to 204; halved and divided by 255 that is 0.4.
    block(sum / static_cast<double>(count) / 255.0, frameTime);
  }
}

PXIMAGE_REGISTER_FILTER(PXImageLuminosity);

}  // namespace tessera
