// PXImageVideoCamera: the live camera source of the pipeline. It owns a
// capture session with one camera input and a video data output (and, while
// an audio encoding target is attached, the microphone and an audio data
// output), turns every camera frame into an RGBA framebuffer on the shared
// context and pushes it to its targets with the rotation that the camera's
// position, the interface orientation and the mirroring flags call for.
// Frames arrive as bi-planar YUV and are converted on the GPU (and turned in
// the same draw); audio buffers go straight to the audio encoding target.
//
// One frame is in flight at a time: a frame that arrives while the previous
// one is still queued or drawing is dropped at the capture callback, so the
// pipeline always works on the newest frame and never builds a backlog.
//
// Thread-safety: create, start/stop, pause/resume, rotateCamera and the
// property setters may be called from any thread (the camera application
// uses the main thread). Video buffers arrive on the global high-priority
// queue, audio buffers on the global background queue; all GL work runs on
// the shared processing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "imaging/pipeline/PXImageOutput.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/media/CaptureOutput.h"

namespace tessera {

namespace dispatch {
class Queue;
}  // namespace dispatch
namespace media {
class CaptureDevice;
class CaptureDeviceInput;
class CaptureSession;
class CacheTexture;
}  // namespace media

class GLProgram;
class PXImageMovieWriter;

// The platform's interface orientation, as outputImageOrientation takes it.
enum InterfaceOrientation : int64_t {
  kInterfaceOrientationUnknown = 0,
  kInterfaceOrientationPortrait = 1,
  kInterfaceOrientationPortraitUpsideDown = 2,
  kInterfaceOrientationLandscapeRight = 3,
  kInterfaceOrientationLandscapeLeft = 4,
};

// YCbCr to RGB, in column order (the Y column, then Cb, then Cr), applied to
// Y less 16/255 (video range only) and Cb, Cr less one half.
inline constexpr float colorConversionMatrix601[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.392f, 2.017f, 1.596f, -0.813f, 0.0f};
inline constexpr float colorConversionMatrix709[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.213f, 2.112f, 1.793f, -0.533f, 0.0f};
inline constexpr float colorConversionMatrix601FullRange[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f, 1.765f, 1.4f, -0.711f, 0.0f};

// The conversion shaders: luminance from a one-channel texture, Cb and Cr
// from the .r and .a of a luminance-alpha texture.
inline constexpr const char* yuvVideoRangeConversionFragmentShaderText =
    "varying highp vec2 textureCoordinate; uniform sampler2D luminanceTexture; uniform sampler2D chrominanceTexture; "
    "uniform mediump mat3 colorConversionMatrix; void main() { mediump vec3 yuv; lowp vec3 rgb; yuv.x = "
    "texture2D(luminanceTexture, textureCoordinate).r - (16.0/255.0); yuv.yz = texture2D(chrominanceTexture, "
    "textureCoordinate).ra - vec2(0.5, 0.5); rgb = colorConversionMatrix * yuv; gl_FragColor = vec4(rgb, 1); }";
inline constexpr const char* yuvFullRangeConversionFragmentShaderText =
    "varying highp vec2 textureCoordinate; uniform sampler2D luminanceTexture; uniform sampler2D chrominanceTexture; "
    "uniform mediump mat3 colorConversionMatrix; void main() { mediump vec3 yuv; lowp vec3 rgb; yuv.x = "
    "texture2D(luminanceTexture, textureCoordinate).r; yuv.yz = texture2D(chrominanceTexture, "
    "textureCoordinate).ra - vec2(0.5, 0.5); rgb = colorConversionMatrix * yuv; gl_FragColor = vec4(rgb, 1); }";

// Told of each video buffer that passes the frame gate, on the processing
// queue, before the frame is drawn.
class PXImageVideoCameraDelegate {
 public:
  virtual ~PXImageVideoCameraDelegate() = default;
  virtual void willOutputSampleBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer) = 0;
};

class PXImageVideoCamera : public PXImageOutput, public media::CaptureOutputSampleBufferDelegate {
 public:
  using PXImageOutput::PXImageOutput;
  using PXImageOutput::addTarget;

