// PXImageCGAColorspaceFilter: an old four-colour display look. The image is
// cut into a 200 x 320 grid of cells, each taking the colour at its corner,
// and every cell is painted with the nearest (in RGBA) of black, white, cyan
// and magenta; on equal distances the earlier of those wins.
//
// Thread-safety: as PXImageFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageCGAColorspaceFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageCGAColorspaceFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
