/*
 * Wires a Gaussian blur and a two-input blend into one group that mixes the image with its blurred
 * copy. The group's input goes to both filters, the blur's result goes on to the blend, and the
 * blend's output is the group's. The setters forward to these inner filters, so they need init()
 * to have created them.
 */
#include "imaging/filters/sharpen/PXImageUnsharpMaskFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

std::shared_ptr<PXImageUnsharpMaskFilter> PXImageUnsharpMaskFilter::create() {
  auto group = allocate<PXImageUnsharpMaskFilter>();
  group->init();
  return group;
}

void PXImageUnsharpMaskFilter::init() {
  // Sharp image at input 0, blurred at input 1.
  static const std::string unsharpMaskShaderText = blendFragmentShaderText(
      "lowp", PXIMAGE_SHADER_TEXT(uniform highp float intensity;),
      PXIMAGE_SHADER_TEXT(
          gl_FragColor = vec4(base.rgb * intensity + overlay.rgb * (1.0 - intensity), base.a);));

  // With intensity 2, a colour of 0.6 over a blurred 0.5 becomes 1.2 - 0.5 = 0.7, moving away from
  // the blur.
  blurFilter_ = PXImageGaussianBlurFilter::create();
  addFilter(blurFilter_);
  unsharpMaskFilter_ = PXImageTwoInputFilter::createWithFragmentShaderFromString(unsharpMaskShaderText);
  addFilter(unsharpMaskFilter_);
  blurFilter_->addTarget(unsharpMaskFilter_, 1);
  // Both are initial filters because the blend needs the untouched image as well as the blurred
  // one.
  setInitialFilters({blurFilter_, unsharpMaskFilter_});
  setTerminalFilter(unsharpMaskFilter_);

  setIntensity(1.0);
  setBlurRadiusInPixels(4.0);
}

// The radius is kept by the blur filter alone, so there is no second copy to keep in step.
double PXImageUnsharpMaskFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }

void PXImageUnsharpMaskFilter::setBlurRadiusInPixels(double newValue) { blurFilter_->setBlurRadiusInPixels(newValue); }

void PXImageUnsharpMaskFilter::setIntensity(double newValue) {
  intensity_ = newValue;
  unsharpMaskFilter_->setFloat(static_cast<float>(newValue), "intensity");
}

PXIMAGE_REGISTER_FILTER(PXImageUnsharpMaskFilter,
                        {"setBlurRadiusInPixels:", &PXImageUnsharpMaskFilter::setBlurRadiusInPixels},
                        {"setIntensity:", &PXImageUnsharpMaskFilter::setIntensity});

}  // namespace tessera
