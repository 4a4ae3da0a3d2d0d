/*
 * Narrows the inherited Gaussian blur to the red channel by replacing its fragment text and
 * leaving the vertex stage as it is. The static pair serves the paired-tap form; the virtual pair
 * serves whichever form texelTaps() selects. Vertex and fragment text must come from the same
 * radius, sigma and form, because the fragment stage samples where the vertex stage points.
 */
#include "imaging/filters/blur/PXImageSingleComponentGaussianBlurFilter.h"

#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageSingleComponentGaussianBlurFilter> PXImageSingleComponentGaussianBlurFilter::create() {
  auto filter = allocate<PXImageSingleComponentGaussianBlurFilter>();
  // This class declares no init, so the inherited one runs; as the object is complete by then,
  // virtual calls reach the overrides below.
  filter->init();
  return filter;
}

std::string PXImageSingleComponentGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(uint32_t blurRadius,
                                                                                          double sigma) {
  // The qualification matters: an unqualified call would find this function again and recurse
  // without end.
  return PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(blurRadius, sigma);
}

std::string PXImageSingleComponentGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(uint32_t blurRadius,
                                                                                            double sigma) {
  // Radius 0 has no neighbours to weigh, so the kernel is skipped.
  if (blurRadius < 1) return passthroughFragmentShaderText;
  return optimizedBlurFragmentShaderText(BlurKernel::fromWeights(BlurKernel::gaussianWeights(blurRadius, sigma)),
                                         BlurSampling::kRedOnly);
}

std::string PXImageSingleComponentGaussianBlurFilter::optimizedVertexShader(uint32_t blurRadius, double sigma) const {
  // The vertex stage is the colour blur's, in either form.
  return PXImageGaussianBlurFilter::optimizedVertexShader(blurRadius, sigma);
}

std::string PXImageSingleComponentGaussianBlurFilter::optimizedFragmentShader(uint32_t blurRadius,
                                                                              double sigma) const {
  // Radius 0 takes this branch even with texel taps on, and so ends in the passthrough text.
  if (!texelTaps() || blurRadius < 1) return fragmentShaderForOptimizedBlurOfRadius(blurRadius, sigma);
  return optimizedBlurFragmentShaderText(BlurKernel::texelTaps(BlurKernel::gaussianWeights(blurRadius, sigma)),
                                         BlurSampling::kRedOnly);
}

PXIMAGE_REGISTER_FILTER(PXImageSingleComponentGaussianBlurFilter, PXImageGaussianBlurFilter::blurSetters());

}  // namespace tessera
