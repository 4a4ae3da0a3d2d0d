// PXImageColorMatrixFilter: multiplies every pixel's RGBA colour by a 4 x 4
// matrix and mixes the result with the input by `intensity` on all four
// channels. Row n of colorMatrix holds the weights of the input (r, g, b, a)
// for output channel n. The identity matrix and intensity 1.0 leave the
// image as it is; PXImageSepiaFilter and PXImageHSBFilter fill the matrix
// for a purpose.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageColorMatrixFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Intensity 1.0, the identity matrix.
  static std::shared_ptr<PXImageColorMatrixFilter> create();

  // 0.0 gives the input, 1.0 the matrix's result.
  double intensity() const { return intensity_; }
  void setIntensity(double newValue);
  const GPUMatrix4x4& colorMatrix() const { return colorMatrix_; }
  void setColorMatrix(const GPUMatrix4x4& newValue);

 protected:
  virtual void init();

  int32_t colorMatrixUniform_ = -1;
  int32_t intensityUniform_ = -1;
  double intensity_ = 0.0;
  GPUMatrix4x4 colorMatrix_;
};

}  // namespace tessera
