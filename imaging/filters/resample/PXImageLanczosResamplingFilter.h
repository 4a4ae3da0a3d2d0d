// PXImageLanczosResamplingFilter: downscales with a separable Lanczos kernel
// (nine taps per axis) for a sharper result than linear filtering gives.
// Use it with a forced processing size smaller than the input: the first
// pass resamples along the vertical axis only, into an intermediate of the
// input's width and the output's height; the second pass resamples that
// along the horizontal axis to the output size. The taps are one texel of
// the unscaled input apart.
//
// Thread-safety: as PXImageFilter; the input calls and drawing run on the
// processing queue.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoPassTextureSamplingFilter.h"

namespace tessera {

class PXImageLanczosResamplingFilter : public PXImageTwoPassTextureSamplingFilter {
 public:
  using PXImageTwoPassTextureSamplingFilter::PXImageTwoPassTextureSamplingFilter;

  static std::shared_ptr<PXImageLanczosResamplingFilter> create();

  // The last input size received, before rotation.
  ui::Size originalImageSize() const { return originalImageSize_; }
  void setOriginalImageSize(ui::Size newValue) { originalImageSize_ = newValue; }

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  // Offsets from originalImageSize(); the argument is not used.
  void setupFilterForSize(ui::Size filterFrameSize) override;
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  // The size of the first pass's result for the current input and output.
  // REQUIRES: on the processing queue.
  ui::Size intermediateSize() const;

 protected:
  virtual void init();

  ui::Size originalImageSize_;
};

}  // namespace tessera
