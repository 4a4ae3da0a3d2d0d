// PXImageHalftoneFilter: black dots on white, one per square cell, whose
// diameter grows with the darkness of the cell's centre sample: a white cell
// has no dot, a black one a dot as wide as the cell. The output is opaque.
// Cells are 0.01 of the width wide at first.
//
// Thread-safety: as PXImagePixellateFilter.
#pragma once

#include <memory>

#include "imaging/filters/pixellate/PXImagePixellateFilter.h"

namespace tessera {

class PXImageHalftoneFilter : public PXImagePixellateFilter {
 public:
  using PXImagePixellateFilter::PXImagePixellateFilter;

  static std::shared_ptr<PXImageHalftoneFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
