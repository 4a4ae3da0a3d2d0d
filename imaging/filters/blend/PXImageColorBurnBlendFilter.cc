/*
 * Subtracts the inverted base divided by the overlay from 1 in a fragment shader; create()
 * allocates the filter and then has init() build the program from that text.
 */
#include "imaging/filters/blend/PXImageColorBurnBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageColorBurnBlendFilter> PXImageColorBurnBlendFilter::create() {
  auto filter = allocate<PXImageColorBurnBlendFilter>();
  filter->init();
  return filter;
}

void PXImageColorBurnBlendFilter::init() {
  // Base 0.8 under overlay 0.5 gives 1 - 0.2 / 0.5 = 0.6, and an overlay of 1 returns the base
  // unchanged.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "mediump", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(1.0) - ((vec4(1.0) - base) / overlay);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageColorBurnBlendFilter);

}  // namespace tessera
