// The webcam backend: V4L2 capture devices streamed through memory-mapped
// buffers, with libv4lconvert turning whatever the camera sends (YUYV, MJPEG,
// ...) into planar YUV that we repack into bi-planar pixel buffers.
//
// Every kernel call goes through V4L2Io, so a test can stand a scripted
// device in for /dev/videoN. Thread-safety: findV4L2Cameras may run on any
// thread; V4L2CameraSource follows the VideoCaptureSource contract and
// delivers frames on its own capture thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Thread.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/media/CaptureSource.h"

namespace tessera::media {

// The kernel calls the webcam backend makes; failures return -1 (MAP_FAILED
// for mmap) with errno set, as the system calls do.
class V4L2Io {
 public:
  virtual ~V4L2Io() = default;
  virtual int open(const std::string& path) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual void* mmap(size_t length, int fd, off_t offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
  // Waits up to timeoutMilliseconds for a filled buffer: 1 ready, 0 timed out, -1 error.
  virtual int waitReadable(int fd, int timeoutMilliseconds) = 0;
  // The device nodes ("<directory>/videoN") present now, in numeric order.
  virtual std::vector<std::string> listDevices(const std::string& directory) = 0;

  // The real kernel.
  static std::shared_ptr<V4L2Io> system();
};

struct V4L2CameraInfo {
  std::string path;
  std::string name;     // the card name the driver reports
  std::string busInfo;  // tells two identical cameras apart
};

// The video capture devices that can stream (metadata and output nodes are
// skipped). An empty list when there are none or the directory is missing.
std::vector<V4L2CameraInfo> findV4L2Cameras(V4L2Io& io, const std::string& directory = "/dev");

class V4L2CameraSource : public VideoCaptureSource {
 public:
  V4L2CameraSource(std::shared_ptr<V4L2Io> io, std::string path);
  ~V4L2CameraSource() override;

  // A preset is supported when the camera offers exactly its size; the photo
  // preset takes the largest size the camera offers, for stream and photo alike.
  bool sizesForPreset(const std::string& preset, VideoSize* video, VideoSize* still) const override;
  MediaTime defaultFrameDuration() const override;
  bool start(const VideoStreamSettings& settings, FrameHandler onFrame, LostHandler onLost,
             std::string* reason) override;
  void stop() override;
  // Frames closer together than the duration are skipped; the camera's own
  // rate is set when the next stream starts.
  void setFrameDuration(const MediaTime& frameDuration) override;
  // The next streamed frame, converted to the format asked (the webcam has no
  // separate photo mode). Fails when not streaming or after two seconds.
  std::shared_ptr<SampleBuffer> captureStill(VideoSize size, PixelFormat format, std::string* reason) override;
  bool isConnected() const override { return connected_; }

  const std::string& path() const { return path_; }

 private:
  struct Stream;
  bool probeSize(VideoSize wanted, VideoSize* got) const;
  bool openStream(const VideoStreamSettings& settings, std::string* reason) REQUIRES(mutex_);
  void closeStream();
  void run(FrameHandler onFrame, LostHandler onLost);

  std::shared_ptr<V4L2Io> io_;
  std::string path_;
  std::atomic<bool> connected_{true};
  std::atomic<int64_t> frameDurationNs_{0};

  mutable base::Mutex probeMutex_;
  mutable std::map<std::string, std::pair<bool, VideoSize>> presetCache_ GUARDED_BY(probeMutex_);

  base::Mutex mutex_;
  std::condition_variable stillReady_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool streaming_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Stream> stream_ GUARDED_BY(mutex_);
  base::Thread thread_;
  bool stillWanted_ GUARDED_BY(mutex_) = false;
  uint64_t stillGeneration_ GUARDED_BY(mutex_) = 0;
  PixelFormat stillFormat_ GUARDED_BY(mutex_) = PixelFormat::kBGRA32;
  std::shared_ptr<SampleBuffer> still_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
