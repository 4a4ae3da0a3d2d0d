// CaptureDevice: one camera or microphone the capture session can take input
// from. Two cameras always exist: the built-in camera scene at the back
// (position 1), and at the front (position 2) a V4L2 webcam when the machine
// has one (and TESSERA_CAMERA is not "builtin"), else a second built-in
// scene; one audio device: the microphone SDL finds, else a generated tone.
//
// Devices are shared objects: the same physical device is the same
// CaptureDevice every time it is listed. Thread-safety: every method may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::foundation {
class Error;
}

namespace tessera::media {

class VideoCaptureSource;
class AudioCaptureSource;

// Where a camera faces.
inline constexpr int64_t kCaptureDevicePositionUnspecified = 0;
inline constexpr int64_t kCaptureDevicePositionBack = 1;
inline constexpr int64_t kCaptureDevicePositionFront = 2;

class CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
 public:
  // Every connected device of the media type, in a stable order (the built-in
  // back camera first). Webcams are looked for afresh on each call.
  static std::vector<std::shared_ptr<CaptureDevice>> devicesWithMediaType(MediaType type);
  // The first device of the type, or nullptr.
  static std::shared_ptr<CaptureDevice> defaultDeviceWithMediaType(MediaType type);

  // Devices over sources of our own; the backends build theirs with these and
  // tests use them to drive a session with a scripted source.
  static std::shared_ptr<CaptureDevice> createVideoDevice(std::string uniqueID, std::string localizedName,
                                                          int64_t position,
                                                          std::shared_ptr<VideoCaptureSource> source);
  static std::shared_ptr<CaptureDevice> createAudioDevice(std::string uniqueID, std::string localizedName,
                                                          std::shared_ptr<AudioCaptureSource> source);

  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& localizedName() const { return name_; }
  MediaType mediaType() const { return type_; }
  bool hasMediaType(MediaType type) const { return type_ == type; }
  // kCaptureDevicePositionBack / Front for cameras, Unspecified for microphones.
  int64_t position() const { return position_; }
  // False once the device has gone away.
  bool isConnected() const;

  // Whether the device can deliver the session preset.
  bool supportsSessionPreset(const std::string& preset) const;

  // Marks the start of a configuration change (locks nest). Returns false,
  // with an error when given, when the device is disconnected.
  bool lockForConfiguration(foundation::Error* error);
  // Ends one lockForConfiguration; an unlock without a lock is ignored.
  void unlockForConfiguration();

  // Frame pacing. The invalid time restores the device default. Setting them
  // without holding the configuration lock is refused with a log line.
  MediaTime activeVideoMinFrameDuration() const;
  void setActiveVideoMinFrameDuration(const MediaTime& duration);
  MediaTime activeVideoMaxFrameDuration() const;
  void setActiveVideoMaxFrameDuration(const MediaTime& duration);
  // The frame duration a stream of this device runs at now.
  MediaTime effectiveFrameDuration() const;

  // The sources behind the device (one of them is null). For the session.
  const std::shared_ptr<VideoCaptureSource>& videoSource() const { return videoSource_; }
  const std::shared_ptr<AudioCaptureSource>& audioSource() const { return audioSource_; }

 private:
  CaptureDevice() = default;

  std::string uniqueID_;
  std::string name_;
  MediaType type_ = MediaType::kVideo;
  int64_t position_ = kCaptureDevicePositionUnspecified;
  std::shared_ptr<VideoCaptureSource> videoSource_;
  std::shared_ptr<AudioCaptureSource> audioSource_;

  mutable base::Mutex mutex_;
  int locks_ GUARDED_BY(mutex_) = 0;
  MediaTime minFrameDuration_ GUARDED_BY(mutex_);
  MediaTime maxFrameDuration_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
