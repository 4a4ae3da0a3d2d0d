#include "imaging/filters/blend/PXImageDissolveBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageDissolveBlendFilter> PXImageDissolveBlendFilter::create() {
  auto filter = allocate<PXImageDissolveBlendFilter>();
  filter->init();
  return filter;
}

void PXImageDissolveBlendFilter::init() {
  // High precision: on the software rasteriser the low-precision mix took
  // about twice as long as the same mix in full precision.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform highp float mixturePercent;),
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = mix(base, overlay, mixturePercent);));
  initWithFragmentShaderFromString(fragmentShaderText);
  mixUniform_ = uniformIndex("mixturePercent");
  setMix(0.5);
}

void PXImageDissolveBlendFilter::setMix(double newValue) {
  mix_ = newValue;
  setFloat(static_cast<float>(newValue), mixUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageDissolveBlendFilter, {"setMix:", &PXImageDissolveBlendFilter::setMix});

}  // namespace tessera
