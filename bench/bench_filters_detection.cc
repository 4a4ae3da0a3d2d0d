// The detection, generator and geometry families (edges, corners, lines,
// generators, morphology, distortion, transform) at 720 x 1280 against the floor this rasteriser sets
// for the same number of passes (bench/support/BareDraw), measured in the
// same run. The corner read-back alone is bench_corners_readback.
//
// Prints `ratio filter_FAMILY = X` per family, then the raw figures.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"
#include "imaging/filters/distortion/PXImageSwirlFilter.h"
#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"
#include "imaging/filters/generators/PXImagePerlinNoiseFilter.h"
#include "imaging/filters/lines/PXImageHoughTransformLineDetector.h"
#include "imaging/filters/morphology/PXImageDilationFilter.h"
#include "imaging/filters/transform/PXImageTransformFilter.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 21;

struct Family {
  std::string name;
  int passes;
  std::function<std::shared_ptr<PXImageInput>()> make;
};

template <class Filter>
std::shared_ptr<PXImageInput> asTarget(const std::shared_ptr<Filter>& filter) {
  return std::static_pointer_cast<PXImageInput>(filter);
}

std::vector<Family> familyTable() {
  return {
      // Grey pre-pass, then the 3x3 gradient.
      {"edges", 2, [] { return asTarget(PXImageSobelEdgeDetectionFilter::create()); }},
      // Derivatives (2 passes), blur (2), cornerness, suppression, then the
      // read-back and scan, which the floor does not have.
      {"corners", 6, [] { return asTarget(PXImageHarrisCornerDetectionFilter::create()); }},
      // The widest window: nine samples per pass, two passes.
      {"morphology", 2, [] { return asTarget(PXImageDilationFilter::createWithRadius(4)); }},
      {"distortion", 1, [] { return asTarget(PXImageSwirlFilter::create()); }},
      // Canny (grey, blur 2, directional Sobel, suppression, weak pixels), the
      // accumulator (a read-back, then its segments), the maxima: eight
      // passes, plus two read-backs the floor does not have.
      {"lines", 8, [] { return asTarget(PXImageHoughTransformLineDetector::create()); }},
      {"generators", 1, [] { return asTarget(PXImagePerlinNoiseFilter::create()); }},
      {"transform", 1,
       [] {
         auto filter = PXImageTransformFilter::create();
         filter->setAffineTransform(ui::AffineTransform::makeRotation(0.3).scaled(0.8, 0.8));
         return asTarget(filter);
       }},
  };
}

int run() {
  // The read-back logs its scan time on every call; keep the figures readable.
  setPXImageLogSink([](const std::string&) {});
  auto source = bench::FrameSource::create(kWidth, kHeight, bench::noiseRGBA(kWidth, kHeight));
  struct Row {
    std::string name;
    int passes;
    bench::Comparison result;
  };
  std::vector<Row> rows;
  int64_t frame = 0;
  for (const Family& family : familyTable()) {
    std::shared_ptr<PXImageInput> filter = family.make();
    source->addTarget(filter);
    const bench::BareDraw bare(kWidth, kHeight, family.passes);
    const bench::Comparison result =
        bench::compareAlternately([&] { return source->round(kFramesPerRound, frame); },
                                  [&] { return bare.round(source->texture(), kFramesPerRound); }, kRounds);
    source->removeTarget(filter);
    std::printf("ratio filter_%s = %.3f\n", family.name.c_str(), result.ratio);
    rows.push_back(Row{family.name, family.passes, result});
  }
  for (const Row& row : rows) {
    std::printf("%-12s 720x1280: %7.3f ms/frame, %6.1f frames/s; %d bare draw(s): %7.3f ms/frame, %6.1f frames/s\n",
                row.name.c_str(), row.result.seconds * 1e3, 1.0 / row.result.seconds, row.passes,
                row.result.floorSeconds * 1e3, 1.0 / row.result.floorSeconds);
  }
  std::printf("rounds: %d x %d frames each side, alternated; medians shown\n", kRounds, kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
