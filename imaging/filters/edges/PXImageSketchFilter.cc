/*
 * Draws dark edges on white by inverting the Sobel magnitude in the second pass. The grey first
 * pass and the uniforms come from the Sobel base class.
 */
#include "imaging/filters/edges/PXImageSketchFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// A flat area has gradient 0 and gives 1, white. With v = 0.4, h = 0 and strength 1 the result is
// 0.6, with strength 2 it is 0.2; a gradient of 1 / edgeStrength or more is black.
constexpr const char* kSketchFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER
    "uniform float edgeStrength;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES
        PXIMAGE_SOBEL_GRADIENT
        PXIMAGE_SHADER_TEXT(float m = 1.0 - length(vec2(h, v)) * edgeStrength;
                            gl_FragColor = vec4(vec3(m), 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageSketchFilter> PXImageSketchFilter::create() {
  auto filter = allocate<PXImageSketchFilter>();
  filter->initWithFragmentShaderFromString(kSketchFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageSketchFilter, {"setEdgeStrength:", &PXImageSketchFilter::setEdgeStrength},
                        {"setTexelWidth:", &PXImageSketchFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageSketchFilter::setTexelHeight});

}  // namespace tessera
