/*
 * Feeds an inverted, Sobel-based shader to the threshold edge filter's setup, which looks up the
 * `threshold` uniform and sets the defaults.
 */
#include "imaging/filters/edges/PXImageThresholdSketchFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kThresholdSketchFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER
    "uniform float edgeStrength; uniform float threshold;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES
        PXIMAGE_SOBEL_GRADIENT
        PXIMAGE_SHADER_TEXT(float m = 1.0 - step(threshold, length(vec2(h, v)) * edgeStrength);
                            gl_FragColor = vec4(vec3(m), 1.0);) "}\n";

}  // namespace

// A factory of its own is needed because the inherited createWithFragmentShaderFromString()
// allocates the base type.
std::shared_ptr<PXImageThresholdSketchFilter> PXImageThresholdSketchFilter::create() {
  auto filter = allocate<PXImageThresholdSketchFilter>();
  filter->initWithFragmentShaderFromString(kThresholdSketchFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageThresholdSketchFilter, {"setThreshold:", &PXImageThresholdSketchFilter::setThreshold},
                        {"setEdgeStrength:", &PXImageThresholdSketchFilter::setEdgeStrength},
                        {"setTexelWidth:", &PXImageThresholdSketchFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageThresholdSketchFilter::setTexelHeight});

}  // namespace tessera
