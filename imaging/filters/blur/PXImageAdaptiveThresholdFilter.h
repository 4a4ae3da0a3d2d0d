// PXImageAdaptiveThresholdFilter: black and white against the local mean
// rather than one global level, so that text and lines survive uneven
// lighting: a pixel is white where its grey is at least the box-blurred grey
// around it minus 0.05. Grey uses the weights 0.2125, 0.7154, 0.0721; the
// output is opaque.
//
// Thread-safety: as PXImageFilterGroup; the setter may be called from any
// thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageBoxBlurFilter;

class PXImageAdaptiveThresholdFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // A local mean over 9 x 9 pixels (box radius 4).
  static std::shared_ptr<PXImageAdaptiveThresholdFilter> create();

  const std::shared_ptr<PXImageBoxBlurFilter>& boxBlurFilter() const { return boxBlurFilter_; }

  // The box's radius in pixels (the box member's, an even number).
  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);

 protected:
  virtual void init();

  std::shared_ptr<PXImageBoxBlurFilter> boxBlurFilter_;
};

}  // namespace tessera
