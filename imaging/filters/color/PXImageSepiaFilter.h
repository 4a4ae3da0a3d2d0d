// PXImageSepiaFilter: the colour-matrix filter with a fixed sepia matrix;
// alpha passes through. White comes out as (1.2, 1.0, 0.8) before the
// framebuffer clamps it.
//
// Thread-safety: as PXImageColorMatrixFilter.
#pragma once

#include <memory>

#include "imaging/filters/color/PXImageColorMatrixFilter.h"

namespace tessera {

class PXImageSepiaFilter : public PXImageColorMatrixFilter {
 public:
  using PXImageColorMatrixFilter::PXImageColorMatrixFilter;

  // Intensity 1.0.
  static std::shared_ptr<PXImageSepiaFilter> create();

 protected:
  void init() override;
};

}  // namespace tessera
