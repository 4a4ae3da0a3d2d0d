/*
 * Builds a filter that gives each pixel the brightest red value in a square window, as opaque
 * grey, by running one generated shader pair twice, once per direction.
 */
#include "imaging/filters/morphology/PXImageDilationFilter.h"

#include <string>

#include "imaging/filters/morphology/MorphologyShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageDilationFilter> PXImageDilationFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageDilationFilter> PXImageDilationFilter::createWithRadius(unsigned radius) {
  const unsigned steps = morphology::stepsForRadius(radius);
  const std::string vertex = morphology::vertexShaderText(steps);
  const std::string fragment = morphology::fragmentShaderText(steps, morphology::Operation::kDilation, false);
  auto filter = allocate<PXImageDilationFilter>();
  // Both stages share the texts because the direction comes from the texel offset uniforms. Radius
  // 2 takes 5 samples per pass, 10 in all, to cover 25 pixels.
  filter->initWithFirstStageVertexShaderFromString(vertex, fragment, vertex, fragment);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageDilationFilter,
                        {"setVerticalTexelSpacing:", &PXImageDilationFilter::setVerticalTexelSpacing},
                        {"setHorizontalTexelSpacing:", &PXImageDilationFilter::setHorizontalTexelSpacing});

}  // namespace tessera
