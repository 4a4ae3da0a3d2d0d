/*
 * Lays the overlay over the base in one shader expression, which init() passes to the base class
 * once create() has allocated the filter.
 */
#include "imaging/filters/blend/PXImageSourceOverBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageSourceOverBlendFilter> PXImageSourceOverBlendFilter::create() {
  auto filter = allocate<PXImageSourceOverBlendFilter>();
  filter->init();
  return filter;
}

void PXImageSourceOverBlendFilter::init() {
  // mix() is base x (1 - a) + overlay x a: base 0.2 and overlay 0.8 at alpha 0.25 give 0.15 + 0.2
  // = 0.35.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = mix(base, overlay, overlay.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageSourceOverBlendFilter);

}  // namespace tessera
