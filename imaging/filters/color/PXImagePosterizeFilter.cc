/*
 * Reduces each channel to a few even steps in the shader. The step count is kept as an integer but
 * sent as a float, because the shader multiplies and divides by it.
 */
#include "imaging/filters/color/PXImagePosterizeFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImagePosterizeFilter> PXImagePosterizeFilter::create() {
  auto filter = allocate<PXImagePosterizeFilter>();
  filter->init();
  return filter;
}

void PXImagePosterizeFilter::init() {
  // Adding 0.5 makes floor() round to the nearest level: with 10, an input of 0.37 gives
  // floor(4.2) / 10 = 0.4. The count is also the divisor, so it must be at least 1.
  static const std::string fragmentShaderText =
      pointFragmentShaderText("highp", PXIMAGE_SHADER_TEXT(uniform highp float colorLevels;),
                              PXIMAGE_SHADER_TEXT(gl_FragColor = floor((textureColor * colorLevels) + vec4(0.5)) /
                                                                 colorLevels;));
  initWithFragmentShaderFromString(fragmentShaderText);
  colorLevelsUniform_ = uniformIndex("colorLevels");
  setColorLevels(10);
}

void PXImagePosterizeFilter::setColorLevels(uint32_t newValue) {
  colorLevels_ = newValue;
  setFloat(static_cast<float>(newValue), colorLevelsUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImagePosterizeFilter, {"setColorLevels:", &PXImagePosterizeFilter::setColorLevels});

}  // namespace tessera
