/*
 * Gives the base's colour the overlay's luminance, then mixes that with the untouched base by the
 * overlay's alpha.
 */
#include "imaging/filters/blend/PXImageLuminosityBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageLuminosityBlendFilter> PXImageLuminosityBlendFilter::create() {
  auto filter = allocate<PXImageLuminosityBlendFilter>();
  filter->init();
  return filter;
}

void PXImageLuminosityBlendFilter::init() {
  // At overlay alpha 0.25 the result is three quarters base and one quarter adjusted colour; at 0
  // it is the base. The helper text has to be passed in because the expression calls setlum() and
  // lum().
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", nonSeparableBlendFunctionsText,
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.rgb * (1.0 - overlay.a) + setlum(base.rgb, lum(overlay.rgb)) * overlay.a, base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageLuminosityBlendFilter);

}  // namespace tessera
