// The seam between capture devices and what actually produces their samples:
// the built-in camera scene, a V4L2 webcam, SDL audio capture or a generated
// tone. A CaptureDevice wraps one source; the CaptureSession starts and stops
// it. Tests may implement a source of their own to inject failures.
//
// Thread-safety: start(), stop(), captureStill() and setFrameDuration() may be
// called from any thread, but the session calls start/stop for one source from
// one thread at a time. Handlers run on the source's own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

namespace tessera::media {

class SampleBuffer;

struct VideoSize {
  int width = 0;
  int height = 0;
};

struct VideoStreamSettings {
  VideoSize size;
  PixelFormat pixelFormat = PixelFormat::kYUV420BiPlanarFullRange;
  MediaTime frameDuration;  // numeric; the device default when the caller has no wish
};

class VideoCaptureSource {
 public:
  using FrameHandler = std::function<void(const std::shared_ptr<SampleBuffer>&)>;
  // Called once, from the source's thread, when the device goes away mid-stream;
  // no frame follows it.
  using LostHandler = std::function<void(const std::string& reason)>;

  virtual ~VideoCaptureSource() = default;

  // The stream size and the photo size for a session preset; false when the
  // device cannot deliver that preset.
  virtual bool sizesForPreset(const std::string& preset, VideoSize* video, VideoSize* still) const = 0;
  // The frame duration the device runs at when nobody asks for another.
  virtual MediaTime defaultFrameDuration() const = 0;
  // Starts delivering frames of the given size and format. Returns false, with
  // a reason, when the device cannot stream.
  virtual bool start(const VideoStreamSettings& settings, FrameHandler onFrame, LostHandler onLost,
                     std::string* reason) = 0;
  // Stops; no handler runs once it returns. Harmless when not started or after
  // a loss. REQUIRES: not called from one of this source's handlers.
  virtual void stop() = 0;
  // Changes the frame pacing of a running (or the next) stream.
  virtual void setFrameDuration(const MediaTime& frameDuration) = 0;
  // One photo of the given size and format, or nullptr with a reason. May block
  // for up to a frame time; call it off the delivering thread.
  virtual std::shared_ptr<SampleBuffer> captureStill(VideoSize size, PixelFormat format, std::string* reason) = 0;
  virtual bool isConnected() const = 0;
};

class AudioCaptureSource {
 public:
  using BufferHandler = std::function<void(const std::shared_ptr<SampleBuffer>&)>;
  using LostHandler = std::function<void(const std::string& reason)>;

  virtual ~AudioCaptureSource() = default;
  virtual bool start(BufferHandler onBuffer, LostHandler onLost, std::string* reason) = 0;
  // Same contract as VideoCaptureSource::stop().
  virtual void stop() = 0;
  virtual bool isConnected() const = 0;
};

}  // namespace tessera::media
