// PXImageGaussianSelectiveBlurFilter: keeps a circle sharp and blurs its
// surroundings, like a shallow depth of field. A Gaussian blur of the input
// and the input itself meet in a two-input focus filter that shows the
// sharp image within `excludeCircleRadius - excludeBlurSize` of
// `excludeCirclePoint`, the blurred one from `excludeCircleRadius` on, and a
// smooth blend in between (distances in units of the image width).
//
// The aspect ratio (output height over width) keeps the circle round; it
// follows the input size until one is set explicitly.
//
// Thread-safety: as PXImageFilterGroup. The setters may be called from any
// thread; the input calls run on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGaussianBlurFilter;
class PXImageTwoInputFilter;

class PXImageGaussianSelectiveBlurFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Blur radius 5, circle radius 0.1875 at (0.5, 0.5), blend width 0.09375.
  static std::shared_ptr<PXImageGaussianSelectiveBlurFilter> create();

  const std::shared_ptr<PXImageGaussianBlurFilter>& blurFilter() const { return blurFilter_; }
  const std::shared_ptr<PXImageTwoInputFilter>& selectiveFocusFilter() const { return selectiveFocusFilter_; }

  // The blur's sigma in pixels (the blur member's property).
  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  double excludeCircleRadius() const { return excludeCircleRadius_; }
  void setExcludeCircleRadius(double newValue);
  ui::Point excludeCirclePoint() const { return excludeCirclePoint_; }
  void setExcludeCirclePoint(ui::Point newValue);
  double excludeBlurSize() const { return excludeBlurSize_; }
  void setExcludeBlurSize(double newValue);
  // Setting it stops later input sizes from changing it.
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;

 protected:
  virtual void init();

  std::shared_ptr<PXImageGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageTwoInputFilter> selectiveFocusFilter_;
  bool hasOverriddenAspectRatio_ = false;
  double excludeCircleRadius_ = 0.0;
  double excludeBlurSize_ = 0.0;
  double aspectRatio_ = 0.0;
  ui::Point excludeCirclePoint_;
  ui::Size inputSize_;  // processing queue
};

}  // namespace tessera
