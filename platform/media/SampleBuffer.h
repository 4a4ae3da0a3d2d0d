// SampleBuffer: one timed media sample, either a video frame (holding a
// PixelBuffer) or a run of PCM audio frames (interleaved in one buffer, or
// planar with one buffer per channel).
//
// Capture outputs hand them to their delegates; the movie writer appends them.
// Shared as std::shared_ptr<SampleBuffer>. Time stamps and attachments are
// guarded internally and may be read from any thread; audio sample bytes are
// owned by the buffer and written only by whoever holds it at the moment
// (the producer before delivery, an audio processing callback after).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/media/MediaTime.h"

namespace tessera::media {

class PixelBuffer;

enum class AudioSampleFormat : uint32_t {
  kInt16,    // signed 16-bit native endian
  kFloat32,  // 32-bit float, -1..1
};

struct AudioFormat {
  double sampleRate = 44100.0;
  int channelCount = 1;
  AudioSampleFormat sampleFormat = AudioSampleFormat::kInt16;
  bool interleaved = true;

  // Bytes of one sample of one channel.
  size_t bytesPerSample() const { return sampleFormat == AudioSampleFormat::kInt16 ? 2 : 4; }
};

enum class MediaType { kVideo, kAudio };

class SampleBuffer {
 public:
  // A video sample. Returns nullptr when `pixelBuffer` is null.
  static std::shared_ptr<SampleBuffer> createVideo(std::shared_ptr<PixelBuffer> pixelBuffer,
                                                   MediaTime presentationTime,
                                                   MediaTime duration = MediaTime::invalid());

  // An audio sample of `frameCount` frames, zero-filled, laid out per `format`
  // (one buffer when interleaved, channelCount buffers when planar). Returns
  // nullptr for a non-positive rate, channel count or frame count.
  static std::shared_ptr<SampleBuffer> createAudio(const AudioFormat& format, int64_t frameCount,
                                                   MediaTime presentationTime);

  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  MediaType mediaType() const { return type_; }
  bool isVideo() const { return type_ == MediaType::kVideo; }
  bool isAudio() const { return type_ == MediaType::kAudio; }

  // False after invalidate(); consumers skip invalid buffers.
  bool isValid() const;
  void invalidate();

  MediaTime presentationTimeStamp() const;
  void setPresentationTimeStamp(const MediaTime& time);
  // The presentation time after any output adjustments; equals the presentation
  // time stamp unless set separately.
  MediaTime outputPresentationTimeStamp() const;
  void setOutputPresentationTimeStamp(const MediaTime& time);
  // Audio: frameCount / sampleRate unless set. Video: as given (may be invalid).
  MediaTime duration() const;
  void setDuration(const MediaTime& time);
  MediaTime decodeTimeStamp() const;  // always invalid: samples here are in presentation order

  // Video: the frame. nullptr for audio.
  std::shared_ptr<PixelBuffer> imageBuffer() const { return pixelBuffer_; }

  // Audio facts. Zero / empty for video.
  const AudioFormat& audioFormat() const { return audioFormat_; }
  int64_t frameCount() const { return frameCount_; }
  // Number of audio buffers: 1 when interleaved, channelCount when planar.
  size_t bufferCount() const { return audioBuffers_.size(); }
  // REQUIRES: index < bufferCount(); otherwise nullptr / 0.
  uint8_t* bufferData(size_t index);
  const uint8_t* bufferData(size_t index) const;
  size_t bufferSize(size_t index) const;

  // Attachments (string key -> string value): capture metadata that follows the sample.
  void setAttachment(const std::string& key, const std::string& value);
  std::string attachment(const std::string& key) const;  // empty when absent
  std::map<std::string, std::string> attachments() const;

 private:
  SampleBuffer() = default;

  MediaType type_ = MediaType::kVideo;
  std::shared_ptr<PixelBuffer> pixelBuffer_;
  AudioFormat audioFormat_;
  int64_t frameCount_ = 0;
  std::vector<std::vector<uint8_t>> audioBuffers_;

  mutable base::Mutex mutex_;
  bool valid_ GUARDED_BY(mutex_) = true;
  MediaTime presentationTime_ GUARDED_BY(mutex_);
  MediaTime outputPresentationTime_ GUARDED_BY(mutex_);
  bool outputTimeSet_ GUARDED_BY(mutex_) = false;
  MediaTime duration_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> attachments_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
