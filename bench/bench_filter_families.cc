// One representative filter of each filter family at 720 x 1280 against the
// floor this rasteriser sets for the same number of passes: as many bare GL
// draws in a row, each reading the previous one's result
// (bench/support/BareDraw), measured in the same run.
//
// Prints `ratio filter_FAMILY = X` per family (filter time per frame over the
// time of its bare draws), then the raw figures. A family joins by adding a
// row to familyTable().
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/filters/analysis/PXImageLuminosity.h"
#include "imaging/filters/blur/PXImageMotionBlurFilter.h"
#include "imaging/filters/color/PXImageContrastFilter.h"
#include "imaging/filters/color/PXImageSepiaFilter.h"
#include "imaging/filters/pixellate/PXImagePixellateFilter.h"
#include "imaging/filters/resample/PXImageLanczosResamplingFilter.h"
#include "imaging/filters/sharpen/PXImageSharpenFilter.h"
#include "imaging/filters/stylize/PXImageEmbossFilter.h"
#include "imaging/filters/temporal/PXImageLowPassFilter.h"
#include "imaging/filters/tone/PXImageToneCurveFilter.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
// Short rounds, alternated many times: on a shared machine a load that comes
// and goes then weighs on both sides alike.
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 21;

struct Family {
  std::string name;
  int passes;
  // The filter, set up as a user would; a source and a target at once.
  std::function<std::shared_ptr<PXImageInput>()> make;
};

template <class Filter>
std::shared_ptr<PXImageInput> asTarget(const std::shared_ptr<Filter>& filter) {
  return std::static_pointer_cast<PXImageInput>(filter);
}

std::vector<Family> familyTable() {
  return {
      {"color", 1,
       [] {
         auto filter = PXImageContrastFilter::create();
         filter->setContrast(1.4);
         return asTarget(filter);
       }},
      {"color_matrix", 1, [] { return asTarget(PXImageSepiaFilter::create()); }},
      {"pixellate", 1,
       [] {
         auto filter = PXImagePixellateFilter::create();
         filter->setFractionalWidthOfAPixel(0.02);
         return asTarget(filter);
       }},
      {"stylize", 1, [] { return asTarget(PXImageEmbossFilter::create()); }},
      {"tone", 1,
       [] {
         auto filter = PXImageToneCurveFilter::create();
         filter->setRgbCompositeControlPoints({{0.0, 0.0}, {0.3, 0.2}, {0.7, 0.85}, {1.0, 1.0}});
         return asTarget(filter);
       }},
      {"blur", 1,
       [] {
         auto filter = PXImageMotionBlurFilter::create();
         filter->setBlurAngle(30.0);
         return asTarget(filter);
       }},
      {"sharpen", 1,
       [] {
         auto filter = PXImageSharpenFilter::create();
         filter->setSharpness(1.0);
         return asTarget(filter);
       }},
      // Half size: one pass down the columns at full width, one along the rows.
      {"resample", 2,
       [] {
         auto filter = PXImageLanczosResamplingFilter::create();
         filter->forceProcessingAtSize(ui::Size{kWidth / 2.0, kHeight / 2.0});
         return asTarget(filter);
       }},
      // One dissolve draw per frame; the fed-back frame costs no draw.
      {"temporal", 1, [] { return asTarget(PXImageLowPassFilter::create()); }},
      // Reductions to 1/16, 1/256, 1/4096 of the frame, then a read-back.
      {"analysis", 1, [] { return asTarget(PXImageLuminosity::create()); }},
  };
}

int run() {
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
    const bench::Comparison result = bench::compareAlternately(
        [&] { return source->round(kFramesPerRound, frame); },
        [&] { return bare.round(source->texture(), kFramesPerRound); }, kRounds);
    source->removeTarget(filter);
    std::printf("ratio filter_%s = %.3f\n", family.name.c_str(), result.ratio);
    rows.push_back(Row{family.name, family.passes, result});
  }
  for (const Row& row : rows) {
    std::printf("%-14s 720x1280: %7.3f ms/frame, %6.1f frames/s; %d bare draw(s): %7.3f ms/frame, %6.1f frames/s\n",
                row.name.c_str(), row.result.seconds * 1e3, 1.0 / row.result.seconds, row.passes,
                row.result.floorSeconds * 1e3, 1.0 / row.result.floorSeconds);
  }
  std::printf("rounds: %d x %d frames each side, alternated; medians shown\n", kRounds, kFramesPerRound);
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
