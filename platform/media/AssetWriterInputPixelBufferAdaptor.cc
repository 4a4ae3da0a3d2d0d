/*
 * Hands frames to the implementation behind a video AssetWriterInput and builds, on first demand,
 * one PixelBufferPool for producers to draw from. The two paths are independent: appendPixelBuffer
 * never looks at the pool, so frames from elsewhere take the same route. The pool is the only
 * state that changes after construction, and poolMutex_ covers just its creation and reading.
 */
#include "platform/media/AssetWriterInputPixelBufferAdaptor.h"

#include <mutex>

#include "platform/media/AssetWriterInput.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/internal/AssetWriterInternal.h"

namespace tessera::media {

using foundation::Value;

std::shared_ptr<AssetWriterInputPixelBufferAdaptor> AssetWriterInputPixelBufferAdaptor::create(
    std::shared_ptr<AssetWriterInput> input, Value sourcePixelBufferAttributes) {
  // Rejecting null here lets the other methods dereference input_ unchecked.
  if (!input || input->mediaType() != MediaType::kVideo) return nullptr;
  return std::shared_ptr<AssetWriterInputPixelBufferAdaptor>(
      new AssetWriterInputPixelBufferAdaptor(std::move(input), std::move(sourcePixelBufferAttributes)));
}

AssetWriterInputPixelBufferAdaptor::AssetWriterInputPixelBufferAdaptor(std::shared_ptr<AssetWriterInput> input,
                                                                       Value attributes)
    : input_(std::move(input)), attributes_(std::move(attributes)) {}

std::shared_ptr<PixelBufferPool> AssetWriterInputPixelBufferAdaptor::pixelBufferPool() const {
  auto& impl = input_->impl();
  auto owner = impl.owner();
  // Tested on every call, ahead of the cached pool, so a pool built earlier is no longer handed
  // out once writing ends.
  if (!owner || owner->status.load() != AssetWriterStatus::Writing) return nullptr;

  base::MutexLock lock(poolMutex_);
  if (!pool_) {
    auto format = static_cast<PixelFormat>(attributes_.contains(kPixelBufferPixelFormatTypeKey)
                                               ? attributes_[kPixelBufferPixelFormatTypeKey].asInt64()
                                               : static_cast<int64_t>(PixelFormat::kBGRA32));
    if (format != PixelFormat::kBGRA32 && !isBiPlanarYUV(format) && !isPlanarYUV(format)) return nullptr;
    // Each dimension falls back separately: attributes giving only a width of 640, with 1280 x 720
    // settings, yield 640 x 720 buffers. An unusable size leaves pool_ null, so the next call
    // evaluates it again.
    int64_t width = attributes_.contains(kPixelBufferWidthKey) ? attributes_[kPixelBufferWidthKey].asInt64()
                                                               : impl.settingsWidth();
    int64_t height = attributes_.contains(kPixelBufferHeightKey) ? attributes_[kPixelBufferHeightKey].asInt64()
                                                                 : impl.settingsHeight();
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return nullptr;
    pool_ = PixelBufferPool::create(format, static_cast<int>(width), static_cast<int>(height));
  }
  return pool_;
}

bool AssetWriterInputPixelBufferAdaptor::appendPixelBuffer(const std::shared_ptr<PixelBuffer>& pixelBuffer,
                                                           const MediaTime& presentationTime) {
  return input_->impl().appendVideo(pixelBuffer, presentationTime);
}

}  // namespace tessera::media
