/*
 * Blurs along a line by building one nine-tap shader pair and steering it with a single uniform,
 * the step between neighbouring taps. The setters and the input overrides store their value first
 * and then call recalculateTexelOffsets, which works on the processing queue, derives the step
 * from blur size, angle, input size and rotation, and sends it.
 */
#include "imaging/filters/blur/PXImageMotionBlurFilter.h"

#include <cmath>
#include <numbers>
#include <string>

#include "imaging/filters/blur/NineTapShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageMotionBlurFilter> PXImageMotionBlurFilter::create() {
  auto filter = allocate<PXImageMotionBlurFilter>();
  filter->init();
  return filter;
}

void PXImageMotionBlurFilter::init() {
  // Both shader texts are function statics, so they are assembled at the first init and shared by
  // later instances.
  static const std::string vertexShaderText =
      nineTapVertexShaderText("uniform vec2 directionalTexelStep;", "directionalTexelStep");
  static const std::string fragmentShaderText =
      "precision highp float; uniform sampler2D inputImageTexture; varying vec2 textureCoordinate; "
      "varying vec2 blurCoordinates[9]; void main() { lowp vec4 fragmentColor = " +
      nineTapWeightedSumText(kNineTapBlurWeights, nineTapVaryingSample) + "; gl_FragColor = fragmentColor; }";
  initWithVertexShaderFromString(vertexShaderText, fragmentShaderText);
  // The index comes from the program built just above and must be known before the setters below
  // run, because they may send the step.
  directionalTexelStepUniform_ = uniformIndex("directionalTexelStep");
  setBlurSize(2.5);
  setBlurAngle(0.0);
}

void PXImageMotionBlurFilter::setBlurSize(double newValue) {
  blurSize_ = newValue;
  recalculateTexelOffsets();
}

void PXImageMotionBlurFilter::setBlurAngle(double newValue) {
  blurAngle_ = newValue;
  recalculateTexelOffsets();
}

void PXImageMotionBlurFilter::recalculateTexelOffsets() {
  // The size and rotation belong to the processing queue.
  performSyncOnProcessingQueue([&] {
    const double angle = blurAngle_ * std::numbers::pi / 180.0;
    const double w = inputTextureSize_.width, h = inputTextureSize_.height;
    // No size yet: nothing sensible to step by; the first size sends it.
    if (!(w > 0.0 && h > 0.0)) return;
    // The aspect factor gives the step one pixel length in all directions. For 1000 x 500 with
    // size 2.5, angle 0 gives x = 0.5 * 2.5 / 1000 = 0.00125, and 90 degrees gives y = 2.5 / 1000
    // = 0.0025; both are 1.25 pixels. When the rotation swaps the axes, sine moves to x and cosine
    // to y, so the smear keeps its direction in the output.
    if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
      directionalTexelStep_ = ui::Point{(w / h) * blurSize_ * std::sin(angle) / h, blurSize_ * std::cos(angle) / h};
    } else {
      directionalTexelStep_ = ui::Point{(h / w) * blurSize_ * std::cos(angle) / w, blurSize_ * std::sin(angle) / w};
    }
    setPoint(directionalTexelStep_, directionalTexelStepUniform_, filterProgram_);
  });
}

void PXImageMotionBlurFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  // Copied before the base call, which may replace inputTextureSize_; an unchanged size then costs
  // no new uniform.
  const ui::Size oldInputSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  if (!(oldInputSize == inputTextureSize_) && !newSize.isZero()) recalculateTexelOffsets();
}

void PXImageMotionBlurFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  // Must follow the base call, since the calculation reads the stored rotation.
  recalculateTexelOffsets();
}

PXIMAGE_REGISTER_FILTER(PXImageMotionBlurFilter, {"setBlurSize:", &PXImageMotionBlurFilter::setBlurSize},
                        {"setBlurAngle:", &PXImageMotionBlurFilter::setBlurAngle});

}  // namespace tessera
