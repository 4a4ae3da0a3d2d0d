#include "bench/support/FamilyBench.h"

#include <cstdint>
#include <cstdio>

#include "bench/support/BareDraw.h"

namespace tessera::bench {

int runFamilies(const std::vector<Family>& families, int width, int height, int framesPerRound, int rounds,
                int nameWidth) {
  auto source = FrameSource::create(width, height, noiseRGBA(width, height));
  struct Row {
    std::string name;
    int passes;
    Comparison result;
  };
  std::vector<Row> rows;
  int64_t frame = 0;
  for (const Family& family : families) {
    std::shared_ptr<PXImageInput> filter = family.make();
    source->addTarget(filter);
    const BareDraw bare(width, height, family.passes);
    const Comparison result = compareAlternately([&] { return source->round(framesPerRound, frame); },
                                                 [&] { return bare.round(source->texture(), framesPerRound); }, rounds);
    source->removeTarget(filter);
    std::printf("ratio filter_%s = %.3f\n", family.name.c_str(), result.ratio);
    rows.push_back(Row{family.name, family.passes, result});
  }
  for (const Row& row : rows) {
    std::printf("%-*s %dx%d: %7.3f ms/frame, %6.1f frames/s; %d bare draw(s): %7.3f ms/frame, %6.1f frames/s\n",
                nameWidth, row.name.c_str(), width, height, row.result.seconds * 1e3, 1.0 / row.result.seconds,
                row.passes, row.result.floorSeconds * 1e3, 1.0 / row.result.floorSeconds);
  }
  std::printf("rounds: %d x %d frames each side, alternated; medians shown\n", rounds, framesPerRound);
  return 0;
}

}  // namespace tessera::bench
