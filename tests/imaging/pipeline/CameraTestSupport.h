// Test helpers for the camera sources: a target that records what a source
// tells it and keeps copies of the frames it draws from, and builders of
// synthetic camera frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageInput.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "tests/common/Wait.h"

namespace tessera::test::camera {

struct ReceivedFrame {
  ui::Size size;                 // the size announced before the frame
  GPUTextureRotation rotation;   // the rotation announced before the frame
  ui::Size framebufferSize;      // the size of the framebuffer handed over
  std::vector<uint8_t> bgra;     // its pixels, B G R A, row 0 first, tightly packed
  media::MediaTime time;
};

// A pipeline target that copies every frame it is given (on the processing
// queue) and lets the test wait for them.
class RecordingTarget : public PXImageInput {
 public:
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) override {
    ReceivedFrame frame{size_, rotation_, {}, {}, frameTime};
    if (framebuffer_) {
      frame.framebufferSize = framebuffer_->size();
      if (keepPixels_) {
        const int w = static_cast<int>(frame.framebufferSize.width), h = static_cast<int>(frame.framebufferSize.height);
        const uint8_t* bytes = framebuffer_->byteBuffer();
        const size_t stride = framebuffer_->bytesPerRow();
        frame.bgra.resize(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) std::copy(bytes + stride * y, bytes + stride * y + w * 4, frame.bgra.begin() + w * 4 * y);
      }
      framebuffer_->unlock();
      framebuffer_.reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t) override {
    framebuffer_ = framebuffer;
    if (framebuffer_) framebuffer_->lock();
  }
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size newSize, int64_t) override { size_ = newSize; }
  void setInputRotation(GPUTextureRotation rotation, int64_t) override {
    rotation_ = rotation;
    std::lock_guard<std::mutex> lock(mutex_);
    lastRotation_ = rotation;
  }
  ui::Size maximumOutputSize() const override { return {}; }
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return true; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

  void setKeepPixels(bool keep) { keepPixels_ = keep; }
  bool waitForFrames(size_t count, std::chrono::milliseconds timeout = tessera::test::kWaitDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }
  GPUTextureRotation lastRotation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRotation_;
  }

 private:
  std::shared_ptr<PXImageFramebuffer> framebuffer_;
  ui::Size size_;
  GPUTextureRotation rotation_ = GPUTextureRotationNone;
  bool keepPixels_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedFrame> frames_;
  GPUTextureRotation lastRotation_ = GPUTextureRotationNone;
};

// The B, G, R, A bytes of pixel (x, y) of a received frame.
inline const uint8_t* pixelAt(const ReceivedFrame& frame, int x, int y) {
  return frame.bgra.data() + (static_cast<size_t>(y) * static_cast<size_t>(frame.framebufferSize.width) + x) * 4;
}

// A bi-planar frame filled with one Y, Cb, Cr.
inline std::shared_ptr<media::PixelBuffer> flatYUVFrame(media::PixelFormat format, int width, int height, uint8_t y,
                                                        uint8_t cb, uint8_t cr) {
  auto buffer = media::PixelBuffer::create(format, width, height);
  for (int row = 0; row < height; ++row) {
    std::fill_n(buffer->baseAddressOfPlane(0) + buffer->bytesPerRowOfPlane(0) * row, width, y);
  }
  for (int row = 0; row < buffer->heightOfPlane(1); ++row) {
    uint8_t* c = buffer->baseAddressOfPlane(1) + buffer->bytesPerRowOfPlane(1) * row;
    for (int x = 0; x < buffer->widthOfPlane(1); ++x) {
      c[2 * x] = cb;
      c[2 * x + 1] = cr;
    }
  }
  return buffer;
}

inline std::shared_ptr<media::SampleBuffer> sampleOf(const std::shared_ptr<media::PixelBuffer>& buffer, int64_t frame) {
  return media::SampleBuffer::createVideo(buffer, media::MediaTime::make(frame, 30), media::MediaTime::make(1, 30));
}

}  // namespace tessera::test::camera
