#include "imaging/filters/blur/PXImageBoxBlurFilter.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageBoxBlurFilter> PXImageBoxBlurFilter::create() {
  auto filter = allocate<PXImageBoxBlurFilter>();
  filter->init();
  return filter;
}

std::string PXImageBoxBlurFilter::vertexShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double) {
  if (blurRadius < 1) return defaultVertexShaderText;
  return optimizedBlurVertexShaderText(BlurKernel::box(blurRadius));
}

std::string PXImageBoxBlurFilter::fragmentShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double) {
  if (blurRadius < 1) return passthroughFragmentShaderText;
  return optimizedBlurFragmentShaderText(BlurKernel::box(blurRadius), BlurSampling::kColour);
}

namespace {

BlurKernel boxTexelTaps(uint32_t radius) {
  return BlurKernel::texelTaps(std::vector<float>(radius + 1, 1.0f / static_cast<float>(2 * uint64_t{radius} + 1)));
}

}  // namespace

std::string PXImageBoxBlurFilter::optimizedVertexShader(uint32_t blurRadius, double sigma) const {
  if (!texelTaps() || blurRadius < 1) return vertexShaderForOptimizedBlurOfRadius(blurRadius, sigma);
  return optimizedBlurVertexShaderText(boxTexelTaps(blurRadius));
}

std::string PXImageBoxBlurFilter::optimizedFragmentShader(uint32_t blurRadius, double sigma) const {
  if (!texelTaps() || blurRadius < 1) return fragmentShaderForOptimizedBlurOfRadius(blurRadius, sigma);
  return optimizedBlurFragmentShaderText(boxTexelTaps(blurRadius), BlurSampling::kColour);
}

void PXImageBoxBlurFilter::setBlurRadiusInPixels(double newValue) {
  const double radius = 2.0 * std::round(newValue * 0.5);
  // A radius given now replaces a pending fraction. Cleared before the new
  // shaders are set up, which recomputes the size-dependent state and would
  // otherwise apply the fraction over this value.
  shouldResizeBlurRadiusWithImageSize_ = false;
  if (radius != blurRadiusInPixels_) {
    blurRadiusInPixels_ = radius;
    // Out-of-range values (negative, not a number, beyond any texture) copy
    // the image instead of converting out of range.
    const uint32_t sampleRadius = radius > 0.0 && radius < 65536.0 ? static_cast<uint32_t>(radius) : 0;
    generateShaders(sampleRadius, 0.0);
  }
}

PXIMAGE_REGISTER_FILTER(PXImageBoxBlurFilter, PXImageGaussianBlurFilter::blurSetters());

}  // namespace tessera
