// PXImageAverageLuminanceThresholdFilter: black and white at a level that
// follows the picture: each frame's average luminance is measured first, and
// the frame is then thresholded at `thresholdMultiplier` times that average.
//
// Thread-safety: as PXImageFilterGroup. The measurement and the threshold
// change run on the processing queue before the frame is drawn;
// setThresholdMultiplier() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageLuminanceThresholdFilter;
class PXImageLuminosity;

class PXImageAverageLuminanceThresholdFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Multiplier 1.0.
  static std::shared_ptr<PXImageAverageLuminanceThresholdFilter> create();

  const std::shared_ptr<PXImageLuminosity>& luminosityFilter() const { return luminosityFilter_; }
  const std::shared_ptr<PXImageLuminanceThresholdFilter>& luminanceThresholdFilter() const {
    return luminanceThresholdFilter_;
  }

  double thresholdMultiplier() const { return thresholdMultiplier_.load(); }
  void setThresholdMultiplier(double newValue) { thresholdMultiplier_ = newValue; }

 protected:
  virtual void init();

  std::shared_ptr<PXImageLuminosity> luminosityFilter_;
  std::shared_ptr<PXImageLuminanceThresholdFilter> luminanceThresholdFilter_;
  std::atomic<double> thresholdMultiplier_{0.0};
};

}  // namespace tessera
