/*
 * Keeps the larger value of base and overlay in each of the four channels, alpha included.
 */
#include "imaging/filters/blend/PXImageLightenBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageLightenBlendFilter> PXImageLightenBlendFilter::create() {
  auto filter = allocate<PXImageLightenBlendFilter>();
  filter->init();
  return filter;
}

void PXImageLightenBlendFilter::init() {
  // No alpha weighting is applied: a red of 0.2 against 0.7 gives 0.7 whatever the alphas are, and
  // alphas of 0.5 and 1 give 1.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = max(base, overlay);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageLightenBlendFilter);

}  // namespace tessera
