// PXImageMotionBlurFilter: smears the image along a direction, as a camera
// moving during the exposure would: nine taps on a line through each pixel,
// weighted 0.05 to 0.18 to 0.05. `blurAngle` gives the direction in degrees
// (0 along x), `blurSize` the spacing of the taps.
//
// Thread-safety: as PXImageFilter. The setters may be called from any
// thread; the input overrides run on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageMotionBlurFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Blur size 2.5, angle 0.
  static std::shared_ptr<PXImageMotionBlurFilter> create();

  double blurSize() const { return blurSize_; }
  void setBlurSize(double newValue);
  double blurAngle() const { return blurAngle_; }
  void setBlurAngle(double newValue);

  // The step between two taps, in normalised texture units, as last sent.
  ui::Point directionalTexelStep() const { return directionalTexelStep_; }
  // Sends the step for the current size, rotation, size and angle.
  void recalculateTexelOffsets();

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

 protected:
  virtual void init();

  int32_t directionalTexelStepUniform_ = -1;
  double blurSize_ = 0.0;
  double blurAngle_ = 0.0;
  ui::Point directionalTexelStep_;
};

}  // namespace tessera
