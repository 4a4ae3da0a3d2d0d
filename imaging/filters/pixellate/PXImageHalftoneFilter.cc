/*
 * Sets up a pixellate shader that compares each fragment's distance from its cell's sample point
 * with a radius taken from that sample's luminance, and paints black inside, white outside.
 */
#include "imaging/filters/pixellate/PXImageHalftoneFilter.h"

#include <string>

#include "imaging/filters/pixellate/PixellateShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageHalftoneFilter> PXImageHalftoneFilter::create() {
  auto filter = allocate<PXImageHalftoneFilter>();
  filter->init();
  return filter;
}

void PXImageHalftoneFilter::init() {
  // The weights in W add up to 1, so dotScaling runs from 0 for white to 1 for black. At cell
  // width 0.01 a luminance of 0.5 gives a radius of 0.0025.
  static const std::string fragmentShaderText = pixellateFragmentShaderText(
      PXIMAGE_SHADER_TEXT(const highp vec3 W = vec3(0.2125, 0.7154, 0.0721);),
      PXIMAGE_SHADER_TEXT(
          highp float distanceFromSamplePoint = distance(aspectCorrected(samplePos), aspectCorrected(textureCoordinate));
          lowp vec3 sampledColor = texture2D(inputImageTexture, samplePos).rgb;
          highp float dotScaling = 1.0 - dot(sampledColor, W);
          lowp float checkForPresenceWithinDot =
              1.0 - step(distanceFromSamplePoint, (fractionalWidthOfPixel * 0.5) * dotScaling);
          gl_FragColor = vec4(vec3(checkForPresenceWithinDot), 1.0);));
  initWithFragmentShaderFromString(fragmentShaderText);
  // Must follow the shader setup, which sets the width to 0.05.
  setFractionalWidthOfAPixel(0.01);
}

PXIMAGE_REGISTER_FILTER(PXImageHalftoneFilter,
                        {"setFractionalWidthOfAPixel:", &PXImageHalftoneFilter::setFractionalWidthOfAPixel},
                        {"setAspectRatio:", &PXImageHalftoneFilter::setAspectRatio});

}  // namespace tessera
