/*
 * Adds one uniform to the three colour channels in a fragment shader; the setter keeps the value
 * for the getter and sends it to the program.
 */
#include "imaging/filters/color/PXImageBrightnessFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageBrightnessFilter> PXImageBrightnessFilter::create() {
  auto filter = allocate<PXImageBrightnessFilter>();
  filter->init();
  return filter;
}

void PXImageBrightnessFilter::init() {
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float brightness;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(textureColor.rgb + vec3(brightness), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  // Looked up once the program exists and before the setter uses it.
  brightnessUniform_ = uniformIndex("brightness");
  setBrightness(0.0);
}

// Negative values darken: -0.25 turns 0.75 into 0.5. The uniform is lowp, whose guaranteed range
// is -2 to 2.
void PXImageBrightnessFilter::setBrightness(double newValue) {
  brightness_ = newValue;
  setFloat(static_cast<float>(newValue), brightnessUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageBrightnessFilter,
                        {"setBrightness:", &PXImageBrightnessFilter::setBrightness});

}  // namespace tessera
