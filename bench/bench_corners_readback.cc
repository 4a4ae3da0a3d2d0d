// What the corner detector's CPU read-back costs per frame at 720 x 1280:
// the Harris detector runs on a noise frame, and its read-back (the
// suppression image read into memory and scanned into the corner list) is
// timed on the processing queue, against the floor of one bare full-screen
// GL draw of the same size in the same run (bench/support/BareDraw),
// alternated round by round.
//
// Prints `ratio corners_readback = X` (read-back over one bare draw, median
// of the rounds), then the raw figures.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"
#include "imaging/filters/corners/PXImageThresholdedNonMaximumSuppressionFilter.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 31;

int run() {
  // The detector logs its scan time every frame; keep the output to figures.
  setPXImageLogSink([](const std::string&) {});
  auto source = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto detector = PXImageHarrisCornerDetectionFilter::create();
  uint64_t cornersSeen = 0;
  detector->setCornersDetectedBlock(
      [&cornersSeen](const float*, uint32_t count, const media::MediaTime&) { cornersSeen += count; });
  source->addTarget(detector);
  const bench::BareDraw bare(kWidth, kHeight, 1);

  // The read-back is timed where it runs, on the processing queue, once the
  // GPU chain before it has finished: the figure is the read-back and the
  // scan alone, not the chain's draws that glReadPixels would wait for.
  const auto readBack = detector->nonMaximumSuppressionFilter()->frameProcessingCompletionBlock();
  std::vector<double> readBackSeconds;
  detector->nonMaximumSuppressionFilter()->setFrameProcessingCompletionBlock(
      [&readBack, &readBackSeconds](PXImageOutput& output, const media::MediaTime& frameTime) {
        glFinish();
        const auto start = std::chrono::steady_clock::now();
        readBack(output, frameTime);
        readBackSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      });

  int64_t frame = 0;
  // Seconds per frame of the read-back over one round of detector frames.
  auto ours = [&] {
    readBackSeconds.clear();
    source->round(kFramesPerRound, frame);
    double total = 0;
    for (double seconds : readBackSeconds) total += seconds;
    return readBackSeconds.empty() ? 0.0 : total / static_cast<double>(readBackSeconds.size());
  };
  auto floor = [&] { return bare.round(source->texture(), kFramesPerRound); };
  const bench::Comparison result = bench::compareAlternately(ours, floor, kRounds);

  std::vector<double> frameSeconds;
  for (int i = 0; i < 5; ++i) frameSeconds.push_back(source->round(kFramesPerRound, frame));
  std::printf("ratio corners_readback = %.3f\n", result.ratio);
  std::printf("corner read-back and scan 720x1280: %.3f ms/frame\n", result.seconds * 1e3);
  std::printf("bare GL draw 720x1280 (floor):      %.3f ms/frame\n", result.floorSeconds * 1e3);
  std::printf("whole harris detector 720x1280:     %.3f ms/frame\n", bench::median(frameSeconds) * 1e3);
  std::printf("corners reported on noise: %.1f per frame\n",
              static_cast<double>(cornersSeen) / static_cast<double>(std::max<int64_t>(frame, 1)));
  std::printf("rounds: %d x %d frames each side, alternated; medians shown\n", kRounds, kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
