/*
 * Supplies the one-line colour inversion shader to the shared filter machinery; with no uniforms
 * to look up or defaults to send, init() ends once the program is set up.
 */
#include "imaging/filters/color/PXImageColorInvertFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageColorInvertFilter> PXImageColorInvertFilter::create() {
  auto filter = allocate<PXImageColorInvertFilter>();
  filter->init();
  return filter;
}

void PXImageColorInvertFilter::init() {
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(1.0 - textureColor.rgb, textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

// Registered without setters, as the filter has nothing to configure.
PXIMAGE_REGISTER_FILTER(PXImageColorInvertFilter);

}  // namespace tessera
