// The outputs of a capture session: video frames and audio buffers delivered
// to a delegate on a queue of the caller's choice, and still photos taken on
// request. Each output learns its connections (input port to output) from the
// session it belongs to.
//
// Thread-safety: every method may be called from any thread. Delegate calls
// run on the delegate's queue; still-image completions run on a global queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/media/CaptureInput.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::dispatch {
class Queue;
}
namespace tessera::foundation {
class Error;
}

namespace tessera::media {

class CaptureOutput;
class CaptureSession;
class CaptureDeviceInput;

// A link from an input's port to an output, made by the session.
class CaptureConnection {
 public:
  CaptureConnection(std::shared_ptr<CaptureDeviceInput> input, std::vector<CaptureInputPort> ports,
                    std::weak_ptr<CaptureOutput> output)
      : input_(std::move(input)), ports_(std::move(ports)), output_(std::move(output)) {}

  const std::vector<CaptureInputPort>& inputPorts() const { return ports_; }
  const std::shared_ptr<CaptureDeviceInput>& input() const { return input_; }
  std::shared_ptr<CaptureOutput> output() const { return output_.lock(); }
  bool hasMediaType(MediaType type) const;

 private:
  std::shared_ptr<CaptureDeviceInput> input_;
  std::vector<CaptureInputPort> ports_;
  std::weak_ptr<CaptureOutput> output_;
};

// Receives the samples of video and audio data outputs.
class CaptureOutputSampleBufferDelegate {
 public:
  virtual ~CaptureOutputSampleBufferDelegate() = default;
  virtual void captureOutput(const std::shared_ptr<CaptureOutput>& output,
                             const std::shared_ptr<SampleBuffer>& sampleBuffer,
                             const std::shared_ptr<CaptureConnection>& connection) = 0;
};

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
 public:
  virtual ~CaptureOutput() = default;
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  virtual bool acceptsMediaType(MediaType type) const = 0;
  // The output's connections (empty until the session links an input to it).
  std::vector<std::shared_ptr<CaptureConnection>> connections() const;
  // The first connection with a port of the media type, or nullptr.
  std::shared_ptr<CaptureConnection> connectionWithMediaType(MediaType type) const;
  // The session the output was added to, or nullptr.
  std::shared_ptr<CaptureSession> session() const;

 protected:
  CaptureOutput() = default;

 private:
  friend class CaptureSession;
  void attach(const std::shared_ptr<CaptureSession>& session);
  void setConnections(std::vector<std::shared_ptr<CaptureConnection>> connections);

  mutable base::Mutex outputMutex_;
  std::weak_ptr<CaptureSession> session_ GUARDED_BY(outputMutex_);
  std::vector<std::shared_ptr<CaptureConnection>> connections_ GUARDED_BY(outputMutex_);
};

// Shared by the video and audio data outputs: a delegate and its queue.
class CaptureDataOutput : public CaptureOutput {
 public:
  // The delegate is held weakly; a null delegate or queue stops delivery.
  void setSampleBufferDelegate(std::weak_ptr<CaptureOutputSampleBufferDelegate> delegate,
                               std::shared_ptr<dispatch::Queue> queue);
  std::shared_ptr<CaptureOutputSampleBufferDelegate> sampleBufferDelegate() const;
  std::shared_ptr<dispatch::Queue> sampleBufferCallbackQueue() const;

  // Hands one sample to the delegate on its queue (used by the session).
  void deliver(const std::shared_ptr<SampleBuffer>& sample, const std::shared_ptr<CaptureConnection>& connection);

 protected:
  CaptureDataOutput() = default;
  // Whether to drop this sample because the previous one is still with the delegate.
  virtual bool dropsWhileBusy() const { return false; }

 private:
  mutable base::Mutex delegateMutex_;
  std::weak_ptr<CaptureOutputSampleBufferDelegate> delegate_ GUARDED_BY(delegateMutex_);
  std::shared_ptr<dispatch::Queue> queue_ GUARDED_BY(delegateMutex_);
  std::atomic<int> inFlight_{0};
};

class CaptureVideoDataOutput : public CaptureDataOutput {
 public:
  static std::shared_ptr<CaptureVideoDataOutput> create();

  bool acceptsMediaType(MediaType type) const override { return type == MediaType::kVideo; }

  // The formats frames can be delivered in: '420v', '420f', 'BGRA'.
  std::vector<PixelFormat> availableVideoPixelFormatTypes() const;
  // Default '420v'. A format not in the list above is refused with a log line.
  PixelFormat videoPixelFormat() const;
  void setVideoPixelFormat(PixelFormat format);

  // When set (the default), a frame that arrives while the delegate still
  // holds the previous one is dropped here.
  bool alwaysDiscardsLateVideoFrames() const { return discardLate_; }
  void setAlwaysDiscardsLateVideoFrames(bool discard) { discardLate_ = discard; }

 protected:
  bool dropsWhileBusy() const override { return discardLate_; }

 private:
  CaptureVideoDataOutput() = default;
  std::atomic<bool> discardLate_{true};
  std::atomic<PixelFormat> pixelFormat_{PixelFormat::kYUV420BiPlanarVideoRange};
};

class CaptureAudioDataOutput : public CaptureDataOutput {
 public:
  static std::shared_ptr<CaptureAudioDataOutput> create();
  bool acceptsMediaType(MediaType type) const override { return type == MediaType::kAudio; }

 private:
  CaptureAudioDataOutput() = default;
};

class CaptureStillImageOutput : public CaptureOutput {
 public:
  using CompletionHandler =
      std::function<void(const std::shared_ptr<SampleBuffer>& sampleBuffer, const std::optional<foundation::Error>& error)>;

  static std::shared_ptr<CaptureStillImageOutput> create();
  bool acceptsMediaType(MediaType type) const override { return type == MediaType::kVideo; }

  std::vector<PixelFormat> availableImageDataPixelFormatTypes() const;
  // Default 'BGRA'. A format not offered is refused with a log line.
  PixelFormat outputPixelFormat() const;
  void setOutputPixelFormat(PixelFormat format);

  // True from a capture request until its completion is called.
  bool isCapturingStillImage() const { return capturing_; }

  // Takes one photo at the preset's photo size through the connection's
  // camera and calls the handler on a global queue with the photo (its sample
  // carries the capture metadata as attachments) or an error: another capture
  // in progress, no connection, session not running, or the camera failing.
  void captureStillImageAsynchronouslyFromConnection(const std::shared_ptr<CaptureConnection>& connection,
                                                     CompletionHandler handler);

 private:
  CaptureStillImageOutput() = default;
  std::atomic<bool> capturing_{false};
  std::atomic<PixelFormat> pixelFormat_{PixelFormat::kBGRA32};
};

}  // namespace tessera::media
