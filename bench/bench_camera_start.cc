// The camera's start-up to its first picture, against opening the same camera
// source and grabbing one frame, in the same run.
//
// Ours: the camera as the application makes it (the front camera at
// 1280 x 720, turned to portrait and mirrored) with the camera's cells filter
// behind it (first-launch settings), started, until the first filtered frame
// has reached the end of the chain: the session set up, the source started,
// the frame uploaded, converted and drawn. The baseline: the built-in front
// camera source itself, started at the same size, format and frame rate,
// until its first frame is in the handler's hands. Both sides make their
// source (and its scene) once, at their first start, and start it again
// each time: the application's capture device keeps the one it made. Each
// start is followed, outside the timing, by the stop. The sides take turns
// at going first; the ratio is the median of the rounds' ratios. The process's first start of
// each (GL context, shader programs, the scene's set-up) is shown apart, as
// a cold start. Once the timing is over, the last picture of each side must
// show the scene.
//
// Ours pays two kinds of cost: the source's start to its first frame (the
// same work as the baseline, through the capture session) and then GL work
// on that frame (upload, conversion, the filter's draw). The second does
// not grow or shrink with the first from one machine to another (a slow
// scene render against a fast GPU), so the whole start's ratio does not
// carry; ours is timed in two parts, the first frame's arrival at the camera
// marked by the camera's sample-buffer delegate, and the first part has a
// ratio of its own against the same source.
//
// Prints `ratio camera_start_vs_source = X` (the whole start),
// `ratio camera_start_first_frame_vs_source = X` (to the first frame in the
// camera's hands), then the raw figures, the chain's part apart.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "app/PXImageToonCellsFilter.h"
#include "bench/support/BareDraw.h"
#include "bench/support/SceneSource.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace tessera {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
// A start that has shown nothing after this long has failed.
constexpr double kFrameDeadlineSeconds = 30;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Marks when the camera is handed its first frame.
class FirstSample : public PXImageVideoCameraDelegate {
 public:
  void willOutputSampleBuffer(const std::shared_ptr<media::SampleBuffer>&) override {
    std::lock_guard lock(mutex_);
    if (!seen_) at_ = Clock::now();
    seen_ = true;
  }
  // Seconds from `start`, or -1 when no frame came.
  double secondsFrom(Clock::time_point start) const {
    std::lock_guard lock(mutex_);
    return seen_ ? std::chrono::duration<double>(at_ - start).count() : -1;
  }

 private:
  mutable std::mutex mutex_;
  bool seen_ = false;
  Clock::time_point at_;
};

// Seconds of one start of ours: in all, and to the first frame in the
// camera's hands.
struct Start {
  double total = -1;
  double firstFrame = -1;
};

// The application's start: camera and cells filter made and started; the
// seconds to the first filtered frame, or -1. `probe` keeps that frame.
Start startOurs(const std::shared_ptr<bench::FrameProbe>& probe) {
  probe->release();
  const int64_t before = probe->frames();
  auto firstSample = std::make_shared<FirstSample>();
  const auto start = Clock::now();
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset1280x720, media::kCaptureDevicePositionFront);
  if (!camera) return {};
  camera->setDelegate(firstSample);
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
  if (!arrived) return {};
  return {seconds, firstSample->secondsFrom(start)};
}

// The bare source: started, one frame taken, stopped. The seconds to the
// first frame, or -1; `frame` gets it.
double startSource(std::shared_ptr<media::SampleBuffer>& frame) {
  double seconds = -1;
  const auto start = Clock::now();
  frame = bench::firstSceneFrame(kFrameDeadlineSeconds, [&] { seconds = secondsSince(start); }, nullptr);
  return frame ? seconds : -1;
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
  const double coldOurs = startOurs(probe).total;
  const double coldSource = startSource(frame);
  bool failed = coldOurs < 0 || coldSource < 0;
  // Each round's first part, kept beside the whole start: compared with the
  // source's start of the same round.
  std::vector<double> firstFrames, sources, firstFrameRatios, chainParts;
  const bench::Comparison result = bench::compareAlternately(
      [&] {
        const Start seconds = startOurs(probe);
        failed = failed || seconds.total < 0 || seconds.firstFrame < 0;
        firstFrames.push_back(seconds.firstFrame);
        chainParts.push_back(seconds.total - seconds.firstFrame);
        return seconds.total;
      },
      [&] {
        const double seconds = startSource(frame);
        failed = failed || seconds < 0;
        sources.push_back(seconds);
        return seconds;
      },
      kRounds);
  // The warm-up's figures are the first of each list; each round adds one
  // to both, so ours and the source's of the same round share an index.
  for (size_t i = 1; i < firstFrames.size() && i < sources.size(); ++i) {
    firstFrameRatios.push_back(firstFrames[i] / sources[i]);
  }
  firstFrames.erase(firstFrames.begin());
  chainParts.erase(chainParts.begin());
  // Outside the timing: both sides' last first frame shows the scene.
  const bool oursDrew = bench::rowHasColour(probe->readMiddleRow());
  probe->release();
  if (failed || !oursDrew || !frameShowsScene(frame)) {
    std::fprintf(stderr, "bench_camera_start: a start failed (%s) or showed no picture (ours %s, source %s)\n",
                 failed ? "yes" : "no", oursDrew ? "drew" : "blank", frameShowsScene(frame) ? "filmed" : "blank");
    return 1;
  }
  std::printf("ratio camera_start_vs_source = %.3f\n", result.ratio);
  std::printf("ratio camera_start_first_frame_vs_source = %.3f\n", bench::median(firstFrameRatios));
  std::printf("camera + cells filter started to the first filtered frame: %.2f ms (first in the process: %.2f ms)\n",
              result.seconds * 1e3, coldOurs * 1e3);
  std::printf("  of it to the first frame in the camera's hands:          %.2f ms; the chain's part after it "
              "(upload, conversion, the filter's draw): %.2f ms\n",
              bench::median(firstFrames) * 1e3, bench::median(chainParts) * 1e3);
  std::printf("the camera source started to its first frame in hand:     %.2f ms (first in the process: %.2f ms)\n",
              result.floorSeconds * 1e3, coldSource * 1e3);
  std::printf("rounds: %d starts each side, alternated; medians shown\n", kRounds);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
