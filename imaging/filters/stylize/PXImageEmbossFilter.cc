/*
 * Gives an image a relief look by feeding an intensity-dependent kernel to the inherited 3x3
 * convolution. init() installs the convolution shader first, then sets the kernel through
 * setIntensity().
 */
#include "imaging/filters/stylize/PXImageEmbossFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageEmbossFilter> PXImageEmbossFilter::create() {
  auto filter = allocate<PXImageEmbossFilter>();
  filter->init();
  return filter;
}

void PXImageEmbossFilter::init() {
  initWithFragmentShaderFromString(convolution3x3FragmentShaderText);
  setConvolutionKernel(GPUMatrix3x3{{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f}});
  setIntensity(1.0);
}

void PXImageEmbossFilter::setIntensity(double newValue) {
  intensity_ = newValue;
  const float i = static_cast<float>(newValue);
  // Weights on opposite sides of the centre cancel in pairs. At 0.5 the rows are (-1, -0.5, 0),
  // (-0.5, 1, 0.5), (0, 0.5, 1), so only differences between neighbours add relief.
  setConvolutionKernel(GPUMatrix3x3{{-2.0f * i, -i, 0.0f}, {-i, 1.0f, i}, {0.0f, i, 2.0f * i}});
}

PXIMAGE_REGISTER_FILTER(PXImageEmbossFilter, {"setIntensity:", &PXImageEmbossFilter::setIntensity},
                        {"setTexelWidth:", &PXImageEmbossFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageEmbossFilter::setTexelHeight});

}  // namespace tessera
