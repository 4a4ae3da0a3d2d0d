// PXImageContrastFilter: scales red, green and blue about mid grey by
// `contrast`; alpha passes through. 1.0 leaves the image as it is, 0.0 gives
// flat grey.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageContrastFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Contrast 1.0.
  static std::shared_ptr<PXImageContrastFilter> create();

  double contrast() const { return contrast_; }
  void setContrast(double newValue);

 protected:
  virtual void init();

  int32_t contrastUniform_ = -1;
  double contrast_ = 0.0;
};

}  // namespace tessera
