// PXImageParallelCoordinateLineTransformFilter: the accumulator of the Hough
// line detector. It reads its (edge) input back, and for every second pixel
// that is lit draws the pixel's two segments in parallel coordinates,
// (-1, -y) to (0, x) to (1, y), additively: the points of one straight line
// all pass through one place, which grows bright. Coordinates are
// normalised device coordinates, x and y in -1..1.
//
// Thread-safety: as PXImageFilter; everything runs on the processing queue.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageParallelCoordinateLineTransformFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageParallelCoordinateLineTransformFilter> create();

  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  // Reads the input back and draws the segments; the arguments are unused.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  // Sizes the read-back and the segment list for the current input size.
  void generateLineCoordinates();

  uint32_t maxLinePairsToRender() const { return maxLinePairsToRender_; }
  uint32_t linePairsToRender() const { return linePairsToRender_; }
  // This frame's segments, 8 floats (two segments of two points) per pixel.
  const std::vector<float>& lineCoordinates() const { return lineCoordinates_; }

 protected:
  virtual void init();
  void initializeAttributes() override;

  std::vector<uint8_t> rawImagePixels_;
  std::vector<float> lineCoordinates_;
  uint32_t maxLinePairsToRender_ = 0;
  uint32_t linePairsToRender_ = 0;
  bool usesFramebufferReads_ = false;
};

}  // namespace tessera
