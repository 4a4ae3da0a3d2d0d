/*
 * Takes the smaller of the two colours after weighting each by the other's alpha, then adds the
 * parts of each input that the other does not cover.
 */
#include "imaging/filters/blend/PXImageDarkenBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageDarkenBlendFilter> PXImageDarkenBlendFilter::create() {
  auto filter = allocate<PXImageDarkenBlendFilter>();
  filter->init();
  return filter;
}

void PXImageDarkenBlendFilter::init() {
  // Overlay 0.2 at alpha 0.5 over an opaque base of 0.6 gives min(0.2, 0.3) + 0 + 0.6 * 0.5 = 0.5.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(min(overlay.rgb * base.a, base.rgb * overlay.a) + overlay.rgb * (1.0 - base.a) +
                                  base.rgb * (1.0 - overlay.a),
                              1.0);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageDarkenBlendFilter);

}  // namespace tessera
