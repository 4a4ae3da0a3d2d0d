// The smooth toon filter (a two-pass Gaussian blur, then the toon pass) at
// 720 x 1280 against the floor this rasteriser sets for the same number of
// passes: three bare GL draws in a row, each reading the previous one's
// result (bench/support/BareDraw).
//
// Prints `ratio smooth_toon = X` (filter time per frame over the time of the
// three bare draws), then the raw figures.
#include <cstdio>

#include "bench/support/BareDraw.h"
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kPasses = 3;  // vertical blur, horizontal blur, toon
// Short rounds, alternated many times: on a shared machine a load that comes
// and goes then weighs on both sides alike.
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 41;

int run() {
  auto source = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  // The camera's settings for its posterising stage would do as well; the
  // defaults keep the figures comparable run to run.
  auto filter = PXImageSmoothToonFilter::create();
  source->addTarget(filter);
  const bench::BareDraw bare(kWidth, kHeight, kPasses);

  int64_t frame = 0;
  const bench::Comparison result = bench::compareAlternately(
      [&] { return source->round(kFramesPerRound, frame); },
      [&] { return bare.round(source->texture(), kFramesPerRound); }, kRounds);
  std::printf("ratio smooth_toon = %.3f\n", result.ratio);
  std::printf("smooth toon 720x1280:            %.3f ms/frame, %.1f frames/s\n", result.seconds * 1e3,
              1.0 / result.seconds);
  std::printf("%d bare GL draws 720x1280:        %.3f ms/frame, %.1f frames/s\n", kPasses,
              result.floorSeconds * 1e3, 1.0 / result.floorSeconds);
  std::printf("rounds: %d x %d frames each side, alternated; medians shown\n", kRounds, kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
