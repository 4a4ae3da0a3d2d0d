// PXImageOpeningFilter: erosion then dilation of the same radius on intensity:
// removes bright specks smaller than the window and keeps larger shapes.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageErosionFilter;
class PXImageDilationFilter;

class PXImageOpeningFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Radius 1.
  static std::shared_ptr<PXImageOpeningFilter> create();
  static std::shared_ptr<PXImageOpeningFilter> createWithRadius(unsigned radius);

  // Stored, then passed to the erosion and then the dilation member.
  double verticalTexelSpacing() const { return verticalTexelSpacing_; }
  void setVerticalTexelSpacing(double newValue);
  double horizontalTexelSpacing() const { return horizontalTexelSpacing_; }
  void setHorizontalTexelSpacing(double newValue);

 protected:
  void initWithRadius(unsigned radius);

  std::shared_ptr<PXImageErosionFilter> erosionFilter_;
  std::shared_ptr<PXImageDilationFilter> dilationFilter_;
  double verticalTexelSpacing_ = 1.0;
  double horizontalTexelSpacing_ = 1.0;
};

}  // namespace tessera
