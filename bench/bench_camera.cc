// The camera source at 1280 x 720 from the built-in camera:
// - the YUV conversion against a passthrough of a BGRA frame: a bi-planar
//   frame through the camera (upload of the two planes and the conversion
//   pass) against a BGRA frame through the camera and a passthrough filter
//   (upload and one plain draw), so each side uploads a frame and draws it
//   once; every frame is finished on the GPU (glFinish), and the sides run
//   in short rounds, the one that goes first turning round by round, so a
//   shared machine's load weighs on all alike; the ratio is the median of
//   the rounds' ratios, and once the timing is over each side's last frame
//   is read back;
// - frames per second that reach a filter from the live camera, at the
//   camera's usual 30 frames a second and flat out (the camera paced at its
//   fastest, the frame gate dropping what the pipeline cannot take);
// - what drawing the scene itself costs the camera's thread.
//
// Prints `ratio yuv_conversion = X` (YUV time per frame over BGRA
// passthrough time per frame), then the raw figures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/gl/GLES.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/CameraScene.h"

namespace tessera {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesPerRound = 8;
constexpr int kRounds = 41;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A camera whose frames the bench hands in itself, in either format.
class BenchCamera : public PXImageVideoCamera {
 public:
  using PXImageVideoCamera::PXImageVideoCamera;
  static std::shared_ptr<BenchCamera> make(bool yuv) {
    auto camera = allocate<BenchCamera>();
    if (!camera->initWithSessionPreset(media::kCaptureSessionPreset1280x720, media::kCaptureDevicePositionBack)) {
      return nullptr;
    }
    camera->captureAsYUV_ = yuv;
    return camera;
  }
  // One frame through the camera, finished on the GPU.
  void pushFinished(const std::shared_ptr<media::SampleBuffer>& sample) {
    performSyncOnProcessingQueue([&] {
      processVideoSampleBuffer(sample);
      glFinish();
    });
  }
};

// Counts the frames a filter hands on.
class CountingTarget : public PXImageInput {
 public:
  std::atomic<int64_t> frames{0};
  void newFrameReadyAtTime(const media::MediaTime&, int64_t) override {
    if (framebuffer_) framebuffer_->unlock();
    framebuffer_.reset();
    ++frames;
  }
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t) override {
    framebuffer_ = framebuffer;
    if (framebuffer_) framebuffer_->lock();
  }
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size, int64_t) override {}
  void setInputRotation(GPUTextureRotation, int64_t) override {}
  ui::Size maximumOutputSize() const override { return {}; }
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return true; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

 private:
  std::shared_ptr<PXImageFramebuffer> framebuffer_;
};

using bench::median;

