/*
 * Gives the Sobel base's two-stage setup a second shader that outputs derivative products instead
 * of a magnitude.
 */
#include "imaging/filters/edges/PXImageXYDerivativeFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kXYDerivativeFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER
    "uniform float edgeStrength;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES
    PXIMAGE_SHADER_TEXT(float V = (-tl - t - tr + bl + b + br) * edgeStrength;
                        float H = (-bl - l - tl + br + r + tr) * edgeStrength;
                        gl_FragColor = vec4(H * H, V * V, (V * H + 1.0) / 2.0, 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageXYDerivativeFilter> PXImageXYDerivativeFilter::create() {
  auto filter = allocate<PXImageXYDerivativeFilter>();
  filter->initWithFragmentShaderFromString(kXYDerivativeFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageXYDerivativeFilter, {"setEdgeStrength:", &PXImageXYDerivativeFilter::setEdgeStrength},
                        {"setTexelWidth:", &PXImageXYDerivativeFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageXYDerivativeFilter::setTexelHeight});

}  // namespace tessera
