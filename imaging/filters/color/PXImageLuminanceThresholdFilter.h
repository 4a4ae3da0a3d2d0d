// PXImageLuminanceThresholdFilter: white where the luminance (weights
// 0.2125, 0.7154, 0.0721) reaches `threshold`, black below it; alpha passes
// through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageLuminanceThresholdFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Threshold 0.5.
  static std::shared_ptr<PXImageLuminanceThresholdFilter> create();

  // A luminance equal to it counts as reaching it.
  double threshold() const { return threshold_; }
  void setThreshold(double newValue);

 protected:
  virtual void init();

  int32_t thresholdUniform_ = -1;
  double threshold_ = 0.0;
};

}  // namespace tessera