// Frames per second reaching the filter's target over `duration`.
double liveFramesPerSecond(int frameRate, double duration) {
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset1280x720, media::kCaptureDevicePositionBack);
  auto filter = PXImageFilter::create();
  auto target = std::make_shared<CountingTarget>();
  camera->addTarget(filter);
  filter->addTarget(target);
  camera->setFrameRate(frameRate);
  camera->startCameraCapture();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm up
  const int64_t start = target->frames;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  const double elapsed = seconds(Clock::now() - begin);
  const int64_t counted = target->frames - start;
  camera->stopCameraCapture();
  performSyncOnProcessingQueue([] {});
  return counted / elapsed;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;

  // The two paths, fed the same picture.
  media::CameraScene scene(media::CameraScene::Variant::kBack);
  auto yuvFrame = media::PixelBuffer::create(media::PixelFormat::kYUV420BiPlanarFullRange, kWidth, kHeight);
  auto bgraFrame = media::PixelBuffer::create(media::PixelFormat::kBGRA32, kWidth, kHeight);
  scene.render(1.0, *yuvFrame);
  scene.render(1.0, *bgraFrame);
  auto yuvCamera = BenchCamera::make(true);
  auto bgraCamera = BenchCamera::make(false);
  if (!yuvCamera || !bgraCamera) {
    std::printf("no camera\n");
    return 1;
  }
  // The BGRA side draws once through a passthrough filter; a second pair
  // gives the figures with a filter behind either camera.
  auto bgraFilter = PXImageFilter::create();
  auto bgraProbe = std::make_shared<bench::FrameProbe>();
  bgraCamera->addTarget(bgraFilter);
  bgraFilter->addTarget(bgraProbe);
  auto yuvProbe = std::make_shared<bench::FrameProbe>();
  yuvCamera->addTarget(yuvProbe);
  auto yuvFilteredCamera = BenchCamera::make(true);
  auto yuvFilter = PXImageFilter::create();
  auto yuvSink = std::make_shared<CountingTarget>();
  yuvFilteredCamera->addTarget(yuvFilter);
  yuvFilter->addTarget(yuvSink);
  auto bgraBareCamera = BenchCamera::make(false);

  std::vector<double> yuvRounds, bgraRounds, yuvFilteredRounds, bgraBareRounds, ratios;
  int64_t n = 0;
  auto timeRound = [&](BenchCamera& camera, const std::shared_ptr<media::PixelBuffer>& frame) {
    auto t0 = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i) {
      camera.pushFinished(media::SampleBuffer::createVideo(frame, media::MediaTime::make(++n, 30)));
    }
    return seconds(Clock::now() - t0) / kFramesPerRound;
  };
  for (int round = -2; round < kRounds; ++round) {  // two rounds to warm up
    double times[4] = {};
    const std::function<void()> sides[4] = {
        [&] { times[0] = timeRound(*yuvCamera, yuvFrame); },
        [&] { times[1] = timeRound(*bgraCamera, bgraFrame); },
        [&] { times[2] = timeRound(*yuvFilteredCamera, yuvFrame); },
        [&] { times[3] = timeRound(*bgraBareCamera, bgraFrame); },
    };
    for (int k = 0; k < 4; ++k) sides[(round + 2 + k) % 4]();
    if (round < 0) continue;
    yuvRounds.push_back(times[0]);
    bgraRounds.push_back(times[1]);
    yuvFilteredRounds.push_back(times[2]);
    bgraBareRounds.push_back(times[3]);
    ratios.push_back(times[0] / times[1]);
  }
  // Outside the timing: both sides of the ratio drew the scene.
  for (const auto* probe : {yuvProbe.get(), bgraProbe.get()}) {
    if (probe->frames() == 0 || !bench::rowHasColour(probe->readMiddleRow())) {
      std::printf("the %s side drew no picture\n", probe == yuvProbe.get() ? "yuv" : "bgra");
      return 1;
    }
  }
  yuvProbe->release();
  bgraProbe->release();
  const double yuv = median(yuvRounds), bgra = median(bgraRounds);
  const double yuvFiltered = median(yuvFilteredRounds), bgraBare = median(bgraBareRounds);
  yuvCamera.reset();
  bgraCamera.reset();
  yuvFilteredCamera.reset();
  bgraBareCamera.reset();

  // The scene on the camera's thread.
  auto timeScene = [&](media::PixelBuffer& buffer) {
    const int frames = 120;
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) scene.render(i / 30.0, buffer);
    return seconds(Clock::now() - t0) / frames;
  };
  const double sceneYUV = timeScene(*yuvFrame), sceneBGRA = timeScene(*bgraFrame);

  const double live30 = liveFramesPerSecond(30, 3.0);
  const double liveMax = liveFramesPerSecond(240, 3.0);

  std::printf("ratio yuv_conversion = %.3f\n", median(ratios));
  std::printf("yuv frame through the camera (planes upload + conversion pass), %dx%d: %.3f ms/frame\n", kWidth,
              kHeight, yuv * 1e3);
  std::printf("bgra frame through the camera and a passthrough filter (upload + one draw): %.3f ms/frame\n",
              bgra * 1e3);
  std::printf("yuv frame through the camera and a passthrough filter: %.3f ms/frame\n", yuvFiltered * 1e3);
  std::printf("bgra frame through the camera alone (upload only): %.3f ms/frame\n", bgraBare * 1e3);
  std::printf("rounds: %d x %d frames each, the first side rotated; medians shown\n", kRounds, kFramesPerRound);
  std::printf("camera -> filter, camera at 30 fps: %.1f fps\n", live30);
  std::printf("camera -> filter, camera flat out (240 fps pacing): %.1f fps\n", liveMax);
  std::printf("scene drawing at %dx%d: %.3f ms/frame (bi-planar YUV), %.3f ms/frame (BGRA)\n", kWidth, kHeight,
              sceneYUV * 1e3, sceneBGRA * 1e3);
  return 0;
}
