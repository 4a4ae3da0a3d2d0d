// PXImageTextureInput: a source that pushes an existing GL texture into the
// graph. The application makes the texture in the shared context's share
// group and may draw new content into it between pushes; the input pushes
// the same texture each time it is asked. The texture stays the
// application's: the input neither deletes it nor returns it to the
// framebuffer pool.
//
// Thread-safety: creation may be called from any thread; pushes are queued
// asynchronously on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

class PXImageTextureInput : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;

  // An input for `newInputTexture` (a GL texture name) of `newTextureSize` pixels.
  static std::shared_ptr<PXImageTextureInput> create(uint32_t newInputTexture, ui::Size newTextureSize);

  // Hands the texture to every target, in order at its index: the size, the
  // framebuffer around the texture, then the new frame at `frameTime`.
  void processTextureWithFrameTime(const media::MediaTime& frameTime);

  ui::Size textureSize() const { return textureSize_; }

 private:
  ui::Size textureSize_;
};

}  // namespace tessera
