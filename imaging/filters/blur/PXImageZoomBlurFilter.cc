/*
 * Averages nine weighted samples on the line through each pixel and the blur centre, with a
 * spacing that grows with the distance to that centre. Blur size and centre are uniforms; the
 * centre is also resent whenever the input rotation is set, because the shader needs it in rotated
 * coordinates.
 */
#include "imaging/filters/blur/PXImageZoomBlurFilter.h"

#include <cstdlib>
#include <string>

#include "imaging/filters/blur/NineTapShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageZoomBlurFilter> PXImageZoomBlurFilter::create() {
  auto filter = allocate<PXImageZoomBlurFilter>();
  filter->init();
  return filter;
}

void PXImageZoomBlurFilter::init() {
  // Writes one sample expression: k = -2 gives "textureCoordinate - 2.0 * samplingOffset". The
  // ".0" is needed because GLSL ES does not convert integers to float implicitly.
  auto sampleAt = [](int k) {
    if (k == 0) return std::string("texture2D(inputImageTexture, textureCoordinate)");
    return "texture2D(inputImageTexture, textureCoordinate " + std::string(k < 0 ? "-" : "+") + " " +
           std::to_string(std::abs(k)) + ".0 * samplingOffset)";
  };
  // At size 1, a pixel at x = 0.1 with the centre at 0.5 steps by 0.4 / 100 = 0.004; at the centre
  // the step is 0 and the nine samples coincide.
  static const std::string fragmentShaderText =
      "varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform highp vec2 blurCenter; "
      "uniform highp float blurSize; void main() { "
      "highp vec2 samplingOffset = 1.0 / 100.0 * (blurCenter - textureCoordinate) * blurSize; "
      "lowp vec4 fragmentColor = " +
      nineTapWeightedSumText(kNineTapBlurWeights, sampleAt) + "; gl_FragColor = fragmentColor; }";
  initWithFragmentShaderFromString(fragmentShaderText);
  blurSizeUniform_ = uniformIndex("blurSize");
  blurCenterUniform_ = uniformIndex("blurCenter");
  setBlurSize(1.0);
  setBlurCenter(ui::Point{0.5, 0.5});
}

void PXImageZoomBlurFilter::setBlurSize(double newValue) {
  blurSize_ = newValue;
  setFloat(static_cast<float>(newValue), blurSizeUniform_, filterProgram_);
}

void PXImageZoomBlurFilter::setBlurCenter(ui::Point newValue) {
  // The rotation belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    // The unrotated point is what gets stored, so the getter returns what was set and a later
    // rotation starts from the original instead of adding to an earlier one.
    blurCenter_ = newValue;
    setPoint(rotatedPoint(newValue, inputRotation_), blurCenterUniform_, filterProgram_);
  });
}

void PXImageZoomBlurFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  // Runs after the base has taken the new rotation, and sends the same centre turned to match it.
  setBlurCenter(blurCenter_);
}

PXIMAGE_REGISTER_FILTER(PXImageZoomBlurFilter, {"setBlurSize:", &PXImageZoomBlurFilter::setBlurSize},
                        {"setBlurCenter:", &PXImageZoomBlurFilter::setBlurCenter});

}  // namespace tessera
