// PXImageRawDataOutput: a target that draws its input into a framebuffer of
// a fixed size and reads the pixels back into memory when asked, with a
// notice for every new frame.
//
// Drawing is lazy: a new frame only calls newFrameAvailableBlock and
// invalidates the last read; the first rawBytesForImage() after it draws and
// reads once. The bytes are rows of width x 4 bytes, the first row being
// the top of the image, each pixel R, G, B, A (or B, G, R, A when made for
// BGRA results). They belong to the output and stay valid until the next
// frame is read; to keep them longer, lockFramebufferForReading() before the
// frame arrives and unlockFramebufferAfterReading() when done.
//
// Only the newest frame is kept: a frame replaced before its bytes were
// asked for goes back to the framebuffer pool unread.
//
// Thread-safety: the PXImageInput calls come from the source on the
// processing queue, where newFrameAvailableBlock runs too. Reading
// (rawBytesForImage, colorAtLocation) and the locking calls may be made
// from any thread; they run synchronously on the processing queue (inline
// from inside newFrameAvailableBlock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "imaging/pipeline/PXImageInput.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class GLProgram;

// Four bytes in the order red, green, blue, alpha.
struct GPUByteColorVector {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
};

class PXImageRawDataOutput : public PXImageInput {
 public:
  using NewFrameAvailableBlock = std::function<void()>;

  // An output of `newImageSize` pixels giving R, G, B, A bytes, or B, G, R,
  // A ones when resultsInBGRAFormat.
  static std::shared_ptr<PXImageRawDataOutput> create(ui::Size newImageSize, bool resultsInBGRAFormat);
  ~PXImageRawDataOutput() override;
  PXImageRawDataOutput(const PXImageRawDataOutput&) = delete;
  PXImageRawDataOutput& operator=(const PXImageRawDataOutput&) = delete;

  // The current frame's pixels, drawn and read on the first call after a
  // frame arrived; null when there is nothing to read (a zero size).
  uint8_t* rawBytesForImage();
  // The pixel at (x, y) in pixels from the top-left corner; points outside
  // the image take the nearest edge pixel. All zero when there are no bytes.
  GPUByteColorVector colorAtLocation(ui::Point locationInImage);
  // Bytes per row of the framebuffer held by lockFramebufferForReading();
  // 0 while none is held.
  uint64_t bytesPerRowInOutput();

  // Keeps the next drawn framebuffer (and so its bytes) until
  // unlockFramebufferAfterReading().
  void lockFramebufferForReading();
  void unlockFramebufferAfterReading();

  ui::Size imageSize() const;
  // The size of the next draw.
  void setImageSize(ui::Size newImageSize);
  bool outputBGRA() const { return outputBGRA_; }

  NewFrameAvailableBlock newFrameAvailableBlock() const;
  void setNewFrameAvailableBlock(NewFrameAvailableBlock block);
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // The draw. REQUIRES: on the processing queue with the context current.
  void renderAtInternalSize();

  // PXImageInput.
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t atIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer, int64_t atIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size, int64_t) override {}
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t atIndex) override;
  ui::Size maximumOutputSize() const override { return imageSize(); }
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return enabled_.load(); }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}
  GPUTextureRotation inputRotation() const { return inputRotation_.load(); }

 private:
  class Key {
    friend class PXImageRawDataOutput;
    Key() = default;
  };

 public:
  PXImageRawDataOutput(Key, ui::Size imageSize, bool outputBGRA);

 private:
  ui::Size imageSize_;  // processing queue
  std::atomic<GPUTextureRotation> inputRotation_{GPUTextureRotationNone};
  const bool outputBGRA_;
  // Processing queue only.
  std::shared_ptr<PXImageFramebuffer> firstInputFramebuffer_;  // locked until drawn or replaced
  std::shared_ptr<PXImageFramebuffer> outputFramebuffer_;      // held until the next draw
  std::shared_ptr<PXImageFramebuffer> retainedFramebuffer_;
  bool hasReadFromTheCurrentFrame_ = false;
  uint8_t* rawBytesForImage_ = nullptr;
  bool lockNextFramebuffer_ = false;
  std::shared_ptr<GLProgram> dataProgram_;
  int32_t dataPositionAttribute_ = 0;
  int32_t dataTextureCoordinateAttribute_ = 1;
  int32_t dataInputTextureUniform_ = -1;

  std::atomic<bool> enabled_{true};
  mutable base::Mutex blockMutex_;
  NewFrameAvailableBlock newFrameAvailableBlock_ GUARDED_BY(blockMutex_);
};

}  // namespace tessera
