/*
 * Turns the square-cell pixellation into round dots by blanking whatever lies too far from the
 * cell's centre. The shared shader text supplies the cell centre, and this class adds the distance
 * test and the dotScaling uniform. The cell width and aspect ratio are left to the base class.
 */
#include "imaging/filters/pixellate/PXImagePolkaDotFilter.h"

#include <string>

#include "imaging/filters/pixellate/PixellateShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImagePolkaDotFilter> PXImagePolkaDotFilter::create() {
  auto filter = allocate<PXImagePolkaDotFilter>();
  filter->init();
  return filter;
}

void PXImagePolkaDotFilter::init() {
  // Built once, on the first init(), and reused by later instances. step() gives 1 while the
  // distance is at most the dot's radius: cells of 0.05 with scaling 0.9 give 0.05 x 0.5 x 0.9 =
  // 0.0225.
  static const std::string fragmentShaderText = pixellateFragmentShaderText(
      PXIMAGE_SHADER_TEXT(uniform highp float dotScaling;),
      PXIMAGE_SHADER_TEXT(
          highp float distanceFromSamplePoint = distance(aspectCorrected(samplePos), aspectCorrected(textureCoordinate));
          lowp float checkForPresenceWithinDot = step(distanceFromSamplePoint, (fractionalWidthOfPixel * 0.5) * dotScaling);
          lowp vec4 inputColor = texture2D(inputImageTexture, samplePos);
          gl_FragColor = vec4(inputColor.rgb * checkForPresenceWithinDot, inputColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  dotScalingUniform_ = uniformIndex("dotScaling");
  setDotScaling(0.9);
}

void PXImagePolkaDotFilter::setDotScaling(double newValue) {
  dotScaling_ = newValue;
  setFloat(static_cast<float>(newValue), dotScalingUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImagePolkaDotFilter,
                        {"setFractionalWidthOfAPixel:", &PXImagePolkaDotFilter::setFractionalWidthOfAPixel},
                        {"setAspectRatio:", &PXImagePolkaDotFilter::setAspectRatio},
                        {"setDotScaling:", &PXImagePolkaDotFilter::setDotScaling});

}  // namespace tessera
