// PXImageOpacityFilter: multiplies alpha by `opacity`; the colour passes
// through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageOpacityFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Opacity 1.0.
  static std::shared_ptr<PXImageOpacityFilter> create();

  double opacity() const { return opacity_; }
  void setOpacity(double newValue);

 protected:
  virtual void init();

  int32_t opacityUniform_ = -1;
  double opacity_ = 0.0;
};

}  // namespace tessera
