// PXImageGammaFilter: raises red, green and blue to the power `gamma`; alpha
// passes through. 1.0 leaves the image as it is.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageGammaFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Gamma 1.0.
  static std::shared_ptr<PXImageGammaFilter> create();

  double gamma() const { return gamma_; }
  void setGamma(double newValue);

 protected:
  virtual void init();

  int32_t gammaUniform_ = -1;
  double gamma_ = 0.0;
};

}  // namespace tessera
