/*
 * Recolours the overlay to the base's saturation and luminance, then mixes the result with the
 * base by the overlay's alpha.
 */
#include "imaging/filters/blend/PXImageHueBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageHueBlendFilter> PXImageHueBlendFilter::create() {
  auto filter = allocate<PXImageHueBlendFilter>();
  filter->init();
  return filter;
}

void PXImageHueBlendFilter::init() {
  // The luminance is set last because changing the saturation can shift it. At overlay alpha 0 the
  // second term drops out and the base's colour is returned.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", nonSeparableBlendFunctionsText,
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.rgb * (1.0 - overlay.a) +
                                  setlum(setsat(overlay.rgb, sat(base.rgb)), lum(base.rgb)) * overlay.a,
                              base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageHueBlendFilter);

}  // namespace tessera
