/*
 * Adds the two colours and subtracts 1, so the result is never lighter than either input; the
 * overlay's alpha is not used.
 */
#include "imaging/filters/blend/PXImageLinearBurnBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageLinearBurnBlendFilter> PXImageLinearBurnBlendFilter::create() {
  auto filter = allocate<PXImageLinearBurnBlendFilter>();
  filter->init();
  return filter;
}

void PXImageLinearBurnBlendFilter::init() {
  // Base 0.7 and overlay 0.6 give 0.3, while 0.3 and 0.4 would give -0.3 and are clamped to 0.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(clamp(base.rgb + overlay.rgb - vec3(1.0), vec3(0.0), vec3(1.0)), base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageLinearBurnBlendFilter);

}  // namespace tessera
