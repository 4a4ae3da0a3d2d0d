/*
 * Draws a two-input screen blend: create() allocates the filter, and init() wraps the formula into
 * a fragment shader and hands it to the base class.
 */
#include "imaging/filters/blend/PXImageScreenBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageScreenBlendFilter> PXImageScreenBlendFilter::create() {
  auto filter = allocate<PXImageScreenBlendFilter>();
  filter->init();
  return filter;
}

void PXImageScreenBlendFilter::init() {
  // Built once, on the first init(), and shared by later instances. Base 0.5 and overlay 0.5 give
  // 1 - 0.5 x 0.5 = 0.75.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(1.0) - ((vec4(1.0) - overlay) * (vec4(1.0) - base));));
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageScreenBlendFilter);

}  // namespace tessera