  // The 640x480 preset and the back camera.
  static std::shared_ptr<PXImageVideoCamera> create();
  // A camera on the device of that position (1 back, 2 front) with the
  // preset. Returns nullptr, with a log line, when no camera of that
  // position exists, the camera cannot deliver the preset, or the video
  // output cannot be added.
  static std::shared_ptr<PXImageVideoCamera> create(const std::string& sessionPreset, int64_t cameraPosition);
  // Stops the capture and takes the camera out of its session.
  ~PXImageVideoCamera() override;

  void startCameraCapture();
  void stopCameraCapture();
  // Frames are ignored while paused; the session keeps running.
  void pauseCameraCapture();
  void resumeCameraCapture();
  // Switches between the back and the front camera (nothing without a front
  // camera), then recomputes the rotation for the new position.
  void rotateCamera();
  // The position of the camera in use.
  int64_t cameraPosition() const;
  static bool isBackFacingCameraPresent();
  static bool isFrontFacingCameraPresent();
  bool backFacingCameraPresent() const { return isBackFacingCameraPresent(); }
  bool frontFacingCameraPresent() const { return isFrontFacingCameraPresent(); }

  std::shared_ptr<media::CaptureSession> captureSession() const { return captureSession_; }
  std::shared_ptr<media::CaptureDevice> inputCamera() const;
  const std::string& captureSessionPreset() const { return captureSessionPreset_; }
  // Applies the preset inside one session configuration; a preset the
  // camera cannot deliver is logged and the old one stays.
  void setCaptureSessionPreset(const std::string& captureSessionPreset);
  // Frames per second; 0 or less restores the camera's default.
  int32_t frameRate() const { return frameRate_; }
  void setFrameRate(int32_t frameRate);
  // The video output's camera connection, or nullptr.
  std::shared_ptr<media::CaptureConnection> videoCaptureConnection() const;

  // Adds the microphone and an audio data output; false when already added.
  bool addAudioInputsAndOutputs();
  // Removes them; false when they were not there.
  bool removeAudioInputsAndOutputs();
  virtual void removeInputsAndOutputs();

