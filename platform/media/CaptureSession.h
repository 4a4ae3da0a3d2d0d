// CaptureSession: joins capture device inputs to outputs and runs the flow of
// samples between them. One camera input and one microphone input at most;
// one output of each kind. The session preset chooses the stream size (and
// the photo size) of the camera.
//
// Changes made between beginConfiguration() and commitConfiguration() take
// effect together at the commit; changes outside such a bracket take effect
// at once. A running session restarts a device's stream only when what the
// stream must deliver has changed.
//
// When a device goes away while running, the session logs it and stops.
//
// Thread-safety: every method may be called from any thread. startRunning()
// and stopRunning() block until the devices have started or stopped; they
// must not be called from a source's own delivery thread (delegate queues are
// fine).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/media/CaptureSource.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::media {

class CaptureDevice;
class CaptureDeviceInput;
class CaptureOutput;
class CaptureConnection;
class CaptureVideoDataOutput;
class CaptureAudioDataOutput;
class CaptureStillImageOutput;
class SampleBuffer;

inline constexpr const char* kCaptureSessionPreset640x480 = "640x480";
inline constexpr const char* kCaptureSessionPreset1280x720 = "1280x720";
inline constexpr const char* kCaptureSessionPresetPhoto = "Photo";

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> create();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  void beginConfiguration();
  void commitConfiguration();

  // False for a null input, one already added, a second input of the same
  // media type, a disconnected device, or a camera that cannot deliver the
  // session preset.
  bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
  // REQUIRES: canAddInput(input); otherwise logged and ignored.
  void addInput(const std::shared_ptr<CaptureDeviceInput>& input);
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;

  // False for a null output, one already in this or another session, or a
  // second output of the same kind.
  bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const;
  void addOutput(const std::shared_ptr<CaptureOutput>& output);
  void removeOutput(const std::shared_ptr<CaptureOutput>& output);
  std::vector<std::shared_ptr<CaptureOutput>> outputs() const;

  // Default kCaptureSessionPreset640x480. A preset we do not know, or one the
  // current camera cannot deliver, cannot be set: the setter logs and keeps
  // the old one.
  std::string sessionPreset() const;
  bool canSetSessionPreset(const std::string& preset) const;
  void setSessionPreset(const std::string& preset);

  // Starts the camera (when a video or still output is connected) and the
  // microphone (when an audio output is connected). A device that cannot start
  // is logged and leaves the session not running.
  void startRunning();
  void stopRunning();
  bool isRunning() const;

  // The camera's photo for the still-image output: taken by the device at the
  // preset's photo size. Returns nullptr with a reason on failure.
  std::shared_ptr<SampleBuffer> takeStillImage(const std::shared_ptr<CaptureConnection>& connection,
                                               PixelFormat format, std::string* reason);

 private:
  struct Stream;
  CaptureSession();
  void applyLocked() REQUIRES(controlMutex_, mutex_);
  void rebuildConnectionsLocked() REQUIRES(mutex_);
  void routeVideo(const std::shared_ptr<SampleBuffer>& sample);
  void routeAudio(const std::shared_ptr<SampleBuffer>& sample);
  void deviceLost(const std::shared_ptr<CaptureDevice>& device, const std::string& reason);
  std::shared_ptr<CaptureDeviceInput> inputOfTypeLocked(MediaType type) const REQUIRES(mutex_);
  template <typename T>
  std::shared_ptr<T> outputOfTypeLocked() const REQUIRES(mutex_);

  // One reconfiguration at a time; held while devices start or stop, so that
  // the state lock below stays free for the delivery threads.
  base::Mutex controlMutex_;
  mutable base::Mutex mutex_;
  int configurationDepth_ GUARDED_BY(mutex_) = 0;
  bool running_ GUARDED_BY(mutex_) = false;
  std::string preset_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<CaptureOutput>> outputs_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<CaptureConnection>> connections_ GUARDED_BY(mutex_);
  std::unique_ptr<Stream> video_ GUARDED_BY(mutex_);
  std::unique_ptr<Stream> audio_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
