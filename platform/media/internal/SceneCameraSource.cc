/*
 * Draws the synthetic camera scene frame by frame and hands each frame out as a timed sample
 * buffer. start() launches a thread whose run() loop sleeps until the next slot of a steady grid,
 * renders into a pooled buffer and calls the frame handler without holding mutex_. stop() raises
 * stopping_, wakes the loop and joins it. The frame duration is atomic, so it can change while the
 * loop runs.
 */
#include "platform/media/internal/SceneCameraSource.h"

#include "platform/base/Thread.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaClock.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::media {
namespace {

constexpr int64_t kDefaultFrameDurationNs = 1000000000 / 30;
constexpr int64_t kShortestFrameDurationNs = 1000000000 / 240;

// Gives the frame length in nanoseconds: 1/30 s for a time that is not numeric or not positive,
// and at least 1/240 s otherwise. A request for 1/1000 s, 1000000 ns, is raised to 4166666 ns.
int64_t toNanoseconds(const MediaTime& t) {
  if (!t.isNumeric() || t.value <= 0) return kDefaultFrameDurationNs;
  int64_t ns = t.convertScale(kHostTimeScale).value;
  return ns < kShortestFrameDurationNs ? kShortestFrameDurationNs : ns;
}

}  // namespace

SceneCameraSource::SceneCameraSource(CameraScene::Variant variant)
    : scene_(variant), origin_(std::chrono::steady_clock::now()), frameDurationNs_(kDefaultFrameDurationNs) {}

SceneCameraSource::~SceneCameraSource() { stop(); }

bool SceneCameraSource::sizesForPreset(const std::string& preset, VideoSize* video, VideoSize* still) const {
  VideoSize v, s;
  if (preset == kCaptureSessionPreset640x480) {
    v = s = {640, 480};
  } else if (preset == kCaptureSessionPreset1280x720) {
    v = s = {1280, 720};
  } else if (preset == kCaptureSessionPresetPhoto) {
    // Photo mode previews at a modest 4:3 size and takes the full sensor.
    v = {1280, 960};
    s = {2592, 1944};
  } else {
    return false;
  }
  if (video) *video = v;
  if (still) *still = s;
  return true;
}

MediaTime SceneCameraSource::defaultFrameDuration() const { return MediaTime::make(1, 30); }

// Counts from construction rather than from start(), so the motion carries on across restarts and
// a photo matches the stream's moment.
double SceneCameraSource::sceneSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

bool SceneCameraSource::start(const VideoStreamSettings& settings, FrameHandler onFrame, LostHandler,
                              std::string* reason) {
  // Ends an earlier stream first; this has to come before the lock below, because stop() takes
  // mutex_ itself.
  stop();
  if (settings.size.width <= 0 || settings.size.height <= 0) {
    if (reason) *reason = "no frame size";
    return false;
  }
  frameDurationNs_ = toNanoseconds(settings.frameDuration);
  base::MutexLock lock(mutex_);
  stopping_ = false;
  thread_ = base::Thread("scene camera", [this, settings, onFrame = std::move(onFrame)] { run(settings, onFrame); });
  return true;
}

// Moves the thread out under the lock but joins it after letting go, since run() needs mutex_ to
// see stopping_. A second call finds nothing to join.
void SceneCameraSource::stop() {
  base::Thread thread;
  {
    base::MutexLock lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void SceneCameraSource::setFrameDuration(const MediaTime& frameDuration) {
  frameDurationNs_ = toNanoseconds(frameDuration);
  wake_.notify_all();
}

void SceneCameraSource::run(VideoStreamSettings settings, FrameHandler onFrame) {
  auto pool = PixelBufferPool::create(settings.pixelFormat, settings.size.width, settings.size.height);
  if (!pool) return;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      base::MutexLock lock(mutex_);
      lock.waitUntil(wake_, next, [this] {
        mutex_.assertHeld();  // the wait runs its predicate locked
        return stopping_;
      });
      if (stopping_) return;
    }
    auto buffer = pool->createPixelBuffer();
    scene_.render(sceneSeconds(), *buffer);
    // Read once per frame, so the sample's duration and the step to the next slot agree.
    const int64_t durationNs = frameDurationNs_;
    auto sample = SampleBuffer::createVideo(buffer, captureTimeNow(), MediaTime::make(durationNs, kHostTimeScale));
    if (onFrame) onFrame(sample);
    // Keep to the frame grid; when drawing fell behind, skip to the next slot
    // instead of catching up with a burst.
    const auto now = std::chrono::steady_clock::now();
    next += std::chrono::nanoseconds(durationNs);
    // With 33 ms frames, a slot at 33 ms and the clock at 80 ms, the lag is 47 ms, 14 ms past a
    // slot; the next is 80 + 33 - 14 = 99 ms, still a multiple of 33.
    if (next < now) next = now + std::chrono::nanoseconds(durationNs) - (now - next) % std::chrono::nanoseconds(durationNs);
  }
}

// Draws on the caller's thread and needs no running stream.
std::shared_ptr<SampleBuffer> SceneCameraSource::captureStill(VideoSize size, PixelFormat format,
                                                              std::string* reason) {
  auto buffer = PixelBuffer::create(format, size.width, size.height);
  if (!buffer) {
    if (reason) *reason = "cannot make a photo buffer of that size";
    return nullptr;
  }
  scene_.render(sceneSeconds(), *buffer);
  return SampleBuffer::createVideo(buffer, captureTimeNow(), MediaTime::make(1, 30));
}

}  // namespace tessera::media
