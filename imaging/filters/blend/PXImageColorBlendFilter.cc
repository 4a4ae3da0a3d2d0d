/*
 * Recolours the base with the overlay while holding the base's luminance, in proportion to the
 * overlay's alpha; a fully transparent overlay leaves the base as it was.
 */
#include "imaging/filters/blend/PXImageColorBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageColorBlendFilter> PXImageColorBlendFilter::create() {
  auto filter = allocate<PXImageColorBlendFilter>();
  filter->init();
  return filter;
}

void PXImageColorBlendFilter::init() {
  // The helper functions qualify their own floats as highp, so the lowp default does not narrow
  // setlum()'s intermediate values, which can leave 0-1 before clipping.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", nonSeparableBlendFunctionsText,
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.rgb * (1.0 - overlay.a) + setlum(overlay.rgb, lum(base.rgb)) * overlay.a, base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageColorBlendFilter);

}  // namespace tessera
