/*
 * Generates a Kuwahara shader whose sampling is straight-line code instead of loops.
 * unrolledQuadrant() writes the statements for one quadrant, and init() joins four of them and
 * passes the text to the shared builder. The radius is baked into the text, so there is no uniform
 * to set.
 */
#include "imaging/filters/stylize/PXImageKuwaharaRadius3Filter.h"

#include <string>

#include "imaging/filters/stylize/KuwaharaShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {
namespace {

// Quadrant k's sixteen samples, one statement each, i across and j down.
std::string unrolledQuadrant(int k, int iFirst, int jFirst) {
  std::string text;
  // Both ends are included, giving four rows of four; the divisor "16.0" in init() has to match
  // this count.
  for (int j = jFirst; j <= jFirst + 3; ++j) {
    for (int i = iFirst; i <= iFirst + 3; ++i) {
      const std::string index = std::to_string(k);
      // For quadrant 0 the first statement samples at vec2(-3.0, -3.0) and adds to m0 and s0.
      text += "c = texture2D(inputImageTexture, uv + vec2(" + std::to_string(i) + ".0, " + std::to_string(j) +
              ".0) * src_size).rgb; m" + index + " += c; s" + index + " += c * c; ";
    }
  }
  return text;
}

}  // namespace

std::shared_ptr<PXImageKuwaharaRadius3Filter> PXImageKuwaharaRadius3Filter::create() {
  auto filter = allocate<PXImageKuwaharaRadius3Filter>();
  filter->init();
  return filter;
}

void PXImageKuwaharaRadius3Filter::init() {
  static const std::string fragmentShaderText = kuwaharaFragmentShaderText(
      "", unrolledQuadrant(0, -3, -3) + unrolledQuadrant(1, -3, 0) + unrolledQuadrant(2, 0, 0) + unrolledQuadrant(3, 0, -3),
      "16.0");
  initWithFragmentShaderFromString(fragmentShaderText);
}

PXIMAGE_REGISTER_FILTER(PXImageKuwaharaRadius3Filter);

}  // namespace tessera
