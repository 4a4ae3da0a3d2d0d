/*
 * Draws edge strength in grey with equally weighted neighbours. Only the second-pass shader is its
 * own: the luminance pass, the texel step and the edgeStrength handling are inherited from the
 * Sobel filter.
 */
#include "imaging/filters/edges/PXImagePrewittEdgeDetectionFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// For black on the left and white in the other two columns, v = 3 and h = 0, where Sobel's weights
// would give 4. The uniform must keep the name edgeStrength, which the inherited init looks up.
constexpr const char* kPrewittEdgeDetectionFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER
    "uniform float edgeStrength;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES
    PXIMAGE_SHADER_TEXT(float h = -tl - t - tr + bl + b + br; float v = -bl - l - tl + br + r + tr;
                        float m = length(vec2(h, v)) * edgeStrength; gl_FragColor = vec4(vec3(m), 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImagePrewittEdgeDetectionFilter> PXImagePrewittEdgeDetectionFilter::create() {
  auto filter = allocate<PXImagePrewittEdgeDetectionFilter>();
  filter->initWithFragmentShaderFromString(kPrewittEdgeDetectionFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImagePrewittEdgeDetectionFilter,
                        {"setEdgeStrength:", &PXImagePrewittEdgeDetectionFilter::setEdgeStrength},
                        {"setTexelWidth:", &PXImagePrewittEdgeDetectionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImagePrewittEdgeDetectionFilter::setTexelHeight});

}  // namespace tessera
