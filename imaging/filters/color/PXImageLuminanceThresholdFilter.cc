/*
 * Turns an image into pure black and white by comparing each pixel's weighted luminance with one
 * uniform. The setter stores the limit and sends it, so init() must look up the uniform's index
 * before setting the default.
 */
#include "imaging/filters/color/PXImageLuminanceThresholdFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageLuminanceThresholdFilter> PXImageLuminanceThresholdFilter::create() {
  auto filter = allocate<PXImageLuminanceThresholdFilter>();
  filter->init();
  return filter;
}

void PXImageLuminanceThresholdFilter::init() {
  // step() gives 0 when luminance is below the threshold and 1 otherwise. At 0.5, pure green
  // (0.7154) turns white and pure red (0.2125) black; at 0 every pixel with non-negative luminance
  // is white.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform highp float threshold; const highp vec3 W = vec3(0.2125, 0.7154, 0.0721);),
      PXIMAGE_SHADER_TEXT(highp float luminance = dot(textureColor.rgb, W); highp float thresholdResult = step(threshold, luminance); gl_FragColor = vec4(vec3(thresholdResult), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  thresholdUniform_ = uniformIndex("threshold");
  setThreshold(0.5);
}

void PXImageLuminanceThresholdFilter::setThreshold(double newValue) {
  threshold_ = newValue;
  setFloat(static_cast<float>(newValue), thresholdUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageLuminanceThresholdFilter,
                        {"setThreshold:", &PXImageLuminanceThresholdFilter::setThreshold});

}  // namespace tessera
