// Test-only ends of a pipeline for the filter library's tests: a source that
// uploads known RGBA pixels and pushes them like any source, and a sink that
// reads back every frame it is given. Everything runs on the real shared GL
// context.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "tests/common/imaging/ReferenceImage.h"

namespace tessera::test {

class PixelSource : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;
  static std::shared_ptr<PixelSource> create(const ReferenceImage& image);

  void setImage(const ReferenceImage& image) { image_ = image; }
  // Uploads the pixels into a pooled framebuffer and hands it to the targets
  // (size, framebuffer, then new frame); returns when they have drawn.
  void push(const media::MediaTime& time = media::MediaTime::make(1, 30));

 private:
  ReferenceImage image_;
};

class PixelSink : public PXImageInput {
 public:
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t atIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size size, int64_t) override { lastSize = size; }
  void setInputRotation(GPUTextureRotation, int64_t) override {}
  ui::Size maximumOutputSize() const override { return ui::Size{}; }
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return true; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

  ReferenceImage lastFrame;  // read back at each new frame, top row first
  ui::Size lastSize;
  int frames = 0;

 private:
  std::shared_ptr<PXImageFramebuffer> held_;
};

// Pushes `image` once through `filter` (a filter or a group) and returns the
// frame it passed on.
template <class Filter>
ReferenceImage renderThrough(const std::shared_ptr<Filter>& filter, const ReferenceImage& image) {
  auto source = PixelSource::create(image);
  auto sink = std::make_shared<PixelSink>();
  source->addTarget(filter);
  filter->addTarget(sink);
  source->push();
  filter->removeTarget(sink);
  source->removeTarget(filter);
  return sink->lastFrame;
}

// Waits for what was queued asynchronously on the processing queue.
inline void drainProcessingQueue() {
  performSyncOnProcessingQueue([] {});
}

}  // namespace tessera::test
