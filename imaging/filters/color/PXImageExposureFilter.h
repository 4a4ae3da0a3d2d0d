// PXImageExposureFilter: multiplies red, green and blue by 2 to the power
// `exposure` (in stops); alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageExposureFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Exposure 0.0.
  static std::shared_ptr<PXImageExposureFilter> create();

  double exposure() const { return exposure_; }
  void setExposure(double newValue);

 protected:
  virtual void init();

  int32_t exposureUniform_ = -1;
  double exposure_ = 0.0;
};

}  // namespace tessera
