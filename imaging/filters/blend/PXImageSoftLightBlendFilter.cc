/*
 * Draws a two-input soft light blend; create() allocates the filter before init() hands the
 * finished shader to the base class.
 */
#include "imaging/filters/blend/PXImageSoftLightBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageSoftLightBlendFilter> PXImageSoftLightBlendFilter::create() {
  auto filter = allocate<PXImageSoftLightBlendFilter>();
  filter->init();
  return filter;
}

void PXImageSoftLightBlendFilter::init() {
  // With both inputs opaque, an overlay of 0.5 leaves a base of 0.5 unchanged: 0.5 x (0.5 + 2 x
  // 0.5 x 0.5) = 0.5. The last two terms are then zero; they carry one input through where the
  // other is transparent.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          float d = base.a == 0.0 ? 1.0 : base.a;
          gl_FragColor = base * (overlay.a * (base / d) + (2.0 * overlay * (1.0 - (base / d)))) +
                         overlay * (1.0 - base.a) + base * (1.0 - overlay.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageSoftLightBlendFilter);

}  // namespace tessera
