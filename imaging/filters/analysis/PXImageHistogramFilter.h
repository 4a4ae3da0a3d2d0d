// PXImageHistogramFilter: counts the levels of a frame into a 256 x 3
// histogram image. Texel v of the middle row holds, per output channel, the
// number of sampled pixels whose level is v, one 8-bit step per pixel,
// saturating at 255; the other rows stay black. Every `downsamplingFactor`-th
// pixel is sampled.
//
// No shader reads the input: after one GL finish the input framebuffer's
// bytes serve directly as the vertex data of one point per sampled pixel,
// and the points are drawn with additive blending at x = their level.
//
// Thread-safety: the frame cycle runs on the processing queue;
// setDownsamplingFactor() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

// What a histogram counts (and into which output channels).
enum PXImageHistogramChannel : int32_t {
  PXImageHistogramRed = 0,        // red, into red
  PXImageHistogramGreen = 1,      // green, into green
  PXImageHistogramBlue = 2,       // blue, into blue
  PXImageHistogramRGB = 3,        // each colour into its own channel
  PXImageHistogramLuminance = 4,  // luminance (0.2125, 0.7154, 0.0721), into all three
};

class PXImageHistogramFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // RGB.
  static std::shared_ptr<PXImageHistogramFilter> create();
  // A type outside 0-4 counts as RGB.
  static std::shared_ptr<PXImageHistogramFilter> createWithHistogramType(int32_t newHistogramType);

  PXImageHistogramChannel histogramType() const { return histogramType_; }
  // One pixel in this many is counted (16 at first); 0 counts as 1.
  uint64_t downsamplingFactor() const { return downsamplingFactor_.load(); }
  void setDownsamplingFactor(uint64_t newValue) { downsamplingFactor_ = newValue; }

  // 256 x 3, whatever the input.
  ui::Size sizeOfFBO() const override;
  ui::Size outputFrameSize() const override;
  // Stores the size as it comes (no rotation), unless rendering is prevented.
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  // Always stores rotation 0: levels do not depend on it.
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  // The counting draw; the arguments are not used. REQUIRES: on the
  // processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  virtual void initWithHistogramType(int32_t newHistogramType);
  // Adds "position" to the second and third programs.
  virtual void initializeSecondaryAttributes();
  // Draws one point per sampled pixel of `pixels` (width x height B, G, R, A
  // bytes) with `program`.
  void drawPoints(const std::shared_ptr<GLProgram>& program, int32_t positionAttribute, const uint8_t* pixels,
                  size_t pixelCount);

  PXImageHistogramChannel histogramType_ = PXImageHistogramRGB;
  const uint8_t* vertexSamplingCoordinates_ = nullptr;
  std::shared_ptr<GLProgram> secondFilterProgram_;
  std::shared_ptr<GLProgram> thirdFilterProgram_;
  int32_t secondFilterPositionAttribute_ = 0;
  int32_t thirdFilterPositionAttribute_ = 0;
  std::atomic<uint64_t> downsamplingFactor_{16};
  std::vector<uint8_t> sampledPixels_;  // a packed copy when the stride is too long for GL
};

}  // namespace tessera
