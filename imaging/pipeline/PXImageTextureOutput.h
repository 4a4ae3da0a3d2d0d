// PXImageTextureOutput: a target that hands the texture of each incoming
// frame to a delegate, for GL work of the application's own. The frame's
// framebuffer stays locked (out of the framebuffer pool) until the delegate
// calls doneWithTexture(), so the delegate may use texture() during its
// callback or later. A new frame replaces the frame held; a frame the
// delegate never releases stays out of the pool for good, which is the
// delegate's promise to keep.
//
// Thread-safety: the PXImageInput calls come from the source on the
// processing queue, and the delegate is called there. doneWithTexture(),
// texture() and the properties may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "imaging/pipeline/PXImageInput.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class PXImageTextureOutput;

class PXImageTextureOutputDelegate {
 public:
  virtual ~PXImageTextureOutputDelegate() = default;
  // A frame is ready in callbackTextureOutput.texture(). On the processing queue.
  virtual void newFrameReadyFromTextureOutput(const std::shared_ptr<PXImageTextureOutput>& callbackTextureOutput) = 0;
};

class PXImageTextureOutput : public PXImageInput, public std::enable_shared_from_this<PXImageTextureOutput> {
 public:
  static std::shared_ptr<PXImageTextureOutput> create();
  ~PXImageTextureOutput() override;
  PXImageTextureOutput(const PXImageTextureOutput&) = delete;
  PXImageTextureOutput& operator=(const PXImageTextureOutput&) = delete;

  // The GL name of the last frame's texture (0 before the first frame).
  uint32_t texture() const { return texture_.load(); }
  // Unlocks the frame held, so its framebuffer can return to the pool.
  void doneWithTexture();

  // Held weakly.
  std::shared_ptr<PXImageTextureOutputDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<PXImageTextureOutputDelegate>& delegate);
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // PXImageInput.
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer, int64_t atIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size, int64_t) override {}
  void setInputRotation(GPUTextureRotation, int64_t) override {}
  ui::Size maximumOutputSize() const override { return ui::Size{}; }
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return enabled_.load(); }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

 private:
  class Key {
    friend class PXImageTextureOutput;
    Key() = default;
  };

 public:
  explicit PXImageTextureOutput(Key) {}

 private:
  std::shared_ptr<PXImageFramebuffer> firstInputFramebuffer_;  // processing queue
  std::atomic<bool> enabled_{true};
  std::atomic<uint32_t> texture_{0};
  mutable base::Mutex delegateMutex_;
  std::weak_ptr<PXImageTextureOutputDelegate> delegate_ GUARDED_BY(delegateMutex_);
};

}  // namespace tessera
