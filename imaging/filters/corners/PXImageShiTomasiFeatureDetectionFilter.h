// PXImageShiTomasiFeatureDetectionFilter: the corner detector of
// PXImageHarrisCornerDetectionFilter with Shi-Tomasi's measure, the smaller eigenvalue of the structure tensor (times two): Ix² + Iy² - sqrt((Ix² - Iy²)² + 4 (Ix Iy)²). Sensitivity 1.5, other defaults as Harris.
//
// Thread-safety: as PXImageHarrisCornerDetectionFilter.
#pragma once

#include <memory>

#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"

namespace tessera {

class PXImageShiTomasiFeatureDetectionFilter : public PXImageHarrisCornerDetectionFilter {
 public:
  using PXImageHarrisCornerDetectionFilter::PXImageHarrisCornerDetectionFilter;

  static std::shared_ptr<PXImageShiTomasiFeatureDetectionFilter> create();

 protected:
  void init() override;
};

}  // namespace tessera
