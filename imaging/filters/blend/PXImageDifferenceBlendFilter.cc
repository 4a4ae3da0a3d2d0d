/*
 * Outputs the absolute difference of the two inputs' colours and keeps the base's alpha; the
 * overlay's alpha plays no part.
 */
#include "imaging/filters/blend/PXImageDifferenceBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageDifferenceBlendFilter> PXImageDifferenceBlendFilter::create() {
  auto filter = allocate<PXImageDifferenceBlendFilter>();
  filter->init();
  return filter;
}

void PXImageDifferenceBlendFilter::init() {
  // Base 0.2 and overlay 0.7 give 0.5. Because of abs(), swapping the inputs changes the alpha
  // source but not the colour.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(abs(overlay.rgb - base.rgb), base.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageDifferenceBlendFilter);

}  // namespace tessera
