// PXImagePoissonBlendFilter: pastes the overlay's detail into the base
// smoothly. Each pass replaces every pixel, where the overlay's alpha says so,
// by the mean of its four neighbours plus the overlay's own gradient there
// (the overlay's pixel minus the mean of its neighbours). Repeating the pass
// lets the base's colours flow into the pasted region while the overlay's
// detail stays: each pass after the first reads the previous pass's result
// together with the overlay, and the last pass's result is the output. Base
// is input 0, overlay input 1; the overlay's alpha marks the region.
//
// Thread-safety: as PXImageTwoInputFilter; setMix() may be called from any
// thread, setNumIterations() while setting the graph up or on the processing
// queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImagePoissonBlendFilter : public PXImageTwoInputCrossTextureSamplingFilter {
 public:
  using PXImageTwoInputCrossTextureSamplingFilter::PXImageTwoInputCrossTextureSamplingFilter;

  // Mix 0.5, 10 passes.
  static std::shared_ptr<PXImagePoissonBlendFilter> create();

  // How far each pass moves towards the blended colour (times the overlay's
  // alpha): 0 keeps the base, 1 takes the blend fully.
  double mix() const { return mix_; }
  void setMix(double newValue);
  // The number of passes per frame; 0 counts as 1.
  uint64_t numIterations() const { return numIterations_; }
  void setNumIterations(uint64_t newValue) { numIterations_ = newValue; }

  // Draws every pass, alternating between two framebuffers from the pool.
  // REQUIRES: on the processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  virtual void init();
  // One pass into `target`: `firstTexture` drawn with `firstCoordinates` as
  // input 0, the overlay as input 1.
  void drawPass(PXImageFramebuffer& target, uint32_t firstTexture, const float* vertices,
                const float* firstCoordinates);

  int32_t mixUniform_ = -1;
  // The framebuffer a pass draws into while the previous result is read.
  std::shared_ptr<PXImageFramebuffer> secondOutputFramebuffer_;
  double mix_ = 0.0;
  uint64_t numIterations_ = 0;
};

}  // namespace tessera
