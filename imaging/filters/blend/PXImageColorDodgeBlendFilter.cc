/*
 * Computes two candidate colours in one shader, a quotient and a plain joint-alpha sum, and picks
 * between them per colour channel without branching.
 */
#include "imaging/filters/blend/PXImageColorDodgeBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageColorDodgeBlendFilter> PXImageColorDodgeBlendFilter::create() {
  auto filter = allocate<PXImageColorDodgeBlendFilter>();
  filter->init();
  return filter;
}

void PXImageColorDodgeBlendFilter::init() {
  // With opaque inputs the quotient is taken where base + overlay is at most 1: 0.3 and 0.5 give
  // 0.3 / (1 - 0.5) = 0.6, while 0.6 and 0.7 give 1. Capping overlayRGB at 0.99 keeps the divisor
  // at 0.01 or more, and the 0.01 floor on overlay.a avoids a division by zero.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "mediump", "",
      PXIMAGE_SHADER_TEXT(
          vec3 baseOverlayAlphaProduct = vec3(overlay.a * base.a);
          vec3 rightHandProduct = overlay.rgb * (1.0 - base.a) + base.rgb * (1.0 - overlay.a);
          vec3 firstBlendColor = baseOverlayAlphaProduct + rightHandProduct;
          vec3 overlayRGB = clamp((overlay.rgb / clamp(overlay.a, 0.01, 1.0)) * step(0.0, overlay.a), 0.0, 0.99);
          vec3 secondBlendColor = (base.rgb * overlay.a) / (1.0 - overlayRGB) + rightHandProduct;
          vec3 colorChoice = step((overlay.rgb * base.a + base.rgb * overlay.a), baseOverlayAlphaProduct);
          gl_FragColor = vec4(mix(firstBlendColor, secondBlendColor, colorChoice), 1.0);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageColorDodgeBlendFilter);

}  // namespace tessera
