// The microphone backends: SDL audio capture when SDL offers a capture
// device, otherwise a generated tone, so the camera always has audio to
// record. Both deliver 44.1 kHz mono signed 16-bit buffers of 1024 frames,
// stamped on the host clock (the clock of the video frames).
//
// Thread-safety: as AudioCaptureSource; buffers arrive on the backend's own
// thread (SDL's audio thread, or the tone's thread).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/Thread.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/media/CaptureSource.h"

namespace tessera::media {

inline constexpr int kAudioCaptureSampleRate = 44100;
inline constexpr int kAudioCaptureFramesPerBuffer = 1024;

// A 440 Hz sine at a quiet level, paced in real time.
class ToneAudioSource : public AudioCaptureSource {
 public:
  ToneAudioSource() = default;
  ~ToneAudioSource() override;
  bool start(BufferHandler onBuffer, LostHandler onLost, std::string* reason) override;
  void stop() override;
  bool isConnected() const override { return true; }

 private:
  void run(BufferHandler onBuffer);
  base::Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  base::Thread thread_;
};

// An SDL capture device by name (empty: SDL's default capture device).
class SDLAudioCaptureSource : public AudioCaptureSource {
 public:
  explicit SDLAudioCaptureSource(std::string deviceName);
  ~SDLAudioCaptureSource() override;
  bool start(BufferHandler onBuffer, LostHandler onLost, std::string* reason) override;
  void stop() override;
  bool isConnected() const override { return true; }

  // The name of SDL's first capture device, or "" when SDL's audio cannot
  // start or offers none.
  static std::string firstCaptureDeviceName(bool* available);

 private:
  struct Callback;
  std::string deviceName_;
  base::Mutex mutex_;
  uint32_t device_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<Callback> callback_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
