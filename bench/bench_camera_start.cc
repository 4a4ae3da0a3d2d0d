// The camera's start-up to its first picture, against opening the same camera
// source and grabbing one frame, in the same run.
//
// Ours: the camera as the application makes it (the front camera at
// 1280 x 720, turned to portrait and mirrored) with the camera's cells filter
// behind it (first-launch settings), started, until the first filtered frame
// has reached the end of the chain: the session set up, the source started,
// the frame uploaded, converted and drawn. The baseline: the built-in front
// camera source itself, started at the same size, format and frame rate,
// until its first frame is in the handler's hands. Each start is followed,
// outside the timing, by the stop. The sides take turns at going first; the
// ratio is the median of the rounds' ratios. The process's first start of
// each (GL context, shader programs, the scene's set-up) is shown apart, as
// a cold start. Once the timing is over, the last picture of each side must
// show the scene.
//
// Prints `ratio camera_start_vs_source = X`, then the raw figures.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/PXImageToonCellsFilter.h"
#include "bench/support/BareDraw.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/SceneCameraSource.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
// A start that has shown nothing after this long has failed.
constexpr double kFrameDeadlineSeconds = 30;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The application's start: camera and cells filter made and started; the
// seconds to the first filtered frame, or -1. `probe` keeps that frame.
double startOurs(const std::shared_ptr<bench::FrameProbe>& probe) {
  probe->release();
  const int64_t before = probe->frames();
  const auto start = Clock::now();
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset1280x720, media::kCaptureDevicePositionFront);
  if (!camera) return -1;
  camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
  camera->setHorizontallyMirrorFrontFacingCamera(true);
  auto cells = PXImageToonCellsFilter::create();
  cells->setBlurRadiusInPixels(0.5);
  cells->setQuantizationLevels(20.5);
  cells->setThreshold(1.0);
  camera->addTarget(cells);
  cells->addTarget(probe);
  camera->startCameraCapture();
  const bool arrived = probe->waitForFrames(before + 1, kFrameDeadlineSeconds);
  const double seconds = secondsSince(start);
  camera->stopCameraCapture();
  cells->removeAllTargets();
  performSyncOnProcessingQueue([] {});
  return arrived ? seconds : -1;
}

// The bare source: started, one frame taken, stopped. The seconds to the
// first frame, or -1; `frame` gets it.
double startSource(std::shared_ptr<media::SampleBuffer>& frame) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<media::SampleBuffer> first;
  const auto start = Clock::now();
  media::SceneCameraSource source(media::CameraScene::Variant::kFront);
  media::VideoStreamSettings settings;
  settings.size = {1280, 720};
  settings.pixelFormat = media::PixelFormat::kYUV420BiPlanarFullRange;
  settings.frameDuration = source.defaultFrameDuration();
  std::string reason;
  const bool started = source.start(
      settings,
      [&](const std::shared_ptr<media::SampleBuffer>& sample) {
        std::lock_guard lock(mutex);
        if (!first) first = sample;
        arrived.notify_all();
      },
      [](const std::string&) {}, &reason);
  bool got = false;
  if (started) {
    std::unique_lock lock(mutex);
    got =
        arrived.wait_for(lock, std::chrono::duration<double>(kFrameDeadlineSeconds), [&] { return first != nullptr; });
  }
  const double seconds = secondsSince(start);
  source.stop();
  frame = first;
  return got ? seconds : -1;
}

// True when some luma byte of the frame's middle row is neither black nor
// the same as its first: the scene is there, not an empty buffer.
bool frameShowsScene(const std::shared_ptr<media::SampleBuffer>& sample) {
  if (!sample || !sample->imageBuffer()) return false;
  media::PixelBuffer& buffer = *sample->imageBuffer();
  buffer.lockBaseAddress();
  const auto* row = static_cast<const uint8_t*>(buffer.baseAddressOfPlane(0)) +
                    static_cast<size_t>(buffer.height() / 2) * buffer.bytesPerRowOfPlane(0);
  bool varied = false;
  for (int x = 1; x < buffer.width() && !varied; ++x) varied = row[x] != row[0];
  buffer.unlockBaseAddress();
  return varied;
}

int run() {
  setenv("TESSERA_CAMERA", "builtin", 1);
  auto probe = std::make_shared<bench::FrameProbe>();
  std::shared_ptr<media::SampleBuffer> frame;
  // The process's first start of each: what a launch pays.
  const double coldOurs = startOurs(probe);
  const double coldSource = startSource(frame);
  bool failed = coldOurs < 0 || coldSource < 0;
  const bench::Comparison result = bench::compareAlternately(
      [&] {
        const double seconds = startOurs(probe);
        failed = failed || seconds < 0;
        return seconds;
      },
      [&] {
        const double seconds = startSource(frame);
        failed = failed || seconds < 0;
        return seconds;
      },
      kRounds);
  // Outside the timing: both sides' last first frame shows the scene.
  const bool oursDrew = bench::rowHasColour(probe->readMiddleRow());
  probe->release();
  if (failed || !oursDrew || !frameShowsScene(frame)) {
    std::fprintf(stderr, "bench_camera_start: a start failed (%s) or showed no picture (ours %s, source %s)\n",
                 failed ? "yes" : "no", oursDrew ? "drew" : "blank", frameShowsScene(frame) ? "filmed" : "blank");
    return 1;
  }
  std::printf("ratio camera_start_vs_source = %.3f\n", result.ratio);
  std::printf("camera + cells filter started to the first filtered frame: %.2f ms (first in the process: %.2f ms)\n",
              result.seconds * 1e3, coldOurs * 1e3);
  std::printf("the camera source started to its first frame in hand:     %.2f ms (first in the process: %.2f ms)\n",
              result.floorSeconds * 1e3, coldSource * 1e3);
  std::printf("rounds: %d starts each side, alternated; medians shown\n", kRounds);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
