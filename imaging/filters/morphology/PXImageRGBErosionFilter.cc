/*
 * Builds a filter that gives each pixel the lowest value of each channel in a square window, in
 * two passes of one shader pair.
 */
#include "imaging/filters/morphology/PXImageRGBErosionFilter.h"

#include <string>

#include "imaging/filters/morphology/MorphologyShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageRGBErosionFilter> PXImageRGBErosionFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageRGBErosionFilter> PXImageRGBErosionFilter::createWithRadius(unsigned radius) {
  const unsigned steps = morphology::stepsForRadius(radius);
  const std::string vertex = morphology::vertexShaderText(steps);
  // With the per-channel form alpha is eroded too, so a transparent neighbour lowers it. Colours
  // can mix: (0.9, 0.1, 0.0) beside (0.2, 0.8, 0.0) gives (0.2, 0.1, 0.0).
  const std::string fragment = morphology::fragmentShaderText(steps, morphology::Operation::kErosion, true);
  auto filter = allocate<PXImageRGBErosionFilter>();
  filter->initWithFirstStageVertexShaderFromString(vertex, fragment, vertex, fragment);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageRGBErosionFilter,
                        {"setVerticalTexelSpacing:", &PXImageRGBErosionFilter::setVerticalTexelSpacing},
                        {"setHorizontalTexelSpacing:", &PXImageRGBErosionFilter::setHorizontalTexelSpacing});

}  // namespace tessera
