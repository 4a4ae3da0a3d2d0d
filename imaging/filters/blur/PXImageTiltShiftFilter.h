// PXImageTiltShiftFilter: keeps a horizontal band sharp and blurs above and
// below it, the look of a miniature model. Rows between `topFocusLevel` and
// `bottomFocusLevel` (0 at the top, 1 at the bottom) stay sharp; over
// `focusFallOffRate` beyond each level the blur fades in fully.
//
// Thread-safety: as PXImageFilterGroup; the setters may be called from any
// thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGaussianBlurFilter;
class PXImageTwoInputFilter;

class PXImageTiltShiftFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Sharp from 0.4 to 0.6, fall-off 0.2, blur radius 7.
  static std::shared_ptr<PXImageTiltShiftFilter> create();

  const std::shared_ptr<PXImageGaussianBlurFilter>& blurFilter() const { return blurFilter_; }
  const std::shared_ptr<PXImageTwoInputFilter>& tiltShiftFilter() const { return tiltShiftFilter_; }

  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  double topFocusLevel() const { return topFocusLevel_; }
  void setTopFocusLevel(double newValue);
  double bottomFocusLevel() const { return bottomFocusLevel_; }
  void setBottomFocusLevel(double newValue);
  double focusFallOffRate() const { return focusFallOffRate_; }
  void setFocusFallOffRate(double newValue);

 protected:
  virtual void init();

  std::shared_ptr<PXImageGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageTwoInputFilter> tiltShiftFilter_;
  double topFocusLevel_ = 0.0;
  double bottomFocusLevel_ = 0.0;
  double focusFallOffRate_ = 0.0;
};

}  // namespace tessera
