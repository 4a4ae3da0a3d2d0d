/*
 * Builds a filter that gives each pixel the highest value of each channel, alpha included, in a
 * square window, in two passes of one shader pair.
 */
#include "imaging/filters/morphology/PXImageRGBDilationFilter.h"

#include <string>

#include "imaging/filters/morphology/MorphologyShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageRGBDilationFilter> PXImageRGBDilationFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageRGBDilationFilter> PXImageRGBDilationFilter::createWithRadius(unsigned radius) {
  const unsigned steps = morphology::stepsForRadius(radius);
  const std::string vertex = morphology::vertexShaderText(steps);
  // The last argument selects vec4 arithmetic, so channels are picked separately: (0.9, 0.1, 0.0)
  // beside (0.2, 0.8, 0.0) gives (0.9, 0.8, 0.0), a colour neither pixel had.
  const std::string fragment = morphology::fragmentShaderText(steps, morphology::Operation::kDilation, true);
  auto filter = allocate<PXImageRGBDilationFilter>();
  filter->initWithFirstStageVertexShaderFromString(vertex, fragment, vertex, fragment);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageRGBDilationFilter,
                        {"setVerticalTexelSpacing:", &PXImageRGBDilationFilter::setVerticalTexelSpacing},
                        {"setHorizontalTexelSpacing:", &PXImageRGBDilationFilter::setHorizontalTexelSpacing});

}  // namespace tessera
