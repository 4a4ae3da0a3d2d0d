// PXImagePixellateFilter: cuts the image into square cells and paints each
// with the input colour at the cell's centre. A cell is
// fractionalWidthOfAPixel of the image's width wide; the aspect ratio, which
// the filter recomputes from the input size and rotation, keeps cells square
// on non-square images. The halftone and polka-dot filters build on it with
// their own shaders.
//
// Thread-safety: as PXImageFilter. The setters may be called from any
// thread; the input overrides run on the processing queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImagePixellateFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Cells 0.05 of the width wide.
  static std::shared_ptr<PXImagePixellateFilter> create();

  // The cell width as a fraction of the image width. A value below one
  // pixel (1 / input width, or 1/2048 before any input size) is raised to
  // one pixel; the stored value is the raised one.
  double fractionalWidthOfAPixel() const { return fractionalWidthOfAPixel_; }
  void setFractionalWidthOfAPixel(double newValue);
  // Image height over width as the cells see it; 0 until the first input
  // size or rotation arrives.
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);
  // Recomputes the aspect ratio from the input size and rotation: for
  // rotations that turn the input on its side width / height, else height /
  // width. REQUIRES: on the processing queue.
  void adjustAspectRatio();

  // Each runs the base, then recomputes the aspect ratio (for a size only
  // when the stored size changed and the new one is not zero).
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;

 protected:
  // Builds the filter with `fragmentShaderString` (a pixellate shader with
  // "fractionalWidthOfPixel" and "aspectRatio"), looks both up and sets the
  // cell width 0.05. Subclasses pass their own shaders through it.
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t fractionalWidthOfPixelUniform_ = -1;
  int32_t aspectRatioUniform_ = -1;
  double fractionalWidthOfAPixel_ = 0.0;
  double aspectRatio_ = 0.0;
};

// The cells' aspect ratio for an input of `inputSize` (as stored, turned by
// the rotation) drawn with `rotation`: width / height when the rotation turns
// the input on its side, else height / width; 0 when a side is zero.
double cellAspectRatio(ui::Size inputSize, GPUTextureRotation rotation);

// The width of one pixel of an input `inputWidth` wide in width units:
// 1 / inputWidth, or 1/2048 while the width is not known yet. Cell widths
// and line spacings never go below it.
double singlePixelFraction(double inputWidth);

}  // namespace tessera
