/*
 * Gives the base's colour the overlay's saturation while holding the base's luminance, then mixes
 * it with the original base by the overlay's alpha.
 */
#include "imaging/filters/blend/PXImageSaturationBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageSaturationBlendFilter> PXImageSaturationBlendFilter::create() {
  auto filter = allocate<PXImageSaturationBlendFilter>();
  filter->init();
  return filter;
}

void PXImageSaturationBlendFilter::init() {
  // setlum() wraps setsat() so that the base's luminance is restored after the saturation change.
  // At overlay alpha 0.4 the result is 60% base and 40% adjusted colour, with the base's alpha.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", nonSeparableBlendFunctionsText,
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.rgb * (1.0 - overlay.a) +
                                  setlum(setsat(base.rgb, sat(overlay.rgb)), lum(base.rgb)) * overlay.a,
                              base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageSaturationBlendFilter);

}  // namespace tessera
