// PXImagePolkaDotFilter: one round dot per square cell in the colour of the
// cell's centre sample, black between the dots (alpha kept). The dot's
// diameter is dotScaling of the cell width: 1.0 gives touching dots.
//
// Thread-safety: as PXImagePixellateFilter.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/filters/pixellate/PXImagePixellateFilter.h"

namespace tessera {

class PXImagePolkaDotFilter : public PXImagePixellateFilter {
 public:
  using PXImagePixellateFilter::PXImagePixellateFilter;

  // Cells 0.05 of the width, dots 0.9 of a cell.
  static std::shared_ptr<PXImagePolkaDotFilter> create();

  double dotScaling() const { return dotScaling_; }
  void setDotScaling(double newValue);

 protected:
  virtual void init();

  int32_t dotScalingUniform_ = -1;
  double dotScaling_ = 0.0;
};

}  // namespace tessera
