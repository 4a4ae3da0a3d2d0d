// PXImageRGBOpeningFilter: per-channel erosion then dilation of the same radius.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageRGBErosionFilter;
class PXImageRGBDilationFilter;

class PXImageRGBOpeningFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Radius 1.
  static std::shared_ptr<PXImageRGBOpeningFilter> create();
  static std::shared_ptr<PXImageRGBOpeningFilter> createWithRadius(unsigned radius);

 protected:
  void initWithRadius(unsigned radius);

  std::shared_ptr<PXImageRGBErosionFilter> erosionFilter_;
  std::shared_ptr<PXImageRGBDilationFilter> dilationFilter_;
};

}  // namespace tessera
