/*
 * Hands the 3x3 sampling base a shader that keeps or drops each pixel by its own value and its
 * neighbourhood's sum.
 */
#include "imaging/filters/edges/PXImageWeakPixelInclusionFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kWeakPixelInclusionFragmentShaderText =
    PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER "void main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES PXIMAGE_SHADER_TEXT(
        float s = c + l + r + t + b + tl + tr + bl + br; float k = step(1.5, s) * step(0.01, c);
        gl_FragColor = vec4(vec3(k), 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageWeakPixelInclusionFilter> PXImageWeakPixelInclusionFilter::create() {
  auto filter = allocate<PXImageWeakPixelInclusionFilter>();
  filter->initWithFragmentShaderFromString(kWeakPixelInclusionFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageWeakPixelInclusionFilter,
                        {"setTexelWidth:", &PXImageWeakPixelInclusionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageWeakPixelInclusionFilter::setTexelHeight});

}  // namespace tessera
