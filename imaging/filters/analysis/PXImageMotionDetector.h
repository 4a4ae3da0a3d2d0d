// PXImageMotionDetector: reports where and how much the picture moves. Each
// frame is compared with a low-pass average of the past frames; pixels whose
// colour differs from it by more than 0.2 count as moving. The average of
// the moving pixels' positions (the centroid, in normalised texture
// coordinates, (0, 0) at the top left) and their share of the frame (the
// intensity, 0-1) go to motionDetectionBlock for every frame. A frame
// without motion reports intensity 0 and a centroid that is not a number.
//
// The group's output is the comparison image (moving pixels carry their
// position in red and green, white in blue and alpha; the rest is clear).
//
// Thread-safety: as PXImageFilterGroup. The closure runs on the processing
// queue and must not block it; it and the strength may be set from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "imaging/pipeline/PXImageFilterGroup.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class PXImageAverageColor;
class PXImageLowPassFilter;
class PXImageTwoInputFilter;

class PXImageMotionDetector : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;
  using MotionDetectionBlock =
      std::function<void(ui::Point motionCentroid, double motionIntensity, const media::MediaTime& frameTime)>;

  // Low-pass strength 0.5.
  static std::shared_ptr<PXImageMotionDetector> create();

  const std::shared_ptr<PXImageLowPassFilter>& lowPassFilter() const { return lowPassFilter_; }
  const std::shared_ptr<PXImageTwoInputFilter>& frameComparisonFilter() const { return frameComparisonFilter_; }
  const std::shared_ptr<PXImageAverageColor>& averageColor() const { return averageColor_; }

  // How much of the past the average keeps (the low-pass member's strength).
  double lowPassFilterStrength() const;
  void setLowPassFilterStrength(double newValue);

  MotionDetectionBlock motionDetectionBlock() const;
  void setMotionDetectionBlock(MotionDetectionBlock block);

 protected:
  virtual void init();

  std::shared_ptr<PXImageLowPassFilter> lowPassFilter_;
  std::shared_ptr<PXImageTwoInputFilter> frameComparisonFilter_;
  std::shared_ptr<PXImageAverageColor> averageColor_;
  mutable base::Mutex blockMutex_;
  MotionDetectionBlock motionDetectionBlock_ GUARDED_BY(blockMutex_);
};

}  // namespace tessera
