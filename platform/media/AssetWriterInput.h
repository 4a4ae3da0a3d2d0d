// AssetWriterInput: one track of a movie being written by an AssetWriter,
// video (H.264) or audio (AAC), with the output settings it is encoded with.
//
// Samples are appended from any thread; the owning writer encodes and stores
// them in the background, in order. `isReadyForMoreMediaData` turns false while
// the encoder is behind (a few samples queued), so a live source can drop a
// sample instead of waiting, and an offline one can wait (waitUntilReady) or be
// driven by requestMediaDataWhenReady.
//
// Thread safety: every method may be called from any thread. Settings and the
// transform are fixed once the writer starts writing.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/Types.h"
#include "platform/foundation/Value.h"
#include "platform/media/AffineTransform.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera::media {

class AssetWriter;

class AssetWriterInput : public std::enable_shared_from_this<AssetWriterInput> {
 public:
  // A video input takes a dictionary with kVideoCodecKey (kVideoCodecH264),
  // kVideoWidthKey and kVideoHeightKey (positive, even), and optionally
  // kVideoCompressionPropertiesKey with kVideoAverageBitRateKey.
  // An audio input takes kAudioFormatIDKey (kAudioFormatMPEG4AAC),
  // kAudioNumberOfChannelsKey, kAudioSampleRateKey and optionally
  // kAudioChannelLayoutKey and kAudioEncoderBitRateKey; null settings mean
  // AAC, mono, 44100 Hz (appended PCM is converted to whatever is written).
  // Settings are checked when the writer starts writing, which fails with a
  // clear error on settings it cannot honour.
  static std::shared_ptr<AssetWriterInput> create(MediaType mediaType, foundation::Value outputSettings);

  ~AssetWriterInput();
  AssetWriterInput(const AssetWriterInput&) = delete;
  AssetWriterInput& operator=(const AssetWriterInput&) = delete;

  MediaType mediaType() const;
  const foundation::Value& outputSettings() const;

  // Live sources set this; it is kept for the writer's owner to read back.
  bool expectsMediaDataInRealTime() const;
  void setExpectsMediaDataInRealTime(bool value);

  // The display matrix stored with a video track (identity by default).
  // REQUIRES: set before the writer starts writing; later changes are ignored.
  AffineTransform transform() const;
  void setTransform(const AffineTransform& transform);

  // True while the writer is writing, this input is not finished and its
  // encoder has room for another sample.
  bool isReadyForMoreMediaData() const;
  // Waits up to `timeoutSeconds` for isReadyForMoreMediaData, or until the
  // input can never become ready again (finished, or the writer stopped).
  // Returns isReadyForMoreMediaData.
  bool waitUntilReadyForMoreMediaData(double timeoutSeconds) const;

  // Appends an audio sample buffer (PCM, any rate, channel count and layout;
  // it is converted to the output settings). Its output presentation time
  // places it on the writer's time line; a gap is filled with silence and an
  // overlap dropped. Returns false, leaving the writer as it was, when this
  // is not an audio input, the writer is not writing, no session was started,
  // the input is finished or the buffer is invalid; the writer's error()
  // explains failures of the writer itself.
  bool appendSampleBuffer(const std::shared_ptr<SampleBuffer>& sampleBuffer);

  // No more samples will be appended.
  void markAsFinished();
  bool isFinished() const;

  // Pull mode: `block` is run on `queue` whenever the input is ready for more
  // data, again and again, until the input is finished. The block appends
  // while isReadyForMoreMediaData and returns; it is never run twice at once.
  void requestMediaDataWhenReady(std::shared_ptr<dispatch::Queue> queue, dispatch::Block block);

  // Private to the writer's implementation.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  AssetWriterInput(MediaType mediaType, foundation::Value outputSettings);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessera::media
