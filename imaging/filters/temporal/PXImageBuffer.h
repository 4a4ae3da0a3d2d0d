// PXImageBuffer: delays frames. It keeps the last `bufferSize` input
// framebuffers (each with the lock it received) and passes on the oldest
// when a new one arrives, so once the list is full its output lags its
// input by `bufferSize` frames; until then it passes each frame on as it
// comes. It never draws: frames leave as they arrived, unrotated, and its
// targets are told the input's rotation instead. The low-pass filter feeds
// its own output back through one.
//
// Thread-safety: the frame cycle runs on the processing queue;
// setBufferSize() may be called from any thread (it runs synchronously on
// that queue).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageBuffer : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Buffer size 1.
  static std::shared_ptr<PXImageBuffer> create();
  // Gives back the lock of every framebuffer still held.
  ~PXImageBuffer() override;

  // 0 and the current size are ignored. A smaller size drops the newest
  // frames held beyond it; a larger one fills over the next frames.
  uint64_t bufferSize() const;
  void setBufferSize(uint64_t newValue);

  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  // Draws nothing.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  virtual void init();

  std::deque<std::shared_ptr<PXImageFramebuffer>> bufferedFramebuffers_;  // oldest first
  uint64_t bufferSize_ = 1;
};

}  // namespace tessera
