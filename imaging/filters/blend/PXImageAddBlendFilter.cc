/*
 * Adds two premultiplied images channel by channel, limiting the sum where both layers together
 * would exceed full cover; the shader text is built once and shared by all instances.
 */
#include "imaging/filters/blend/PXImageAddBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageAddBlendFilter> PXImageAddBlendFilter::create() {
  auto filter = allocate<PXImageAddBlendFilter>();
  filter->init();
  return filter;
}

void PXImageAddBlendFilter::init() {
  static const std::string fragmentShaderText = channelBlendFragmentShaderText(
      "mediump",
      PXIMAGE_SHADER_TEXT(
          float blendChannel(float b, float ba, float o, float oa) {
            // What each layer contributes where the other is transparent; 0 when both are opaque.
            float tail = o * (1.0 - ba) + b * (1.0 - oa);
            // For opaque layers the test is o + b >= 1: 0.7 and 0.6 give 1, while 0.3 and 0.4 fall
            // through to 0.7.
            if (o * ba + b * oa >= oa * ba) return oa * ba + tail;
            return o + b;
          }),
      "overlay.a + base.a - overlay.a * base.a");
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageAddBlendFilter);

}  // namespace tessera
