/*
 * Starts the built-in camera scene, blocks the caller until the first frame or the time limit, and
 * stops the scene again.
 */
#include "bench/support/SceneSource.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/SceneCameraSource.h"

namespace tessera::bench {

std::shared_ptr<media::SampleBuffer> firstSceneFrame(double seconds, const std::function<void()>& arrived,
                                                     std::string* why) {
  std::mutex mutex;
  std::condition_variable came;
  std::shared_ptr<media::SampleBuffer> first;
  // Made at the first call and never deleted, so later calls restart the same source.
  static auto* const made = new media::SceneCameraSource(media::CameraScene::Variant::kFront);
  media::SceneCameraSource& source = *made;
  media::VideoStreamSettings settings;
  settings.size = {1280, 720};
  settings.pixelFormat = media::PixelFormat::kYUV420BiPlanarFullRange;
  settings.frameDuration = source.defaultFrameDuration();
  std::string reason;
  const bool started = source.start(
      settings,
      [&](const std::shared_ptr<media::SampleBuffer>& sample) {
        std::lock_guard lock(mutex);
        // Later frames may arrive before the source is stopped; only the first is kept.
        if (!first) first = sample;
        came.notify_all();
      },
      [](const std::string&) {}, &reason);
  // A source that did not start skips the wait, and `why` then gets its own reason instead of "no
  // frame in time". Errors reported after a successful start are ignored, so they end as a
  // timeout.
  bool got = false;
  if (started) {
    std::unique_lock lock(mutex);
    got = came.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return first != nullptr; });
  }
  if (got && arrived) arrived();
  source.stop();
  if (!got) {
    if (why) *why = started ? "no frame in time" : reason;
    return nullptr;
  }
  return first;
}

}  // namespace tessera::bench
