/*
 * Builds timed media samples and guards the facts about them that may change after delivery. The
 * two factories check their input and fill in the type, the pixel buffer or zeroed audio buffers,
 * and the times before anyone else sees the object. After that the time stamps, validity flag and
 * attachments are reached under the sample's mutex, while the audio bytes are handed out as raw
 * pointers without it.
 */
#include "platform/media/SampleBuffer.h"

#include <cmath>

#include "platform/media/PixelBuffer.h"

namespace tessera::media {

std::shared_ptr<SampleBuffer> SampleBuffer::createVideo(std::shared_ptr<PixelBuffer> pixelBuffer,
                                                        MediaTime presentationTime, MediaTime duration) {
  if (!pixelBuffer) return nullptr;
  std::shared_ptr<SampleBuffer> sample(new SampleBuffer());
  sample->type_ = MediaType::kVideo;
  sample->pixelBuffer_ = std::move(pixelBuffer);
  base::MutexLock lock(sample->mutex_);  // not shared yet; the lock only satisfies the field's rule
  sample->presentationTime_ = presentationTime;
  sample->duration_ = duration;
  // The default AudioFormat describes 44100 Hz mono, so a video sample overwrites it with a zero
  // rate and zero channels.
  sample->audioFormat_ = AudioFormat{0.0, 0, AudioSampleFormat::kInt16, true};
  return sample;
}

std::shared_ptr<SampleBuffer> SampleBuffer::createAudio(const AudioFormat& format, int64_t frameCount,
                                                        MediaTime presentationTime) {
  // Written as !(rate > 0) so that a NaN rate is refused too. The upper limits bound the
  // allocation: 2^28 frames of 4 bytes in 64 channels come to 2^36 bytes at most.
  if (!(format.sampleRate > 0) || format.channelCount <= 0 || format.channelCount > 64 || frameCount <= 0 ||
      frameCount > (int64_t{1} << 28)) {
    return nullptr;
  }
  std::shared_ptr<SampleBuffer> sample(new SampleBuffer());
  sample->type_ = MediaType::kAudio;
  sample->audioFormat_ = format;
  sample->frameCount_ = frameCount;
  size_t frames = static_cast<size_t>(frameCount);
  // For 1024 stereo frames, interleaved 16-bit gives one buffer of 1024 * 2 * 2 = 4096 bytes;
  // planar float gives two buffers of 1024 * 4 = 4096 bytes each.
  if (format.interleaved) {
    sample->audioBuffers_.emplace_back(frames * format.bytesPerSample() * format.channelCount, 0);
  } else {
    for (int c = 0; c < format.channelCount; ++c) sample->audioBuffers_.emplace_back(frames * format.bytesPerSample(), 0);
  }
  base::MutexLock lock(sample->mutex_);  // not shared yet; the lock only satisfies the field's rule
  sample->presentationTime_ = presentationTime;
  // Exact when the rate is integral, which every rate we capture at is.
  double rate = format.sampleRate;
  // The time scale is an int32_t, so the second test keeps the cast in range. 1024 frames at 44100
  // Hz last exactly 1024/44100; a fractional rate goes through seconds instead.
  if (rate == std::floor(rate) && rate <= 2147483647.0) {
    sample->duration_ = MediaTime::make(frameCount, static_cast<int32_t>(rate));
  } else {
    sample->duration_ = MediaTime::fromSeconds(static_cast<double>(frameCount) / rate, 1000000);
  }
  return sample;
}

bool SampleBuffer::isValid() const {
  base::MutexLock lock(mutex_);
  return valid_;
}

// One way: no method sets the flag back. The sample's contents stay readable.
void SampleBuffer::invalidate() {
  base::MutexLock lock(mutex_);
  valid_ = false;
}

MediaTime SampleBuffer::presentationTimeStamp() const {
  base::MutexLock lock(mutex_);
  return presentationTime_;
}

void SampleBuffer::setPresentationTimeStamp(const MediaTime& time) {
  base::MutexLock lock(mutex_);
  presentationTime_ = time;
}

MediaTime SampleBuffer::outputPresentationTimeStamp() const {
  base::MutexLock lock(mutex_);
  // Until an output time is set, this follows later changes of the presentation time; afterwards
  // the two are independent.
  return outputTimeSet_ ? outputPresentationTime_ : presentationTime_;
}

void SampleBuffer::setOutputPresentationTimeStamp(const MediaTime& time) {
  base::MutexLock lock(mutex_);
  outputPresentationTime_ = time;
  outputTimeSet_ = true;
}

MediaTime SampleBuffer::duration() const {
  base::MutexLock lock(mutex_);
  return duration_;
}

void SampleBuffer::setDuration(const MediaTime& time) {
  base::MutexLock lock(mutex_);
  duration_ = time;
}

MediaTime SampleBuffer::decodeTimeStamp() const { return MediaTime::invalid(); }

// Needs no lock for the lookup, since the buffers are laid out at creation and no method resizes
// them. The pointer is valid only while the sample lives.
uint8_t* SampleBuffer::bufferData(size_t index) {
  return index < audioBuffers_.size() ? audioBuffers_[index].data() : nullptr;
}

const uint8_t* SampleBuffer::bufferData(size_t index) const {
  return index < audioBuffers_.size() ? audioBuffers_[index].data() : nullptr;
}

size_t SampleBuffer::bufferSize(size_t index) const {
  return index < audioBuffers_.size() ? audioBuffers_[index].size() : 0;
}

void SampleBuffer::setAttachment(const std::string& key, const std::string& value) {
  base::MutexLock lock(mutex_);
  attachments_[key] = value;
}

std::string SampleBuffer::attachment(const std::string& key) const {
  base::MutexLock lock(mutex_);
  auto it = attachments_.find(key);
  // An absent key and a key stored with an empty value look the same here; attachments() tells
  // them apart.
  return it == attachments_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> SampleBuffer::attachments() const {
  base::MutexLock lock(mutex_);
  return attachments_;
}

}  // namespace tessera::media
