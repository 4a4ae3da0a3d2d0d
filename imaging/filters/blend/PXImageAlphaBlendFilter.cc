/*
 * Mixes the overlay's colour into the base's with a weight of overlay alpha times an adjustable
 * factor; a half-transparent overlay at mix 0.5 thus counts for 0.25.
 */
#include "imaging/filters/blend/PXImageAlphaBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageAlphaBlendFilter> PXImageAlphaBlendFilter::create() {
  auto filter = allocate<PXImageAlphaBlendFilter>();
  filter->init();
  return filter;
}

void PXImageAlphaBlendFilter::init() {
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", PXIMAGE_SHADER_TEXT(uniform lowp float mixturePercent;),
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(mix(base.rgb, overlay.rgb, overlay.a * mixturePercent), base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  // The index comes from the program just built, and setMix() sends through it, so these steps
  // cannot change places.
  mixUniform_ = uniformIndex("mixturePercent");
  setMix(0.5);
}

void PXImageAlphaBlendFilter::setMix(double newValue) {
  // The double is kept for mix(); the shader gets it narrowed to float.
  mix_ = newValue;
  setFloat(static_cast<float>(newValue), mixUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageAlphaBlendFilter, {"setMix:", &PXImageAlphaBlendFilter::setMix});

}  // namespace tessera
