/*
 * Builds a filter that gives each pixel the darkest red value around it, using one generated
 * shader pair for both of its passes.
 */
#include "imaging/filters/morphology/PXImageErosionFilter.h"

#include <string>

#include "imaging/filters/morphology/MorphologyShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageErosionFilter> PXImageErosionFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageErosionFilter> PXImageErosionFilter::createWithRadius(unsigned radius) {
  const unsigned steps = morphology::stepsForRadius(radius);
  const std::string vertex = morphology::vertexShaderText(steps);
  // For each tap the shader adds min(sample - result, 0): from 0.7, a sample of 0.4 adds -0.3,
  // while 0.9 adds nothing. The grey output leaves the result in red for the second pass.
  const std::string fragment = morphology::fragmentShaderText(steps, morphology::Operation::kErosion, false);
  auto filter = allocate<PXImageErosionFilter>();
  filter->initWithFirstStageVertexShaderFromString(vertex, fragment, vertex, fragment);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageErosionFilter,
                        {"setVerticalTexelSpacing:", &PXImageErosionFilter::setVerticalTexelSpacing},
                        {"setHorizontalTexelSpacing:", &PXImageErosionFilter::setHorizontalTexelSpacing});

}  // namespace tessera
