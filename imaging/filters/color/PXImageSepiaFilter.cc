/*
 * Turns the colour-matrix filter sepia by running its init() first and then putting full intensity
 * and a fixed matrix in place.
 */
#include "imaging/filters/color/PXImageSepiaFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageSepiaFilter> PXImageSepiaFilter::create() {
  auto filter = allocate<PXImageSepiaFilter>();
  filter->init();
  return filter;
}

void PXImageSepiaFilter::init() {
  PXImageColorMatrixFilter::init();
  setIntensity(1.0);
  // The first and third rows are the second, a luminance row, times 1.2 and 0.8, so grey 0.5
  // becomes (0.6, 0.5, 0.4).
  setColorMatrix(GPUMatrix4x4{{0.3588f, 0.7044f, 0.1368f, 0.0f},
                              {0.2990f, 0.5870f, 0.1140f, 0.0f},
                              {0.2392f, 0.4696f, 0.0912f, 0.0f},
                              {0.0f, 0.0f, 0.0f, 1.0f}});
}

PXIMAGE_REGISTER_FILTER(PXImageSepiaFilter, {"setIntensity:", &PXImageSepiaFilter::setIntensity});

}  // namespace tessera
