/*
 * Turns the overlay's brightness into the alpha of the base's colour in the shader, then leaves
 * fixed-function GL blending to lay that colour over the cleared target.
 */
#include "imaging/filters/blend/PXImageMaskFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {

std::shared_ptr<PXImageMaskFilter> PXImageMaskFilter::create() {
  auto filter = allocate<PXImageMaskFilter>();
  filter->init();
  return filter;
}

void PXImageMaskFilter::init() {
  // An overlay of (0.9, 0.6, 0.3) at alpha 0.5 gives 0.6 * 0.5 = 0.3. This replaces the base's own
  // alpha.
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "lowp", "",
      PXIMAGE_SHADER_TEXT(float newAlpha = dot(overlay.rgb, vec3(0.33333334, 0.33333334, 0.33333334)) * overlay.a;
                          gl_FragColor = vec4(base.rgb, newAlpha);));
  initWithFragmentShaderFromString(fragmentShaderText);
}

void PXImageMaskFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // Blend state belongs to the current GL context, so the context is selected before glEnable().
  PXImageContext::useImageProcessingContext();
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  PXImageTwoInputFilter::renderToTextureWithVertices(vertices, textureCoordinates);
  // Left on, blending would carry over into later draws in this context.
  glDisable(GL_BLEND);
}

PXIMAGE_REGISTER_FILTER(PXImageMaskFilter);

}  // namespace tessera
