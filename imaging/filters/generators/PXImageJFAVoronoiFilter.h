// PXImageJFAVoronoiFilter: spreads seed points (see VoronoiShaderText.h for
// their encoding) over a square power-of-two image by jump flooding, so
// that every pixel ends up carrying the seed nearest to it. A seed pass is
// followed by passes whose step halves each time, from half the image down
// to one pixel; the passes alternate between the output framebuffer and a
// second render target of the filter's own, never sampling the texture they
// draw into, and the last one always lands in the output.
//
// Set sizeInPixels to the seed image's size; it fixes the number of passes.
//
// Thread-safety: as PXImageFilter; frames run on the processing queue. The
// size may be set from any thread before frames flow.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageJFAVoronoiFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageJFAVoronoiFilter> create();
  ~PXImageJFAVoronoiFilter() override;

  ui::Size sizeInPixels() const { return sizeInPixels_; }
  // Stores the size; a size that is not square or not a power of two is
  // logged and not sent to the shader.
  void setSizeInPixels(ui::Size newValue);
  // The smallest power of two not below the larger coordinate.
  static double nextPowerOfTwo(ui::Point input);
  // Passes after the first halving one (log2 of the side, minus one).
  uint64_t numPasses() const { return numPasses_; }

  // The seed pass and the flooding passes. REQUIRES: on the processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  // Makes (or remakes, for a new size) the second render target.
  // REQUIRES: on the processing queue.
  void prepareSecondFramebuffer(ui::Size size);

  uint32_t secondFilterOutputTexture_ = 0;
  uint32_t secondFilterFramebuffer_ = 0;
  int32_t sampleStepUniform_ = -1;
  int32_t sizeUniform_ = -1;
  uint64_t numPasses_ = 0;
  int currentPass_ = 0;
  ui::Size sizeInPixels_;
  ui::Size secondFramebufferSize_;
};

}  // namespace tessera
