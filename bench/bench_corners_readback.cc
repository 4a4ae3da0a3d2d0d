// What the corner detector's CPU read-back costs per frame at 720 x 1280,
// against the least any read-back of the same image can do: the Harris
// detector runs on a noise frame, and, on the processing queue, once the GPU
// chain before it has finished, each frame's suppression image is read back
// twice: by the detector (glReadPixels into its buffer, then its scan into
// the corner list), and by a bare glReadPixels of the same framebuffer into a
// buffer made once, followed by the minimal scan (every pixel whose red is
// set becomes a corner at its normalised position, up to the same limit).
// Both read the same pixels in the same state; which goes first alternates
// frame by frame.
//
// Prints `ratio corners_readback = X` (the detector's read-back over the bare
// one, median of the rounds' ratios), then the raw figures. Once the timing
// is over, the corners both found in each frame must agree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"
#include "imaging/filters/corners/PXImageThresholdedNonMaximumSuppressionFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 31;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The bare read-back: one buffer and one corner list, made once.
class BareReadBack {
 public:
  // Reads the framebuffer and lists its corners; returns how many.
  uint32_t run(PXImageFramebuffer& framebuffer) {
    const auto width = static_cast<size_t>(framebuffer.size().width);
    const auto height = static_cast<size_t>(framebuffer.size().height);
    pixels_.resize(width * height * 4);
    framebuffer.activateFramebuffer();
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels_.data());
    uint32_t count = 0;
    const uint8_t* pixel = pixels_.data();
    const float xScale = 1.0f / static_cast<float>(width), yScale = 1.0f / static_cast<float>(height);
    for (size_t row = 0; row < height; ++row) {
      for (size_t column = 0; column < width; ++column, pixel += 4) {
        if (pixel[0] == 0) continue;
        corners_[count * 2] = static_cast<float>(column) * xScale;
        corners_[count * 2 + 1] = static_cast<float>(row) * yScale;
        if (count < PXImageHarrisCornerDetectionFilter::kMaximumCorners) ++count;
      }
    }
    return count;
  }

 private:
  std::vector<uint8_t> pixels_;
  float corners_[(PXImageHarrisCornerDetectionFilter::kMaximumCorners + 1) * 2] = {};
};

int run() {
  // The detector logs its scan time every frame; keep the output to figures.
  setPXImageLogSink([](const std::string&) {});
  auto source = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto detector = PXImageHarrisCornerDetectionFilter::create();
  std::vector<uint32_t> oursCounts, bareCounts;
  detector->setCornersDetectedBlock(
      [&oursCounts](const float*, uint32_t count, const media::MediaTime&) { oursCounts.push_back(count); });
  source->addTarget(detector);

  const auto readBack = detector->nonMaximumSuppressionFilter()->frameProcessingCompletionBlock();
  BareReadBack bare;
  double oursSeconds = 0, bareSeconds = 0;
  int64_t frame = 0;
  detector->nonMaximumSuppressionFilter()->setFrameProcessingCompletionBlock(
      [&](PXImageOutput& output, const media::MediaTime& frameTime) {
        glFinish();
        auto ours = [&] {
          const auto start = Clock::now();
          readBack(output, frameTime);
          oursSeconds += secondsSince(start);
        };
        auto floor = [&] {
          const auto start = Clock::now();
          const std::shared_ptr<PXImageFramebuffer> framebuffer = output.framebufferForOutput();
          bareCounts.push_back(framebuffer ? bare.run(*framebuffer) : 0);
          bareSeconds += secondsSince(start);
        };
        if (frame % 2 == 0) {
          ours();
          floor();
        } else {
          floor();
          ours();
        }
      });

  std::vector<double> oursRounds, bareRounds, ratios;
  for (int round = -1; round < kRounds; ++round) {  // one round to warm up
    oursSeconds = bareSeconds = 0;
    for (int i = 0; i < kFramesPerRound; ++i) source->pushFrame(frame++);
    if (round < 0) continue;
    oursRounds.push_back(oursSeconds / kFramesPerRound);
    bareRounds.push_back(bareSeconds / kFramesPerRound);
    ratios.push_back(oursSeconds / bareSeconds);
  }

  // Outside the timing: both read the same corners out of every frame.
  if (oursCounts.empty() || oursCounts != bareCounts || *std::max_element(oursCounts.begin(), oursCounts.end()) == 0) {
    std::fprintf(stderr, "bench_corners_readback: %zu frames reported, corner counts %s\n", oursCounts.size(),
                 oursCounts == bareCounts ? "all zero" : "differ between the detector and the bare read-back");
    return 1;
  }
  std::vector<double> frameSeconds;
  for (int i = 0; i < 5; ++i) frameSeconds.push_back(source->round(kFramesPerRound, frame));
  uint64_t corners = 0;
  for (uint32_t count : oursCounts) corners += count;
  std::printf("ratio corners_readback = %.3f\n", bench::median(ratios));
  std::printf("corner read-back and scan 720x1280:        %.3f ms/frame\n", bench::median(oursRounds) * 1e3);
  std::printf("bare glReadPixels and minimal scan (floor): %.3f ms/frame\n", bench::median(bareRounds) * 1e3);
  std::printf("whole harris detector 720x1280 (with both read-backs): %.3f ms/frame\n",
              bench::median(frameSeconds) * 1e3);
  std::printf("corners reported on noise: %.1f per frame\n",
              static_cast<double>(corners) / static_cast<double>(oursCounts.size()));
  std::printf("rounds: %d x %d frames, the first side alternated frame by frame; medians shown\n", kRounds,
              kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
