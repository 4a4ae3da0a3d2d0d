// The camera application's whole live chain, off screen: the video camera fed
// 1280 x 720 frames of the built-in scene (bi-planar YUV, turned to portrait
// and mirrored as the front camera is), the smooth toon stage at the
// settings of a first launch (colour precision 0: blur radius 0.5,
// 20.5 levels, edge threshold 1) and the cell-shape filter (triangles),
// drawn by the camera's one filter that evaluates the toon and the palette
// at the cells' sample points only, as the palette colour mode draws it,
// rendered at 720 x 1280. Frames per second at three cell
// widths (the smallest, the default and the largest the camera allows),
// each frame finished on the GPU (glFinish), against, in the same run:
// - the floor: as many bare GL draws of 720 x 1280 as the chain had
//   full-size passes (YUV conversion, two blur passes, toon, cells,
//   palette) before it worked at the sample points, each a copy
//   program drawing a textured quad into its own framebuffer object and
//   reading the previous one's result;
// - the same chain computed on the CPU with OpenCV from the same frames:
//   YUV to RGBA, turn and mirror, Gaussian blur of the same sigma and size,
//   Sobel edges of the red channel, posterising, the cell sampling (a remap
//   through maps made once per cell width) and the palette (a 64-level table
//   made once from the same palette image).
// Rounds of each are short and alternated many times, so that a load that
// comes and goes on a shared machine weighs on all three alike.
//
// Where the time goes is measured stage by stage, each stage timed as its
// own run (the camera alone into a sink; the cells filter fed a stored
// 720 x 1280 frame), never as a difference of two runs.
//
// Prints `ratio camera_chain_vs_floor = X` (chain time per frame over the
// time of the bare draws) and `ratio camera_chain_vs_opencv = X` (chain time
// per frame over OpenCV's), both at the default cell width, then the raw
// figures.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/PXImageToonCellsFilter.h"
#include "bench/support/BareDraw.h"
#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/color/LookupImage.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/gl/GLES.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/CameraScene.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Image.h"

namespace tessera {
namespace {

constexpr int kCameraWidth = 1280;
constexpr int kCameraHeight = 720;
constexpr int kWidth = 720;  // the chain's output, portrait
constexpr int kHeight = 1280;
constexpr int kPasses = 6;  // YUV conversion, blur x2, toon, cells, palette
constexpr int kSceneFrames = 16;
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 25;
// The cell widths: the camera's smallest, its first-launch default, its largest.
constexpr double kCellWidths[3] = {0.02, 0.08, 0.3};
constexpr int kDefaultWidthIndex = 1;
// The smooth toon stage at colour precision 0, as a first launch applies it.
constexpr double kBlurRadius = 0.5;
constexpr double kQuantizationLevels = 20.5;
constexpr double kThreshold = 1.0;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::median;

// A camera whose frames the bench hands in itself, one at a time, each
// finished on the GPU before the next.
class BenchCamera : public PXImageVideoCamera {
 public:
  using PXImageVideoCamera::PXImageVideoCamera;
  static std::shared_ptr<BenchCamera> make() {
    auto camera = allocate<BenchCamera>();
    const int64_t position = isFrontFacingCameraPresent() ? media::kCaptureDevicePositionFront
                                                          : media::kCaptureDevicePositionBack;
    if (!camera->initWithSessionPreset(media::kCaptureSessionPreset1280x720, position)) return nullptr;
    camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
    camera->setHorizontallyMirrorFrontFacingCamera(true);
    camera->setHorizontallyMirrorRearFacingCamera(false);
    return camera;
  }
  void pushFinished(const std::shared_ptr<media::SampleBuffer>& sample) {
    performSyncOnProcessingQueue([&] {
      processVideoSampleBuffer(sample);
      glFinish();
    });
  }
};

// The cell grid of the triangles shape, as the filter computes it, giving
// the sample position (in pixels of the output) of every pixel.
cv::Point2f triangleSamplePoint(double cellWidth, int x, int y) {
  const float w = static_cast<float>(cellWidth);
  const float aspect = static_cast<float>(kHeight) / kWidth;
  const float dx = 0.5f * w, dy = 0.866025403784439f * w / aspect;
  const float tx = (x + 0.5f) / kWidth, ty = (y + 0.5f) / kHeight;
  const float cx = std::floor(tx / dx), cy = std::floor(ty / dy);
  const float fx = (tx - cx * dx) / dx, fy = (ty - cy * dy) / dy;
  const bool even = (static_cast<int>(cx) + static_cast<int>(cy)) % 2 == 0;
  const bool left = even ? fx < fy : (1.0f - fx) - fy > 0.0f;
  const float sx = (cx + (left ? 0.0f : 1.0f)) * dx, sy = (cy + 0.5f) * dy;
  return {sx * kWidth - 0.5f, sy * kHeight - 0.5f};
}

// The same chain on the CPU.
class OpenCVChain {
 public:
  OpenCVChain(const ui::Image& palette, unsigned blurSampleRadius, double sigma)
      : blurSize_(static_cast<int>(2 * blurSampleRadius + 1)), sigma_(sigma) {
    quantize_ = cv::Mat(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
      const double q = std::floor(v / 255.0 * kQuantizationLevels + 0.5) / kQuantizationLevels;
      quantize_.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(q * 255.0);
    }
    for (int v = 0; v < 256; ++v) level_[v] = static_cast<uint8_t>(std::lround(v * 63.0 / 255.0));
    table_.resize(64 * 64 * 64);
    for (int b = 0; b < 64; ++b) {
      for (int g = 0; g < 64; ++g) {
        for (int r = 0; r < 64; ++r) {
          const auto p = palette.isNull() ? std::array<uint8_t, 4>{uint8_t(r * 4), uint8_t(g * 4), uint8_t(b * 4), 255}
                                          : palette.pixelAt((b % 8) * 64 + r, (b / 8) * 64 + g);
          table_[(b * 64 + g) * 64 + r] = cv::Vec4b(p[0], p[1], p[2], 255);
        }
      }
    }
  }

