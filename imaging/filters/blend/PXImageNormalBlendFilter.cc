/*
 * Composites the overlay over the base by weighting each colour with its coverage and dividing by
 * the combined alpha, so the output is straight alpha too.
 */
#include "imaging/filters/blend/PXImageNormalBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageNormalBlendFilter> PXImageNormalBlendFilter::create() {
  auto filter = allocate<PXImageNormalBlendFilter>();
  filter->init();
  return filter;
}

void PXImageNormalBlendFilter::init() {
  // Two alphas of 0.5 give a = 0.75 and colour weights of 2/3 overlay and 1/3 base. When a is 0, d
  // becomes 1 to avoid dividing zero by zero.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          float a = overlay.a + base.a * (1.0 - overlay.a);
          float d = a == 0.0 ? 1.0 : a;
          gl_FragColor = vec4((overlay.rgb * overlay.a + base.rgb * base.a * (1.0 - overlay.a)) / d, a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageNormalBlendFilter);

}  // namespace tessera
