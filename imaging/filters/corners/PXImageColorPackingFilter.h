// PXImageColorPackingFilter: packs the red intensities of each 2 x 2 block
// of its input into one output pixel, as (upper left, upper right, lower
// left, lower right), so a read-back moves a quarter of the pixels. The
// output is half the input in both directions.
//
// Thread-safety: as PXImageFilter.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageColorPackingFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageColorPackingFilter> create();

  // Half a texel of the input either way, so the four samples fall on the
  // centres of the block's pixels. REQUIRES: on the processing queue.
  void setupFilterForSize(ui::Size filterFrameSize) override;
  // Half the input, or the maximum output size once the input is at least
  // that wide.
  ui::Size sizeOfFBO() const override;
  ui::Size outputFrameSize() const override;

  double texelWidth() const { return texelWidth_; }
  double texelHeight() const { return texelHeight_; }

 protected:
  int32_t texelWidthUniform_ = -1;
  int32_t texelHeightUniform_ = -1;
  double texelWidth_ = 0.0;
  double texelHeight_ = 0.0;
};

}  // namespace tessera
