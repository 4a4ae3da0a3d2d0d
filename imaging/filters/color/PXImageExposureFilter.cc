/*
 * Brightens or darkens by a power of two in a single shader pass; setExposure() keeps the double
 * for the getter and sends a float to the shader.
 */
#include "imaging/filters/color/PXImageExposureFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageExposureFilter> PXImageExposureFilter::create() {
  auto filter = allocate<PXImageExposureFilter>();
  filter->init();
  return filter;
}

void PXImageExposureFilter::init() {
  // The text is static, so it is built on the first call and shared by later instances. Exposure
  // 1.0 takes 0.25 to 0.5, and -1.0 takes it to 0.125.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform highp float exposure;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(textureColor.rgb * pow(2.0, exposure), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  exposureUniform_ = uniformIndex("exposure");
  setExposure(0.0);
}

void PXImageExposureFilter::setExposure(double newValue) {
  exposure_ = newValue;
  setFloat(static_cast<float>(newValue), exposureUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageExposureFilter,
                        {"setExposure:", &PXImageExposureFilter::setExposure});

}  // namespace tessera
