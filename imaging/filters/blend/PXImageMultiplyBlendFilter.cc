/*
 * Multiplies the inputs and adds back the part of each that the other does not cover, treating
 * alpha like the colours.
 */
#include "imaging/filters/blend/PXImageMultiplyBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageMultiplyBlendFilter> PXImageMultiplyBlendFilter::create() {
  auto filter = allocate<PXImageMultiplyBlendFilter>();
  filter->init();
  return filter;
}

void PXImageMultiplyBlendFilter::init() {
  // Opaque 0.5 and 0.4 give 0.2. For alpha the sum is the union of both: 0.5 and 0.5 give 0.25 +
  // 0.25 + 0.25 = 0.75.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = overlay * base + overlay * (1.0 - base.a) + base * (1.0 - overlay.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageMultiplyBlendFilter);

}  // namespace tessera
