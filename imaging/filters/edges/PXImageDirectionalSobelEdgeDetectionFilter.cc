/*
 * Computes the Sobel gradient of the red channel and packs its strength and a coarse direction
 * into one colour for a later pass to decode. The sampling of the neighbours comes from the base
 * class and the shared shader pieces.
 */
#include "imaging/filters/edges/PXImageDirectionalSobelEdgeDetectionFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// A component of the unit direction becomes 1 once its size reaches 1 - 0.617316 = 0.382684,
// otherwise 0, and keeps its sign. For g = (3, 1), d is about (0.95, 0.32), snaps to (1, 0) and is
// stored as (1, 0.5).
constexpr const char* kDirectionalSobelEdgeDetectionFragmentShaderText =
    PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER "void main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES PXIMAGE_SHADER_TEXT(
        vec2 g = vec2(-bl - 2.0 * l - tl + br + 2.0 * r + tr, -tl - 2.0 * t - tr + bl + 2.0 * b + br);
        float magnitude = length(g); vec2 d = normalize(g); d = sign(d) * floor(abs(d) + 0.617316); d = (d + 1.0) * 0.5;
        gl_FragColor = vec4(magnitude, d.x, d.y, 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageDirectionalSobelEdgeDetectionFilter> PXImageDirectionalSobelEdgeDetectionFilter::create() {
  auto filter = allocate<PXImageDirectionalSobelEdgeDetectionFilter>();
  filter->initWithFragmentShaderFromString(kDirectionalSobelEdgeDetectionFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageDirectionalSobelEdgeDetectionFilter,
                        {"setTexelWidth:", &PXImageDirectionalSobelEdgeDetectionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageDirectionalSobelEdgeDetectionFilter::setTexelHeight});

}  // namespace tessera
