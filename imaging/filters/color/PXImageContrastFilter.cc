/*
 * Stretches or squeezes colour around 0.5 in a single shader pass, with the factor held both in
 * contrast_ and in the program's uniform.
 */
#include "imaging/filters/color/PXImageContrastFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageContrastFilter> PXImageContrastFilter::create() {
  auto filter = allocate<PXImageContrastFilter>();
  filter->init();
  return filter;
}

void PXImageContrastFilter::init() {
  // Contrast 2.0 takes a channel of 0.75 to (0.75 - 0.5) * 2 + 0.5 = 1.0 and one of 0.25 to 0.0; a
  // negative factor would swap light and dark.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float contrast;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4((textureColor.rgb - vec3(0.5)) * contrast + vec3(0.5), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  contrastUniform_ = uniformIndex("contrast");
  setContrast(1.0);
}

void PXImageContrastFilter::setContrast(double newValue) {
  contrast_ = newValue;
  setFloat(static_cast<float>(newValue), contrastUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageContrastFilter,
                        {"setContrast:", &PXImageContrastFilter::setContrast});

}  // namespace tessera