  void setCellWidth(double cellWidth) {
    cv::Mat mapX(kHeight, kWidth, CV_32F), mapY(kHeight, kWidth, CV_32F);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const cv::Point2f p = triangleSamplePoint(cellWidth, x, y);
        mapX.at<float>(y, x) = p.x;
        mapY.at<float>(y, x) = p.y;
      }
    }
    cv::convertMaps(mapX, mapY, map1_, map2_, CV_16SC2);
  }

  void process(const media::PixelBuffer& frame) {
    const cv::Mat luma(kCameraHeight, kCameraWidth, CV_8U, frame.baseAddressOfPlane(0), frame.bytesPerRowOfPlane(0));
    const cv::Mat chroma(kCameraHeight / 2, kCameraWidth / 2, CV_8UC2, frame.baseAddressOfPlane(1),
                         frame.bytesPerRowOfPlane(1));
    cv::cvtColorTwoPlane(luma, chroma, rgba_, cv::COLOR_YUV2RGBA_NV12);
    // A quarter turn with the front camera's mirror is a transpose.
    cv::transpose(rgba_, upright_);
    if (blurSize_ > 1) {
      cv::GaussianBlur(upright_, blurred_, cv::Size(blurSize_, blurSize_), sigma_, sigma_, cv::BORDER_REPLICATE);
    } else {
      upright_.copyTo(blurred_);
    }
    cv::extractChannel(blurred_, red_, 0);
    cv::Sobel(red_, gx_, CV_32F, 1, 0, 3, 1.0 / 255.0, 0, cv::BORDER_REPLICATE);
    cv::Sobel(red_, gy_, CV_32F, 0, 1, 3, 1.0 / 255.0, 0, cv::BORDER_REPLICATE);
    cv::magnitude(gx_, gy_, magnitude_);
    cv::compare(magnitude_, kThreshold, edges_, cv::CMP_GE);
    cv::LUT(blurred_, quantize_, toon_);
    toon_.setTo(cv::Scalar(0, 0, 0, 255), edges_);
    cv::remap(toon_, cells_, map1_, map2_, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    output_.create(kHeight, kWidth, CV_8UC4);
    cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const cv::Vec4b* in = cells_.ptr<cv::Vec4b>(y);
        cv::Vec4b* out = output_.ptr<cv::Vec4b>(y);
        for (int x = 0; x < kWidth; ++x) {
          out[x] = table_[(level_[in[x][2]] * 64 + level_[in[x][1]]) * 64 + level_[in[x][0]]];
        }
      }
    });
  }

 private:
  int blurSize_;
  double sigma_;
  cv::Mat quantize_;
  std::array<uint8_t, 256> level_{};
  std::vector<cv::Vec4b> table_;
  cv::Mat map1_, map2_;
  cv::Mat rgba_, upright_, blurred_, red_, gx_, gy_, magnitude_, edges_, toon_, cells_, output_;
};

