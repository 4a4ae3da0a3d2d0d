/*
 * Keeps a circle of the image sharp and blurs what lies outside it. The group's image goes both to
 * an inner Gaussian blur and straight to a two-input filter, which mixes the sharp and blurred
 * versions by distance from the circle's centre. The setters forward to these two inner filters,
 * so init() has to create them first. The aspect ratio follows the input size until one is set by
 * hand.
 */
#include "imaging/filters/blur/PXImageGaussianSelectiveBlurFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/blur/PXImageGaussianBlurPositionFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

std::shared_ptr<PXImageGaussianSelectiveBlurFilter> PXImageGaussianSelectiveBlurFilter::create() {
  auto group = allocate<PXImageGaussianSelectiveBlurFilter>();
  group->init();
  return group;
}

// The fade lies inside the circle, over the last excludeBlurSize before its rim. With the values
// set below, a radius of 0.1875 and a fade of 0.09375, the image is fully sharp up to a distance
// of 0.09375, an even mix at 0.140625 and fully blurred from 0.1875 on.
void PXImageGaussianSelectiveBlurFilter::init() {
  // Sharp image at input 0, blurred at input 1.
  static const std::string focusShaderText = blendFragmentShaderText(
      "lowp",
      PXIMAGE_SHADER_TEXT(uniform lowp float excludeCircleRadius; uniform lowp vec2 excludeCirclePoint;
                          uniform lowp float excludeBlurSize; uniform highp float aspectRatio;),
      PXIMAGE_SHADER_TEXT(
          highp vec2 textureCoordinateToUse =
              vec2(textureCoordinate2.x, textureCoordinate2.y * aspectRatio + 0.5 - 0.5 * aspectRatio);
          highp float distanceFromCenter = distance(excludeCirclePoint, textureCoordinateToUse);
          gl_FragColor = mix(base, overlay,
                             smoothstep(excludeCircleRadius - excludeBlurSize, excludeCircleRadius,
                                        distanceFromCenter));));

  blurFilter_ = PXImageGaussianBlurFilter::create();
  addFilter(blurFilter_);
  selectiveFocusFilter_ = PXImageTwoInputFilter::createWithFragmentShaderFromString(focusShaderText);
  addFilter(selectiveFocusFilter_);
  // The blur takes input 1, which leaves input 0 for the group's own image; swapped, the circle
  // would be blurred and its surroundings sharp.
  blurFilter_->addTarget(selectiveFocusFilter_, 1);
  setInitialFilters({blurFilter_, selectiveFocusFilter_});
  setTerminalFilter(selectiveFocusFilter_);

  // Differs from the inner blur's initial 2, so new shaders are generated at this point. The
  // aspect ratio is left out here on purpose: its setter would stop it from following the input
  // size.
  setBlurRadiusInPixels(5.0);
  setExcludeCircleRadius(60.0 / 320.0);
  setExcludeCirclePoint(ui::Point{0.5, 0.5});
  setExcludeBlurSize(30.0 / 320.0);
}

// Read from the inner blur, so it is the rounded value: after setting 5.4 this gives 5.
double PXImageGaussianSelectiveBlurFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }

void PXImageGaussianSelectiveBlurFilter::setBlurRadiusInPixels(double newValue) {
  blurFilter_->setBlurRadiusInPixels(newValue);
}

void PXImageGaussianSelectiveBlurFilter::setExcludeCircleRadius(double newValue) {
  excludeCircleRadius_ = newValue;
  // The name has to match the uniform declared in the shader text in init().
  selectiveFocusFilter_->setFloat(static_cast<float>(newValue), "excludeCircleRadius");
}

void PXImageGaussianSelectiveBlurFilter::setExcludeCirclePoint(ui::Point newValue) {
  excludeCirclePoint_ = newValue;
  selectiveFocusFilter_->setPoint(newValue, "excludeCirclePoint");
}

void PXImageGaussianSelectiveBlurFilter::setExcludeBlurSize(double newValue) {
  excludeBlurSize_ = newValue;
  selectiveFocusFilter_->setFloat(static_cast<float>(newValue), "excludeBlurSize");
}

void PXImageGaussianSelectiveBlurFilter::setAspectRatio(double newValue) {
  // From here on setInputSize() leaves the ratio alone, whatever sizes arrive.
  hasOverriddenAspectRatio_ = true;
  aspectRatio_ = newValue;
  selectiveFocusFilter_->setFloat(static_cast<float>(newValue), "aspectRatio");
}

void PXImageGaussianSelectiveBlurFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  const ui::Size oldInputSize = inputSize_;
  PXImageFilterGroup::setInputSize(newSize, textureIndex);
  inputSize_ = newSize;
  if (!(oldInputSize == inputSize_) && !hasOverriddenAspectRatio_ && !newSize.isZero()) {
    // Distances along y count in units of the width: scaled by the drawn
    // image's height over its width, the circle is round on screen.
    const double ratio = outputAspectRatio(selectiveFocusFilter_->rotatedSize(newSize, textureIndex));
    // A ratio of 0 means a side is missing, and the last usable ratio stays. An image drawn at 480
    // by 640 gives about 1.33.
    if (ratio > 0.0) {
      // Stored directly instead of through setAspectRatio(), which would mark the ratio as set by
      // hand and make later sizes be ignored.
      aspectRatio_ = ratio;
      selectiveFocusFilter_->setFloat(static_cast<float>(ratio), "aspectRatio");
    }
  }
}

PXIMAGE_REGISTER_FILTER(PXImageGaussianSelectiveBlurFilter,
                        {"setBlurRadiusInPixels:", &PXImageGaussianSelectiveBlurFilter::setBlurRadiusInPixels},
                        {"setExcludeCircleRadius:", &PXImageGaussianSelectiveBlurFilter::setExcludeCircleRadius},
                        {"setExcludeCirclePoint:", &PXImageGaussianSelectiveBlurFilter::setExcludeCirclePoint},
                        {"setExcludeBlurSize:", &PXImageGaussianSelectiveBlurFilter::setExcludeBlurSize},
                        {"setAspectRatio:", &PXImageGaussianSelectiveBlurFilter::setAspectRatio});

}  // namespace tessera
