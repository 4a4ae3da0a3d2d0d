// PXImageGrayscaleFilter: turns colour into its luminance, weighting red,
// green and blue by 0.2125, 0.7154 and 0.0721; alpha passes through.
//
// An input that arrives already monochrome is not drawn: the frame's input is
// given back and nothing is rendered for it.
//
// Thread-safety: as PXImageFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageGrayscaleFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageGrayscaleFilter> create();

  bool wantsMonochromeInput() const override { return false; }
  bool providesMonochromeOutput() const override { return false; }
  // The single-pass draw, skipped while the input is monochrome.
  // REQUIRES: on the processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  virtual void init();
};

}  // namespace tessera
