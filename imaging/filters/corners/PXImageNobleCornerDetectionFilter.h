// PXImageNobleCornerDetectionFilter: the corner detector of
// PXImageHarrisCornerDetectionFilter with Noble's cornerness, (Ix² Iy² - (Ix Iy)²) / (Ix² + Iy²): like Harris without its constant, normalised by the gradient energy. Defaults as Harris.
//
// Thread-safety: as PXImageHarrisCornerDetectionFilter.
#pragma once

#include <memory>

#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"

namespace tessera {

class PXImageNobleCornerDetectionFilter : public PXImageHarrisCornerDetectionFilter {
 public:
  using PXImageHarrisCornerDetectionFilter::PXImageHarrisCornerDetectionFilter;

  static std::shared_ptr<PXImageNobleCornerDetectionFilter> create();

 protected:
  void init() override;
};

}  // namespace tessera
