/*
 * Supplies a per-channel division function and a separate alpha expression to the shared shader
 * builder, then initialises the filter with the resulting text.
 */
#include "imaging/filters/blend/PXImageDivideBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageDivideBlendFilter> PXImageDivideBlendFilter::create() {
  auto filter = allocate<PXImageDivideBlendFilter>();
  filter->init();
  return filter;
}

void PXImageDivideBlendFilter::init() {
  static const std::string fragmentShaderText = channelBlendFragmentShaderText(
      "mediump",
      PXIMAGE_SHADER_TEXT(
          float blendChannel(float b, float ba, float o, float oa) {
            float tail = o * (1.0 - ba) + b * (1.0 - oa);
            // The zero test comes first so that || skips ba / oa when oa is 0.
            if (oa == 0.0 || ((b / o) > (ba / oa))) return oa * ba + tail;
            // With both alphas 1, b 0.3 and o 0.6 give 0.5; b 0.6 and o 0.3 would give 2, so the
            // line above returns 1.
            return (b * oa * oa) / o + tail;
          }),
      "overlay.a + base.a - overlay.a * base.a");
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageDivideBlendFilter);

}  // namespace tessera
