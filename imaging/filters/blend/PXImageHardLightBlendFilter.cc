/*
 * Chooses between a multiply and a screen formula for each channel by comparing the overlay with
 * half its own alpha; output alpha is the constant 1.0.
 */
#include "imaging/filters/blend/PXImageHardLightBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageHardLightBlendFilter> PXImageHardLightBlendFilter::create() {
  auto filter = allocate<PXImageHardLightBlendFilter>();
  filter->init();
  return filter;
}

void PXImageHardLightBlendFilter::init() {
  static const std::string fragmentShaderText = channelBlendFragmentShaderText(
      "highp",
      PXIMAGE_SHADER_TEXT(
          float blendChannel(float b, float ba, float o, float oa) {
            float tail = o * (1.0 - ba) + b * (1.0 - oa);
            if (2.0 * o < oa) return 2.0 * o * b + tail;
            // With both alphas 1 and b 0.4, o 0.25 multiplies to 0.2 above, and o 0.75 screens
            // here to 1 - 2 * 0.6 * 0.25 = 0.7. At 2 * o == oa both formulas agree, so there is no
            // seam.
            return oa * ba - 2.0 * (ba - b) * (oa - o) + tail;
          }),
      "1.0");
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageHardLightBlendFilter);

}  // namespace tessera
