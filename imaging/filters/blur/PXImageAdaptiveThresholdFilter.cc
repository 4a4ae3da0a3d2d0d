/*
 * Thresholds an image against its own blurred grey by wiring three filters into a group. The grey
 * image goes both to the box blur and straight to the threshold stage, which compares the two.
 */
#include "imaging/filters/blur/PXImageAdaptiveThresholdFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/filters/blur/PXImageBoxBlurFilter.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

std::shared_ptr<PXImageAdaptiveThresholdFilter> PXImageAdaptiveThresholdFilter::create() {
  auto group = allocate<PXImageAdaptiveThresholdFilter>();
  group->init();
  return group;
}

// step() returns 1 from its edge upwards: with a local mean of 0.5 the edge is 0.45, so a grey of
// 0.45 or more turns white and 0.44 black.
void PXImageAdaptiveThresholdFilter::init() {
  // The local mean (box-blurred grey) at input 0, the pixel's grey at input 1.
  static const std::string thresholdShaderText = blendFragmentShaderText(
      "highp", "",
      PXIMAGE_SHADER_TEXT(
          highp float thresholdResult = step(base.r - 0.05, overlay.r);
          gl_FragColor = vec4(vec3(thresholdResult), 1.0);));

  auto grayscaleFilter = PXImageGrayscaleFilter::create();
  addFilter(grayscaleFilter);
  boxBlurFilter_ = PXImageBoxBlurFilter::create();
  addFilter(boxBlurFilter_);
  auto thresholdFilter = PXImageTwoInputFilter::createWithFragmentShaderFromString(thresholdShaderText);
  addFilter(thresholdFilter);

  grayscaleFilter->addTarget(boxBlurFilter_);
  // The input numbers matter: the shader takes 0.05 off input 0, so swapping the two would reverse
  // the comparison.
  boxBlurFilter_->addTarget(thresholdFilter, 0);
  grayscaleFilter->addTarget(thresholdFilter, 1);
  setInitialFilters({grayscaleFilter});
  setTerminalFilter(thresholdFilter);
}

// Reads the box filter that init() creates, so it must not be called before init() has run.
double PXImageAdaptiveThresholdFilter::blurRadiusInPixels() const { return boxBlurFilter_->blurRadiusInPixels(); }

// The box rounds to an even radius, halves upwards: 5 becomes 2 x round(2.5) = 6.
void PXImageAdaptiveThresholdFilter::setBlurRadiusInPixels(double newValue) {
  boxBlurFilter_->setBlurRadiusInPixels(newValue);
}

PXIMAGE_REGISTER_FILTER(PXImageAdaptiveThresholdFilter,
                        {"setBlurRadiusInPixels:", &PXImageAdaptiveThresholdFilter::setBlurRadiusInPixels});

}  // namespace tessera
