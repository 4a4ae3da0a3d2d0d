// PXImageHighPassFilter: what changed lately: the per-channel difference
// between each frame and its low-pass average, abs(low pass - input), with
// the input's alpha. Still parts go dark; moving edges light up.
//
// Thread-safety: as PXImageFilterGroup; the setter may be called from any
// thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageDifferenceBlendFilter;
class PXImageLowPassFilter;

class PXImageHighPassFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Strength 0.5.
  static std::shared_ptr<PXImageHighPassFilter> create();

  const std::shared_ptr<PXImageLowPassFilter>& lowPassFilter() const { return lowPassFilter_; }
  const std::shared_ptr<PXImageDifferenceBlendFilter>& differenceBlendFilter() const { return differenceBlendFilter_; }

  // The low-pass member's strength.
  double filterStrength() const;
  void setFilterStrength(double newValue);

 protected:
  virtual void init();

  std::shared_ptr<PXImageLowPassFilter> lowPassFilter_;
  std::shared_ptr<PXImageDifferenceBlendFilter> differenceBlendFilter_;
};

}  // namespace tessera
