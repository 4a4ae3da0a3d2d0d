// PXImageHSBFilter: hue, saturation and brightness changes gathered into
// one colour matrix on the CPU. Each call multiplies the accumulated
// transform on the right by a new one, so changes apply in call order until
// reset(). The hue rotation turns colours about the grey axis while keeping
// their luminance (weights 0.3, 0.59, 0.11).
//
// Thread-safety: as PXImageColorMatrixFilter. The accumulating calls change
// one matrix: make them from one thread at a time.
#pragma once

#include <memory>

#include "imaging/filters/color/PXImageColorMatrixFilter.h"

namespace tessera {

class PXImageHSBFilter : public PXImageColorMatrixFilter {
 public:
  using PXImageColorMatrixFilter::PXImageColorMatrixFilter;

  // The identity transform.
  static std::shared_ptr<PXImageHSBFilter> create();

  // Back to the identity transform.
  void reset();
  // Turns the hue by `h` degrees.
  void rotateHue(float h);
  // 1.0 leaves the saturation, 0.0 gives grey.
  void adjustSaturation(float s);
  // 1.0 leaves the brightness; the factor scales red, green and blue.
  void adjustBrightness(float b);

 protected:
  void init() override;

 private:
  using Matrix = float[4][4];
  // Sends the transposed transform as the colour matrix, so that the shader
  // computes the colour as a row vector times the transform.
  void updateColorMatrix();

  // Row-vector form: (r, g, b, 1) times it gives the new colour.
  Matrix matrix_ = {};
};

}  // namespace tessera
