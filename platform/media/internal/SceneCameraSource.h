// SceneCameraSource: the built-in camera. It films the CameraScene on a thread
// of its own at the stream's size, format and frame rate, stamping each frame
// with the host clock, and takes photos of the same scene at full size.
//
// Thread-safety: as VideoCaptureSource. Frames are delivered on the source's
// thread; a frame that would be late is skipped rather than queued.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/Thread.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/media/CaptureSource.h"
#include "platform/media/internal/CameraScene.h"

namespace tessera::media {

class PixelBufferPool;

class SceneCameraSource : public VideoCaptureSource {
 public:
  explicit SceneCameraSource(CameraScene::Variant variant);
  ~SceneCameraSource() override;

  bool sizesForPreset(const std::string& preset, VideoSize* video, VideoSize* still) const override;
  MediaTime defaultFrameDuration() const override;
  bool start(const VideoStreamSettings& settings, FrameHandler onFrame, LostHandler onLost,
             std::string* reason) override;
  void stop() override;
  void setFrameDuration(const MediaTime& frameDuration) override;
  std::shared_ptr<SampleBuffer> captureStill(VideoSize size, PixelFormat format, std::string* reason) override;
  bool isConnected() const override { return true; }

 private:
  void run(VideoStreamSettings settings, FrameHandler onFrame);
  double sceneSeconds() const;

  CameraScene scene_;
  const std::chrono::steady_clock::time_point origin_;
  base::Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  base::Thread thread_;
  std::atomic<int64_t> frameDurationNs_;
};

}  // namespace tessera::media
