// PXImageHoughTransformLineDetector: finds straight lines. Canny edges are
// accumulated in parallel coordinates, the accumulator's local maxima above
// lineDetectionThreshold are picked by thresholded non-maximum suppression,
// and each maximum is read back and turned into a line y = slope x +
// intercept in normalised device coordinates (x, y in -1..1; y along the
// rows of the frame as read back). A near-vertical line has slope 100000 and
// its x position as intercept. At most 1023 lines are reported per frame,
// the first found in memory order.
//
// Thread-safety: as PXImageFilterGroup. The read-back and the closure run on
// the processing queue within the frame; the line array is reused for the
// next frame, so the closure copies what it keeps. Set the closure before
// frames flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageCannyEdgeDetectionFilter;
class PXImageParallelCoordinateLineTransformFilter;
class PXImageThresholdedNonMaximumSuppressionFilter;

class PXImageHoughTransformLineDetector : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;
  // (line array of (slope, intercept) pairs, line count, frame time).
  using LinesDetectedBlock = std::function<void(const float* lines, uint32_t count, const media::MediaTime&)>;

  static constexpr uint32_t kMaximumLines = 1023;
  static constexpr float kVerticalSlope = 100000.0f;

  // Line detection threshold 0.12.
  static std::shared_ptr<PXImageHoughTransformLineDetector> create();

  double lineDetectionThreshold() const;
  void setLineDetectionThreshold(double newValue);
  // Kept for callers; the edge detection does not use it.
  double edgeThreshold() const { return edgeThreshold_; }
  void setEdgeThreshold(double newValue) { edgeThreshold_ = newValue; }
  void setLinesDetectedBlock(LinesDetectedBlock block) { linesDetectedBlock_ = std::move(block); }

  bool wantsMonochromeInput() const override { return false; }

  // Reads the suppression output and reports the lines.
  // REQUIRES: on the processing queue, right after the suppression render.
  void extractLineParametersFromImageAtFrameTime(const media::MediaTime& frameTime);

  const std::shared_ptr<PXImageCannyEdgeDetectionFilter>& edgeDetectionFilter() const {
    return thresholdEdgeDetectionFilter_;
  }
  const std::shared_ptr<PXImageParallelCoordinateLineTransformFilter>& parallelCoordinateLineTransformFilter() const {
    return parallelCoordinateLineTransformFilter_;
  }

 protected:
  virtual void init();

  std::shared_ptr<PXImageCannyEdgeDetectionFilter> thresholdEdgeDetectionFilter_;
  std::shared_ptr<PXImageParallelCoordinateLineTransformFilter> parallelCoordinateLineTransformFilter_;
  std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter> nonMaximumSuppressionFilter_;
  std::vector<float> linesArray_;
  std::vector<uint8_t> rawImagePixels_;
  LinesDetectedBlock linesDetectedBlock_;
  double edgeThreshold_ = 0.0;
};

}  // namespace tessera
