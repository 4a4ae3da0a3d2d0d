// PXImageZoomBlurFilter: streaks the image towards and away from a centre,
// as a zoom during the exposure would: nine taps on the line from each pixel
// to `blurCenter`, weighted 0.05 to 0.18 to 0.05, spaced by one hundredth of
// the distance to the centre times `blurSize`. The centre itself stays sharp.
//
// Thread-safety: as PXImageFilter. The setters may be called from any
// thread; the rotation override runs on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageZoomBlurFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Blur size 1.0, centre (0.5, 0.5).
  static std::shared_ptr<PXImageZoomBlurFilter> create();

  // 0 leaves the image as it is.
  double blurSize() const { return blurSize_; }
  void setBlurSize(double newValue);
  // Normalised texture coordinates, before the input rotation is applied.
  ui::Point blurCenter() const { return blurCenter_; }
  void setBlurCenter(ui::Point newValue);

  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

 protected:
  virtual void init();

  int32_t blurSizeUniform_ = -1;
  int32_t blurCenterUniform_ = -1;
  double blurSize_ = 0.0;
  ui::Point blurCenter_;
};

}  // namespace tessera
