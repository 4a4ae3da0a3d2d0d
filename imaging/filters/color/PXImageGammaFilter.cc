/*
 * Applies a power curve to the colour channels in a single shader pass, with gamma_ mirroring the
 * value last sent to the program.
 */
#include "imaging/filters/color/PXImageGammaFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageGammaFilter> PXImageGammaFilter::create() {
  auto filter = allocate<PXImageGammaFilter>();
  filter->init();
  return filter;
}

void PXImageGammaFilter::init() {
  // Black and white stay put while the tones between move: gamma 0.5 lifts 0.25 to 0.5, and 2.0
  // lowers it to 0.0625.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float gamma;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(pow(textureColor.rgb, vec3(gamma)), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  gammaUniform_ = uniformIndex("gamma");
  setGamma(1.0);
}

// Keep it above 0: GLSL leaves pow(0, y) undefined for y <= 0.
void PXImageGammaFilter::setGamma(double newValue) {
  gamma_ = newValue;
  setFloat(static_cast<float>(newValue), gammaUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageGammaFilter,
                        {"setGamma:", &PXImageGammaFilter::setGamma});

}  // namespace tessera
