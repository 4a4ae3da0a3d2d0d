// One representative filter of each filter family at 720 x 1280 against the
// floors this rasteriser sets for the same passes (bench/support/BareDraw),
// measured in the same run: as many bare GL copies in a row as the filter has
// passes, each at its pass's size and reading the previous one's result;
// and, where the filter reads several texels per pixel, bare shaders making
// the same number of reads per pixel in the same passes.
//
// Prints `ratio filter_FAMILY = X` per family (filter time per frame over the
// time of its bare copies) and `ratio filter_FAMILY_same_reads = X` for the
// families of several reads, then the raw figures. A family joins by adding
// a row to familyTable(), with its passes: size, reads per pixel, and whether
// those reads fall between texels (linear) or on texel centres (nearest).
#include <algorithm>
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

constexpr bool kNearest = false;

using bench::asTarget;
using bench::Family;
using bench::FloorPass;

// The luminosity's stages, as it reduces: each a quarter of each side of the
// stage before, as many times as both sides allow a quarter of at least four
// pixels to be taken; the last one is read back. Each stage's four reads
// fall half a stage texel (two texels of its input) apart, so that together
// they take in the whole 4 x 4 block under the pixel, as the filter's do.
std::vector<FloorPass> luminosityPasses() {
  auto quarterings = [](int length) {
    int count = 0;
    for (; length >= 4; length /= 4) ++count;
    return count;
  };
  std::vector<FloorPass> passes;
  const int stages = std::min(quarterings(kWidth), quarterings(kHeight));
  for (int stage = 0, divisor = 4; stage < stages && kWidth / divisor >= 2 && kHeight / divisor >= 2;
       ++stage, divisor *= 4) {
    FloorPass pass{kWidth / divisor, kHeight / divisor, 4};
    pass.readSpacing = 0.5f;
    passes.push_back(pass);
  }
  passes.back().readBack = true;
  return passes;
}

FloorPass frame(int taps = 1, bool linear = true) { return FloorPass{kWidth, kHeight, taps, linear}; }

std::vector<Family> familyTable() {
  return {
      {"color", {frame()},
       [] {
         auto filter = PXImageContrastFilter::create();
         filter->setContrast(1.4);
         return asTarget(filter);
       }},
      {"color_matrix", {frame()}, [] { return asTarget(PXImageSepiaFilter::create()); }},
      // One read at each cell's centre.
      {"pixellate", {frame()},
       [] {
         auto filter = PXImagePixellateFilter::create();
         filter->setFractionalWidthOfAPixel(0.02);
         return asTarget(filter);
       }},
      // A 3x3 convolution: nine reads on texel centres.
      {"stylize", {frame(9, kNearest)}, [] { return asTarget(PXImageEmbossFilter::create()); }},
      // The pixel, then one read of the curve per channel.
      {"tone", {frame(4)},
       [] {
         auto filter = PXImageToneCurveFilter::create();
         filter->setRgbCompositeControlPoints({{0.0, 0.0}, {0.3, 0.2}, {0.7, 0.85}, {1.0, 1.0}});
         return asTarget(filter);
       }},
      // Nine reads along the blur's angle, between texels.
      {"blur", {frame(9)},
       [] {
         auto filter = PXImageMotionBlurFilter::create();
         filter->setBlurAngle(30.0);
         return asTarget(filter);
       }},
      // The pixel and its four neighbours.
      {"sharpen", {frame(5, kNearest)},
       [] {
         auto filter = PXImageSharpenFilter::create();
         filter->setSharpness(1.0);
         return asTarget(filter);
       }},
      // Half size: nine taps down the columns at full width (720 x 640), then
      // nine along the rows (360 x 640).
      {"resample", {FloorPass{kWidth, kHeight / 2, 9}, FloorPass{kWidth / 2, kHeight / 2, 9}},
       [] {
         auto filter = PXImageLanczosResamplingFilter::create();
         filter->forceProcessingAtSize(ui::Size{kWidth / 2.0, kHeight / 2.0});
         return asTarget(filter);
       }},
      // One dissolve draw per frame, reading the new frame and the kept one;
      // the fed-back frame costs no draw.
      {"temporal", {frame(2, kNearest)}, [] { return asTarget(PXImageLowPassFilter::create()); }},
      // Reductions by four on each side (180 x 320, 45 x 80, 11 x 20, 2 x 5),
      // four linear reads each, then the last read back.
      {"analysis", luminosityPasses(), [] { return asTarget(PXImageLuminosity::create()); }},
  };
}

int run() {
  return bench::runFamilies(familyTable(), kWidth, kHeight, kFramesPerRound, kRounds, 14);
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
