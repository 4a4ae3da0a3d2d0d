/*
 * Blends by exclusion, subtracting twice the colour product from the alpha-weighted sum, so that a
 * white opaque overlay inverts an opaque base and a black one leaves it alone.
 */
#include "imaging/filters/blend/PXImageExclusionBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageExclusionBlendFilter> PXImageExclusionBlendFilter::create() {
  auto filter = allocate<PXImageExclusionBlendFilter>();
  filter->init();
  return filter;
}

void PXImageExclusionBlendFilter::init() {
  // Opaque 0.5 and 0.8 give 0.5 + 0.8 - 0.8 = 0.5. The last two terms add what lies outside the
  // other input's coverage and vanish when both are opaque.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4((overlay.rgb * base.a + base.rgb * overlay.a - 2.0 * overlay.rgb * base.rgb) +
                                  overlay.rgb * (1.0 - base.a) + base.rgb * (1.0 - overlay.a),
                              base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageExclusionBlendFilter);

}  // namespace tessera
