// PXImageTrianglesFilter: the camera's cell-shape filter, the last stage of
// its live chain. It cuts the image into cells (triangles, squares or
// hexagons) and paints each cell with the one colour of the input at the
// cell's sample point. The cell width is a fraction of the input width; the
// aspect ratio (input height over width, or width over height when the input
// rotation swaps the axes) follows every change of input size or rotation,
// so squares stay square and triangles and hexagons keep their proportions
// in pixels.
//
// Each cell's sample point is computed from the integer grid position of the
// cell, so every pixel of a cell reads exactly the same texture position and
// cells that share a sample point (the halves of a triangle, the parts of a
// hexagon) agree on it to the bit: no cell shows a seam of a second colour.
//
// Thread-safety: creation and the frame cycle as PXImageFilter. The property
// setters may be called from any thread (the camera application uses the
// main thread); they take effect before the next draw. Getters may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageTrianglesFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Shape values of shapeMode().
  static constexpr int64_t kShapeTriangles = 0;
  static constexpr int64_t kShapeSquares = 1;
  static constexpr int64_t kShapeHexagons = 2;

  // Cell width 0.05, triangles, aspect ratio 0 until the first input size.
  static std::shared_ptr<PXImageTrianglesFilter> create();

  // The shader text create() uses: it finds the pixel's cell, in `cell`
  // (lattice units) and `d` (the lattice step in texture units), then reads
  // the input at cell * d.
  static const char* cellsFragmentShaderText();

  // The cell width as a fraction of the input width. A value narrower than
  // one input pixel (1 / input width, or 1/2048 before any input size) is
  // raised to it; the stored value is what the shader uses.
  double fractionalWidthOfAPixel() const { return fractionalWidthOfAPixel_; }
  void setFractionalWidthOfAPixel(double newValue);
  // 0 triangles, 1 squares, 2 hexagons; values below 0 are stored as 0 and
  // values above 2 as 2.
  int64_t shapeMode() const { return shapeMode_; }
  void setShapeMode(int64_t newValue);
  // Input height over input width, in the input texture's axes.
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);
  // Recomputes the aspect ratio from the stored input size and rotation.
  // Nothing changes while the stored size has a zero side (no input yet, or
  // the source went away): the last valid ratio stays.
  void adjustAspectRatio();

  // The base's behaviour, then adjustAspectRatio().
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;
  // The base's behaviour; the aspect ratio is recomputed when the stored
  // input size changed and the new size is not zero.
  void setInputSize(ui::Size newSize, int64_t textureIndex) override;

 protected:
  // The base's set-up with the text, then the uniforms are looked up and the
  // defaults set (cell width 0.05, triangles).
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t fractionalWidthOfAPixelUniform_ = -1;
  int32_t aspectRatioUniform_ = -1;
  int32_t shapeModeUniform_ = -1;
  std::atomic<double> fractionalWidthOfAPixel_{0.0};
  std::atomic<double> aspectRatio_{0.0};
  std::atomic<int64_t> shapeMode_{0};
};

}  // namespace tessera