  // Adds the target as PXImageOutput does, then tells it outputRotation().
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) override;
  // A writer: the microphone is added (once) and the writer gets an audio
  // track. None: the microphone goes again if it came for a writer.
  virtual void setAudioEncodingTarget(const std::shared_ptr<PXImageMovieWriter>& newValue);
  std::shared_ptr<PXImageMovieWriter> audioEncodingTarget() const;

  // The capture callback for video and audio buffers (and the still
  // camera's photos).
  void captureOutput(const std::shared_ptr<media::CaptureOutput>& captureOutput,
                     const std::shared_ptr<media::SampleBuffer>& sampleBuffer,
                     const std::shared_ptr<media::CaptureConnection>& connection) override;

  // The frame path, on the processing queue.
  virtual void processVideoSampleBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer);
  virtual void processAudioSampleBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer);
  void convertYUVToRGBOutput();
  void updateTargetsForVideoCameraUsingCacheTextureAtWidth(int width, int height, const media::MediaTime& frameTime);
  // Recomputes the rotation from position, mirroring and orientation and
  // tells every target (synchronously on the processing queue).
  void updateOrientationSendToTargets();

  // Milliseconds per frame over the frames counted after the first five;
  // 0 until a sixth frame has been counted.
  double averageFrameDurationDuringCapture() const;
  void resetBenchmarkAverage();
  bool runBenchmark() const { return runBenchmark_; }
  void setRunBenchmark(bool runBenchmark) { runBenchmark_ = runBenchmark; }

  bool horizontallyMirrorFrontFacingCamera() const { return horizontallyMirrorFrontFacingCamera_; }
  void setHorizontallyMirrorFrontFacingCamera(bool newValue);
  bool horizontallyMirrorRearFacingCamera() const { return horizontallyMirrorRearFacingCamera_; }
  void setHorizontallyMirrorRearFacingCamera(bool newValue);
  int64_t outputImageOrientation() const { return outputImageOrientation_; }
  void setOutputImageOrientation(int64_t newValue);

  std::shared_ptr<PXImageVideoCameraDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PXImageVideoCameraDelegate> delegate) { delegate_ = std::move(delegate); }

  // What the last frames were drawn with.
  GPUTextureRotation outputRotation() const { return outputRotation_; }
  GPUTextureRotation internalRotation() const { return internalRotation_; }
  bool captureAsYUV() const { return captureAsYUV_; }
  bool isFullYUVRange() const { return isFullYUVRange_; }
  const float* preferredConversion() const { return preferredConversion_; }
  bool isCapturePaused() const { return capturePaused_; }

 protected:
  // The set-up behind create(); false when the camera cannot be made.
  bool initWithSessionPreset(const std::string& sessionPreset, int64_t cameraPosition);
  // The rotation of the table for position, mirroring and orientation.
  GPUTextureRotation rotationForCurrentOrientation() const;
  // Builds the conversion program for the current range (on the queue).
  void prepareConversionProgram();
  // When every enabled target accepts planes (PXImageYUVPlanesInput), hands
  // them the frame's planes (the upright size `width` x `height`) and its
  // time, and returns true; otherwise touches nothing and returns false.
  // REQUIRES: on the processing queue, the planes uploaded.
  bool handPlanesToTargets(int width, int height, const media::MediaTime& frameTime);

  std::atomic<uint64_t> numberOfFramesCaptured_{0};
  double totalFrameTimeDuringCapture_ = 0.0;
  std::shared_ptr<media::CaptureSession> captureSession_;
  mutable base::Mutex inputMutex_;
  std::shared_ptr<media::CaptureDevice> inputCamera_ GUARDED_BY(inputMutex_);
  std::shared_ptr<media::CaptureDevice> microphone_;
  std::shared_ptr<media::CaptureDeviceInput> videoInput_ GUARDED_BY(inputMutex_);
  std::shared_ptr<media::CaptureVideoDataOutput> videoOutput_;
  std::atomic<bool> capturePaused_{false};
  GPUTextureRotation outputRotation_ = GPUTextureRotationNone;
  GPUTextureRotation internalRotation_ = GPUTextureRotationNone;
  std::unique_ptr<dispatch::Semaphore> frameRenderingSemaphore_;
  bool captureAsYUV_ = true;
  std::shared_ptr<media::CacheTexture> luminanceTexture_;
  std::shared_ptr<media::CacheTexture> chrominanceTexture_;
  std::weak_ptr<PXImageVideoCameraDelegate> delegate_;
  std::shared_ptr<media::CaptureDeviceInput> audioInput_;
  std::shared_ptr<media::CaptureAudioDataOutput> audioOutput_;
  double startingCaptureTime_ = 0.0;
  std::shared_ptr<dispatch::Queue> cameraProcessingQueue_;
  std::shared_ptr<dispatch::Queue> audioProcessingQueue_;
  std::shared_ptr<GLProgram> yuvConversionProgram_;
  int32_t yuvConversionPositionAttribute_ = 0;
  int32_t yuvConversionTextureCoordinateAttribute_ = 1;
  int32_t yuvConversionLuminanceTextureUniform_ = -1;
  int32_t yuvConversionChrominanceTextureUniform_ = -1;
  int32_t yuvConversionMatrixUniform_ = -1;
  const float* preferredConversion_ = colorConversionMatrix709;
  bool isFullYUVRange_ = false;
  int imageBufferWidth_ = 0;
  int imageBufferHeight_ = 0;
  bool addedAudioInputsDueToEncodingTarget_ = false;
  std::atomic<bool> runBenchmark_{false};
  bool horizontallyMirrorFrontFacingCamera_ = false;
  bool horizontallyMirrorRearFacingCamera_ = false;
  int32_t frameRate_ = 0;
  std::string captureSessionPreset_;
  int64_t outputImageOrientation_ = kInterfaceOrientationUnknown;
  mutable base::Mutex audioTargetMutex_;
  std::shared_ptr<PXImageMovieWriter> audioEncodingTarget_ GUARDED_BY(audioTargetMutex_);
};

}  // namespace tessera
