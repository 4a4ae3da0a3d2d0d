// A passthrough filter at 720 x 1280 against a bare GL draw of the same size
// in the same run: a hand-written program drawing a textured quad into a
// framebuffer object, the floor this rasteriser sets (bench/support/BareDraw).
//
// Prints `ratio passthrough = X` (pipeline over bare, time per frame), then
// the raw figures. Once the timing is over, a row of each side's result is
// read back and must be the source's.
#include <cstdio>
#include <cstring>

#include "bench/support/BareDraw.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
// Short rounds, alternated many times: the machine may be shared, and a
// load that comes and goes then weighs on both sides alike.
constexpr int kFramesPerRound = 8;
constexpr int kRounds = 61;

int run() {
  auto source = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  auto filter = PXImageFilter::create();
  auto probe = std::make_shared<bench::FrameProbe>();
  source->addTarget(filter);
  filter->addTarget(probe);
  const bench::BareDraw bare(kWidth, kHeight, 1);

  int64_t frame = 0;
  const bench::Comparison result = bench::compareAlternately(
      [&] { return source->round(kFramesPerRound, frame); },
      [&] { return bare.round(source->texture(), kFramesPerRound); }, kRounds);
  // Both copied the source: their middle rows are the noise's.
  const std::vector<uint8_t> noise = bench::noiseRGBA(kWidth, kHeight);
  const uint8_t* expected = noise.data() + static_cast<size_t>(kHeight / 2) * kWidth * 4;
  const std::vector<uint8_t> ours = probe->readMiddleRow(), floor = bare.readLastRow();
  probe->release();
  for (const auto* row : {&ours, &floor}) {
    if (row->size() != static_cast<size_t>(kWidth) * 4 || std::memcmp(row->data(), expected, row->size()) != 0) {
      std::fprintf(stderr, "bench_passthrough: the %s did not copy the source\n", row == &ours ? "filter" : "floor");
      return 1;
    }
  }
  std::printf("ratio passthrough = %.3f\n", result.ratio);
  std::printf("passthrough filter 720x1280: %.3f ms/frame, %.1f frames/s\n", result.seconds * 1e3,
              1.0 / result.seconds);
  std::printf("bare GL draw 720x1280:       %.3f ms/frame, %.1f frames/s\n", result.floorSeconds * 1e3,
              1.0 / result.floorSeconds);
  std::printf("rounds: %d x %d frames each side, alternated; medians shown\n", kRounds, kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
