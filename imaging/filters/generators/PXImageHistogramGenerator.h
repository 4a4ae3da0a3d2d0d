// PXImageHistogramGenerator: turns the 256-wide histogram image into bars:
// each column is lit in a channel's colour up to that channel's value in
// the histogram's middle row, over backgroundColor elsewhere.
//
// Thread-safety: as PXImageFilter; the setter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageHistogramGenerator : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Background transparent black.
  static std::shared_ptr<PXImageHistogramGenerator> create();

  void setBackgroundColorRed(float redComponent, float greenComponent, float blueComponent, float alphaComponent);

 protected:
  virtual void init();

  int32_t backgroundColorUniform_ = -1;
};

}  // namespace tessera
