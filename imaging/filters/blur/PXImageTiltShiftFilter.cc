/*
 * Mixes an image with its blurred copy by row. The group's input goes to the blur and to the
 * mixing filter alike, and the blur's output feeds the mixing filter's second input. The level and
 * fall-off setters keep a copy for the getters and forward the value as a uniform, while the blur
 * radius lives in the blur member alone.
 */
#include "imaging/filters/blur/PXImageTiltShiftFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

std::shared_ptr<PXImageTiltShiftFilter> PXImageTiltShiftFilter::create() {
  auto group = allocate<PXImageTiltShiftFilter>();
  group->init();
  return group;
}

// The blur share is the sum of two ramps, one above the band and one below. With levels 0.4 and
// 0.6 and fall-off 0.2, row 0.3 gets 1 - smoothstep(0.2, 0.4, 0.3) = 0.5, row 0.5 gets 0 and row
// 0.8 gets 1. The fall-off must be above 0, as smoothstep is undefined for equal edges, and the
// top level must not exceed the bottom one, or the ramps overlap and add up.
void PXImageTiltShiftFilter::init() {
  // Sharp image at input 0, blurred at input 1.
  static const std::string tiltShiftShaderText = blendFragmentShaderText(
      "lowp",
      PXIMAGE_SHADER_TEXT(uniform highp float topFocusLevel; uniform highp float bottomFocusLevel;
                          uniform highp float focusFallOffRate;),
      PXIMAGE_SHADER_TEXT(
          lowp float blurIntensity =
              1.0 - smoothstep(topFocusLevel - focusFallOffRate, topFocusLevel, textureCoordinate2.y);
          blurIntensity += smoothstep(bottomFocusLevel, bottomFocusLevel + focusFallOffRate, textureCoordinate2.y);
          gl_FragColor = mix(base, overlay, blurIntensity);));

  blurFilter_ = PXImageGaussianBlurFilter::create();
  addFilter(blurFilter_);
  tiltShiftFilter_ = PXImageTwoInputFilter::createWithFragmentShaderFromString(tiltShiftShaderText);
  addFilter(tiltShiftFilter_);
  // Location 1 is fixed explicitly, because the shader takes the sharp image from input 0.
  blurFilter_->addTarget(tiltShiftFilter_, 1);
  setInitialFilters({blurFilter_, tiltShiftFilter_});
  setTerminalFilter(tiltShiftFilter_);

  // The setters dereference the members, so these defaults can be applied only after both filters
  // exist.
  setTopFocusLevel(0.4);
  setBottomFocusLevel(0.6);
  setFocusFallOffRate(0.2);
  setBlurRadiusInPixels(7.0);
}

double PXImageTiltShiftFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }

void PXImageTiltShiftFilter::setBlurRadiusInPixels(double newValue) { blurFilter_->setBlurRadiusInPixels(newValue); }

void PXImageTiltShiftFilter::setTopFocusLevel(double newValue) {
  topFocusLevel_ = newValue;
  // The uniform is addressed by name, so the string must match the declaration in the shader text.
  tiltShiftFilter_->setFloat(static_cast<float>(newValue), "topFocusLevel");
}

void PXImageTiltShiftFilter::setBottomFocusLevel(double newValue) {
  bottomFocusLevel_ = newValue;
  tiltShiftFilter_->setFloat(static_cast<float>(newValue), "bottomFocusLevel");
}

void PXImageTiltShiftFilter::setFocusFallOffRate(double newValue) {
  focusFallOffRate_ = newValue;
  tiltShiftFilter_->setFloat(static_cast<float>(newValue), "focusFallOffRate");
}

PXIMAGE_REGISTER_FILTER(PXImageTiltShiftFilter,
                        {"setBlurRadiusInPixels:", &PXImageTiltShiftFilter::setBlurRadiusInPixels},
                        {"setTopFocusLevel:", &PXImageTiltShiftFilter::setTopFocusLevel},
                        {"setBottomFocusLevel:", &PXImageTiltShiftFilter::setBottomFocusLevel},
                        {"setFocusFallOffRate:", &PXImageTiltShiftFilter::setFocusFallOffRate});

}  // namespace tessera