struct Figures {
  std::vector<double> chain, floor, opencv, vsFloor, vsOpenCV;
};

int run() {
  auto camera = BenchCamera::make();
  if (!camera) {
    std::printf("no camera\n");
    return 1;
  }
  media::CameraScene scene(camera->cameraPosition() == media::kCaptureDevicePositionFront
                               ? media::CameraScene::Variant::kFront
                               : media::CameraScene::Variant::kBack);
  std::vector<std::shared_ptr<media::PixelBuffer>> frames;
  for (int i = 0; i < kSceneFrames; ++i) {
    frames.push_back(media::PixelBuffer::create(media::PixelFormat::kYUV420BiPlanarFullRange, kCameraWidth,
                                                kCameraHeight));
    scene.render(i / 30.0, *frames.back());
  }

  auto cells = PXImageToonCellsFilter::create();
  cells->setBlurRadiusInPixels(kBlurRadius);
  cells->setQuantizationLevels(kQuantizationLevels);
  cells->setThreshold(kThreshold);
  cells->setPalette(PXImagePicture::createWithImage(lookupImageNamed("lookup_olivetone.png")));
  auto sink = std::make_shared<bench::FrameProbe>();
  camera->addTarget(cells);
  cells->addTarget(sink);

  const double sigma = cells->blurRadiusInPixels();
  const std::string palettePath = system::Bundle::main()->pathForResource("lookup_olivetone", "png");
  OpenCVChain cpu(ui::Image::load(palettePath), blurSampleRadiusForSigma(sigma), sigma);
  // The floor's passes read a stored picture of noise, at the chain's size.
  const bench::BareDraw bare(kWidth, kHeight, kPasses);
  const auto bareInput = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto bareRound = [&] { return bare.round(bareInput->texture(), kFramesPerRound); };

  int64_t frameNumber = 0;
  auto chainRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i, ++frameNumber) {
      camera->pushFinished(media::SampleBuffer::createVideo(frames[frameNumber % kSceneFrames],
                                                            media::MediaTime::make(frameNumber, 30)));
    }
    return seconds(Clock::now() - start) / kFramesPerRound;
  };
  int64_t cpuFrame = 0;
  auto opencvRound = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kFramesPerRound; ++i) cpu.process(*frames[cpuFrame++ % kSceneFrames]);
    return seconds(Clock::now() - start) / kFramesPerRound;
  };

  Figures figures[3];
  for (int w = 0; w < 3; ++w) {
    cells->setFractionalWidthOfAPixel(kCellWidths[w]);
    cpu.setCellWidth(kCellWidths[w]);
    chainRound(), bareRound(), opencvRound();  // warm up
    for (int round = 0; round < kRounds; ++round) {
      double chain = 0, floor = 0, opencv = 0;
      switch (round % 3) {
        case 0: chain = chainRound(), floor = bareRound(), opencv = opencvRound(); break;
        case 1: floor = bareRound(), opencv = opencvRound(), chain = chainRound(); break;
        default: opencv = opencvRound(), chain = chainRound(), floor = bareRound(); break;
      }
      Figures& f = figures[w];
      f.chain.push_back(chain), f.floor.push_back(floor), f.opencv.push_back(opencv);
      f.vsFloor.push_back(chain / floor), f.vsOpenCV.push_back(chain / opencv);
    }
  }
  if (sink->frames() == 0 || sink->size().width != kWidth || sink->size().height != kHeight) {
    std::printf("the chain delivered %lld frames of %.0fx%.0f, not 720x1280\n", static_cast<long long>(sink->frames()),
                sink->size().width, sink->size().height);
    return 1;
  }

  // Where the time goes, at the default cell width: each stage timed as its
  // own run, in rounds alternated with the bare draws (stages in turn forward
  // and backward), counted in bare draws of the same round.
  cells->setFractionalWidthOfAPixel(kCellWidths[kDefaultWidthIndex]);
  camera->removeAllTargets();
  cells->removeAllTargets();
  auto stored = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  int64_t storedFrame = 0;
  auto storedRound = [&] { return stored->round(kFramesPerRound, storedFrame); };
  struct Stage {
    const char* name;
    std::function<void()> wire;
    std::function<double()> round;
  };
  const std::vector<Stage> stages = {
      {"camera (plane upload, YUV conversion)", [&] { camera->addTarget(sink); }, chainRound},
      {"cells (blur, toon and palette at the sample points, then the cells)",
       [&] {
         stored->addTarget(cells);
         cells->addTarget(sink);
       },
       storedRound},
  };
  auto unwire = [&] {
    camera->removeAllTargets();
    stored->removeAllTargets();
    cells->removeAllTargets();
  };
  std::vector<std::vector<double>> stageDraws(stages.size()), stageSeconds(stages.size());
  std::vector<double> bareDrawTimes;
  for (int round = 0; round < kRounds; ++round) {
    const bool bareFirst = round % 2 == 1;
    double oneDraw = bareFirst ? bareRound() / kPasses : 0.0;
    std::vector<double> times(stages.size());
    for (size_t i = 0; i < stages.size(); ++i) {
      const size_t k = round % 2 == 0 ? i : stages.size() - 1 - i;
      unwire();
      stages[k].wire();
      stages[k].round();  // the first frames after rewiring set sizes up
      times[k] = stages[k].round();
    }
    unwire();
    if (!bareFirst) oneDraw = bareRound() / kPasses;
    bareDrawTimes.push_back(oneDraw);
    for (size_t k = 0; k < stages.size(); ++k) {
      stageDraws[k].push_back(times[k] / oneDraw);
      stageSeconds[k].push_back(times[k]);
    }
  }

  const Figures& standard = figures[kDefaultWidthIndex];
  std::printf("ratio camera_chain_vs_floor = %.3f\n", median(standard.vsFloor));
  std::printf("ratio camera_chain_vs_opencv = %.3f\n", median(standard.vsOpenCV));
  std::printf("chain: camera 1280x720 (YUV) -> smooth toon (blur %.1f, %.1f levels, threshold %.1f) and triangles "
              "and palette at the sample points, out %dx%d\n",
              sigma, kQuantizationLevels, kThreshold, kWidth, kHeight);
  for (int w = 0; w < 3; ++w) {
    const Figures& f = figures[w];
    const double chain = median(f.chain), floor = median(f.floor), opencv = median(f.opencv);
    std::printf("cell width %.2f%s: chain %.2f ms/frame (%.1f fps); %d bare draws %.2f ms (%.1f fps); "
                "OpenCV %.2f ms (%.1f fps); vs floor %.2f, vs OpenCV %.2f\n",
                kCellWidths[w], w == kDefaultWidthIndex ? " (default)" : "", chain * 1e3, 1.0 / chain, kPasses,
                floor * 1e3, 1.0 / floor, opencv * 1e3, 1.0 / opencv, median(f.vsFloor), median(f.vsOpenCV));
  }
  std::printf("stages at the default cell width, each its own run, in bare draws (one bare draw %.2f ms):",
              median(bareDrawTimes) * 1e3);
  for (size_t k = 0; k < stages.size(); ++k) {
    std::printf("%s %s %.2f (%.2f ms)", k ? ";" : "", stages[k].name, median(stageDraws[k]),
                median(stageSeconds[k]) * 1e3);
  }
  std::printf("\n");
  std::printf("OpenCV threads: %d; rounds: %d x %d frames per side, alternated; medians shown\n",
              cv::getNumThreads(), kRounds, kFramesPerRound);

  camera->removeAllTargets();
  performSyncOnProcessingQueue([] {});
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
