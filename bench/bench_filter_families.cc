// One representative filter of each filter family at 720 x 1280 against the
// floor this rasteriser sets for the same number of passes: as many bare GL
// draws in a row, each reading the previous one's result
// (bench/support/BareDraw), measured in the same run.
//
// Prints `ratio filter_FAMILY = X` per family (filter time per frame over the
// time of its bare draws), then the raw figures. A family joins by adding a
// row to familyTable().
#include <memory>
#include <vector>

#include "bench/support/FamilyBench.h"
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

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
// Short rounds, alternated many times: on a shared machine a load that comes
// and goes then weighs on both sides alike.
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 21;

using bench::asTarget;
using bench::Family;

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
  return bench::runFamilies(familyTable(), kWidth, kHeight, kFramesPerRound, kRounds, 14);
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
