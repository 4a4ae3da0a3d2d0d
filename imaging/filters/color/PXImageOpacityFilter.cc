/*
 * Scales a pixel's alpha by one uniform. init() installs the shader, looks up the index and then
 * sets 1.0, which leaves the image unchanged.
 */
#include "imaging/filters/color/PXImageOpacityFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageOpacityFilter> PXImageOpacityFilter::create() {
  auto filter = allocate<PXImageOpacityFilter>();
  filter->init();
  return filter;
}

void PXImageOpacityFilter::init() {
  // Alpha 0.8 at opacity 0.5 becomes 0.4. Red, green and blue are not multiplied along with it, so
  // a consumer that expects premultiplied colour must do that itself.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float opacity;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(textureColor.rgb, textureColor.a * opacity);));
  initWithFragmentShaderFromString(fragmentShaderText);
  opacityUniform_ = uniformIndex("opacity");
  setOpacity(1.0);
}

void PXImageOpacityFilter::setOpacity(double newValue) {
  opacity_ = newValue;
  setFloat(static_cast<float>(newValue), opacityUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageOpacityFilter,
                        {"setOpacity:", &PXImageOpacityFilter::setOpacity});

}  // namespace tessera
