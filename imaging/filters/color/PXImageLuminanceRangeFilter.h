// PXImageLuminanceRangeFilter: narrows the range of luminance (weights
// 0.2125, 0.7154, 0.0721) by pulling every colour towards mid luminance:
// red, green and blue each move by (0.5 - luminance) x rangeReductionFactor.
// Alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageLuminanceRangeFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Range reduction 0.6.
  static std::shared_ptr<PXImageLuminanceRangeFilter> create();

  double rangeReductionFactor() const { return rangeReductionFactor_; }
  void setRangeReductionFactor(double newValue);

 protected:
  virtual void init();

  int32_t rangeReductionFactorUniform_ = -1;
  double rangeReductionFactor_ = 0.0;
};

}  // namespace tessera
