// AssetWriterInputPixelBufferAdaptor: feeds pixel buffers with their
// presentation times into a video AssetWriterInput, and offers a pool of
// buffers shaped like its source attributes so a producer can draw frames
// without allocating.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "platform/media/MediaTime.h"

namespace tessera::media {

class AssetWriterInput;
class PixelBuffer;
class PixelBufferPool;

class AssetWriterInputPixelBufferAdaptor {
 public:
  // `sourcePixelBufferAttributes` may give kPixelBufferPixelFormatTypeKey (a
  // PixelFormat code, BGRA by default; three-plane YUV of the video's size is
  // encoded as it is, every other shape is converted first), kPixelBufferWidthKey and
  // kPixelBufferHeightKey (the input's video size by default).
  // Returns nullptr when `input` is null or not a video input.
  static std::shared_ptr<AssetWriterInputPixelBufferAdaptor> create(
      std::shared_ptr<AssetWriterInput> input, foundation::Value sourcePixelBufferAttributes);

  AssetWriterInputPixelBufferAdaptor(const AssetWriterInputPixelBufferAdaptor&) = delete;
  AssetWriterInputPixelBufferAdaptor& operator=(const AssetWriterInputPixelBufferAdaptor&) = delete;

  const std::shared_ptr<AssetWriterInput>& assetWriterInput() const { return input_; }
  const foundation::Value& sourcePixelBufferAttributes() const { return attributes_; }

  // Buffers of the source attributes' format and size (the video settings'
  // size where the attributes give none). Null until the writer has started
  // writing, and when the shape is unusable.
  std::shared_ptr<PixelBufferPool> pixelBufferPool() const;

  // Appends a frame shown from `presentationTime` on. The buffer is held
  // (not copied) until it is encoded, so it must not be drawn into again
  // before its last reference is dropped; pool buffers take care of that.
  // Returns false, with the writer still writing, for a frame whose size is
  // not the track's, whose format is unknown, whose time is not numeric or
  // not later than the previous frame's, or while the input is not accepting
  // data (not writing, no session, finished); times before the session start
  // are accepted and skipped.
  bool appendPixelBuffer(const std::shared_ptr<PixelBuffer>& pixelBuffer, const MediaTime& presentationTime);

 private:
  AssetWriterInputPixelBufferAdaptor(std::shared_ptr<AssetWriterInput> input, foundation::Value attributes);

  std::shared_ptr<AssetWriterInput> input_;
  foundation::Value attributes_;
  mutable base::Mutex poolMutex_;
  mutable std::shared_ptr<PixelBufferPool> pool_ GUARDED_BY(poolMutex_);
};

}  // namespace tessera::media
