// PXImageHarrisCornerDetectionFilter: finds corners and hands their positions
// to the CPU. The GPU chain is x/y derivatives -> Gaussian blur -> a
// cornerness measure (times `sensitivity`) -> thresholded non-maximum
// suppression, which leaves isolated white pixels at the corners; those are
// read back and scanned into a list of (x, y) pairs in 0-1 (x = column /
// width, y = row / height, row 0 the top row).
//
// The list holds at most 511 corners, the first found in row order; the
// cornersDetectedBlock gets it after every frame, count 0 included. The
// array is reused for the next frame: copy what you keep before returning.
//
// The Noble and Shi-Tomasi detectors are this group with another cornerness
// shader.
//
// Thread-safety: as PXImageFilterGroup. The read-back and the closure run on
// the processing queue inside the frame cycle; the closure must not block
// it. The setters and the closure may be set from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageFilterGroup.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class PXImageFilter;
class PXImageGaussianBlurFilter;
class PXImageThresholdedNonMaximumSuppressionFilter;
class PXImageXYDerivativeFilter;

class PXImageHarrisCornerDetectionFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;
  // (corner array of x, y pairs, corner count, frame time).
  using CornersDetectedBlock =
      std::function<void(const float* cornerArray, uint32_t cornersDetected, const media::MediaTime& frameTime)>;

  // The largest number of corners reported for one frame.
  static constexpr uint32_t kMaximumCorners = 511;

  // Harris cornerness; blur radius 2 pixels, sensitivity 5, threshold 0.2.
  static std::shared_ptr<PXImageHarrisCornerDetectionFilter> create();
  // The same chain with another cornerness shader (input: the blurred
  // (Ix², Iy², (Ix Iy + 1) / 2); uniform "sensitivity").
  static std::shared_ptr<PXImageHarrisCornerDetectionFilter> createWithCornerDetectionFragmentShader(
      const std::string& cornerDetectionFragmentShader);
  ~PXImageHarrisCornerDetectionFilter() override;

  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  double sensitivity() const { return sensitivity_; }
  void setSensitivity(double newValue);
  double threshold() const;
  void setThreshold(double newValue);
  CornersDetectedBlock cornersDetectedBlock() const;
  void setCornersDetectedBlock(CornersDetectedBlock block);

  // Reads the suppression output back, fills the corner list and calls the
  // closure. Called for every frame once the suppression has drawn.
  // REQUIRES: on the processing queue.
  void extractCornerLocationsFromImageAtFrameTime(const media::MediaTime& frameTime);

  bool wantsMonochromeInput() const override { return false; }

  // The members, in chain order.
  const std::shared_ptr<PXImageXYDerivativeFilter>& derivativeFilter() const { return derivativeFilter_; }
  const std::shared_ptr<PXImageGaussianBlurFilter>& blurFilter() const { return blurFilter_; }
  const std::shared_ptr<PXImageFilter>& harrisCornerDetectionFilter() const { return harrisCornerDetectionFilter_; }
  const std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter>& nonMaximumSuppressionFilter() const {
    return nonMaximumSuppressionFilter_;
  }

 protected:
  virtual void init();
  void initWithCornerDetectionFragmentShader(const std::string& cornerDetectionFragmentShader);

  std::shared_ptr<PXImageXYDerivativeFilter> derivativeFilter_;
  std::shared_ptr<PXImageGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageFilter> harrisCornerDetectionFilter_;
  std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter> nonMaximumSuppressionFilter_;
  std::vector<float> cornersArray_;      // 1024 floats once the first frame is read
  std::vector<uint8_t> rawImagePixels_;  // RGBA bytes of the last read-back
  double sensitivity_ = 5.0;
  mutable base::Mutex blockMutex_;
  CornersDetectedBlock cornersDetectedBlock_ GUARDED_BY(blockMutex_);
};

}  // namespace tessera
