/*
 * Subtracts the overlay's colour from the base's in a shader that init() passes to the base class
 * after create() has allocated the filter.
 */
#include "imaging/filters/blend/PXImageSubtractBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageSubtractBlendFilter> PXImageSubtractBlendFilter::create() {
  auto filter = allocate<PXImageSubtractBlendFilter>();
  filter->init();
  return filter;
}

void PXImageSubtractBlendFilter::init() {
  // Base 0.7 and overlay 0.2 give 0.5. The formula does not read the overlay's alpha, so it does
  // not scale what is subtracted.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.rgb - overlay.rgb, base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageSubtractBlendFilter);

}  // namespace tessera
