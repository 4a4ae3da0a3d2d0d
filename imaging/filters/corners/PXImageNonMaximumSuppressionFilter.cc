/*
 * Assembles a fragment shader from adjacent string-literal macros (inputs, neighbour samples,
 * local-maximum test) plus its own output lines, and create() compiles it into a newly allocated
 * filter.
 */
#include "imaging/filters/corners/PXImageNonMaximumSuppressionFilter.h"

#include "imaging/filters/corners/SuppressionShaderText.h"
#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {
namespace {

// The test works on single-channel samples, so the centre is fetched once more for its full
// colour; a suppressed pixel comes out black with alpha 1, not transparent.
constexpr const char* kNonMaximumSuppressionFragmentShaderText =
    PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER "void main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES PXIMAGE_SUPPRESSION_TEST
    "vec3 centerColor = texture2D(inputImageTexture, textureCoordinate).rgb;\n"
    "gl_FragColor = vec4(centerColor * step(maxValue, c) * multiplier, 1.0);\n"
    "}\n";

}  // namespace

std::shared_ptr<PXImageNonMaximumSuppressionFilter> PXImageNonMaximumSuppressionFilter::create() {
  auto filter = allocate<PXImageNonMaximumSuppressionFilter>();
  filter->initWithFragmentShaderFromString(kNonMaximumSuppressionFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageNonMaximumSuppressionFilter,
                        {"setTexelWidth:", &PXImageNonMaximumSuppressionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageNonMaximumSuppressionFilter::setTexelHeight});

}  // namespace tessera
