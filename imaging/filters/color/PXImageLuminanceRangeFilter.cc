/*
 * Compresses brightness by adding one luminance-dependent offset to red, green and blue alike,
 * which leaves the differences between them as they were. init() looks up the uniform before
 * setting the default factor, since the setter sends through that index.
 */
#include "imaging/filters/color/PXImageLuminanceRangeFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageLuminanceRangeFilter> PXImageLuminanceRangeFilter::create() {
  auto filter = allocate<PXImageLuminanceRangeFilter>();
  filter->init();
  return filter;
}

void PXImageLuminanceRangeFilter::init() {
  // At factor 0.6, white (luminance 1) moves by -0.3 to 0.7 and black by +0.3 to 0.3. The weights
  // add up to 1, so the new luminance is luminance x (1 - factor) + 0.5 x factor.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float rangeReduction; const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);),
      PXIMAGE_SHADER_TEXT(mediump float luminance = dot(textureColor.rgb, luminanceWeighting); mediump float luminanceRatio = (0.5 - luminance) * rangeReduction; gl_FragColor = vec4(textureColor.rgb + vec3(luminanceRatio), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  rangeReductionFactorUniform_ = uniformIndex("rangeReduction");
  setRangeReductionFactor(0.6);
}

void PXImageLuminanceRangeFilter::setRangeReductionFactor(double newValue) {
  rangeReductionFactor_ = newValue;
  setFloat(static_cast<float>(newValue), rangeReductionFactorUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageLuminanceRangeFilter,
                        {"setRangeReductionFactor:", &PXImageLuminanceRangeFilter::setRangeReductionFactor});

}  // namespace tessera
