// PXImagePosterizeFilter: rounds every channel, alpha included, to the
// nearest of colorLevels + 1 evenly spaced levels (0, 1/colorLevels, ..., 1).
//
// Thread-safety: as PXImageFilter; the setter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImagePosterizeFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // 10 levels.
  static std::shared_ptr<PXImagePosterizeFilter> create();

  uint32_t colorLevels() const { return colorLevels_; }
  void setColorLevels(uint32_t newValue);

 protected:
  virtual void init();

  int32_t colorLevelsUniform_ = -1;
  uint32_t colorLevels_ = 0;
};

}  // namespace tessera
