/*
 * Multiplies red, green and blue by a separate factor each. Every setter stores its factor and
 * sends only its own uniform, so changing one channel leaves the other two alone.
 */
#include "imaging/filters/color/PXImageRGBFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageRGBFilter> PXImageRGBFilter::create() {
  auto filter = allocate<PXImageRGBFilter>();
  filter->init();
  return filter;
}

void PXImageRGBFilter::init() {
  // A factor of 1.5 takes 0.4 to 0.6, and 0 removes the channel. As this is pure scaling, a
  // channel that is 0 stays 0 at any finite factor.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform highp float redAdjustment; uniform highp float greenAdjustment; uniform highp float blueAdjustment;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(textureColor.r * redAdjustment, textureColor.g * greenAdjustment, textureColor.b * blueAdjustment, textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  // Each index is looked up just before its setter runs, as the setter sends through it; until
  // then it is -1. Factors of 1.0 leave the image as it is.
  redUniform_ = uniformIndex("redAdjustment");
  setRed(1.0);
  greenUniform_ = uniformIndex("greenAdjustment");
  setGreen(1.0);
  blueUniform_ = uniformIndex("blueAdjustment");
  setBlue(1.0);
}

void PXImageRGBFilter::setRed(double newValue) {
  red_ = newValue;
  setFloat(static_cast<float>(newValue), redUniform_, filterProgram_);
}

void PXImageRGBFilter::setGreen(double newValue) {
  green_ = newValue;
  setFloat(static_cast<float>(newValue), greenUniform_, filterProgram_);
}

void PXImageRGBFilter::setBlue(double newValue) {
  blue_ = newValue;
  setFloat(static_cast<float>(newValue), blueUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageRGBFilter,
                        {"setRed:", &PXImageRGBFilter::setRed},
                        {"setGreen:", &PXImageRGBFilter::setGreen},
                        {"setBlue:", &PXImageRGBFilter::setBlue});

}  // namespace tessera
