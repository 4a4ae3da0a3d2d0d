// The detection, generator and geometry families (edges, corners, lines,
// generators, morphology, distortion, transform) at 720 x 1280 against the floor this rasteriser sets
// for the same number of passes (bench/support/BareDraw), measured in the
// same run. The corner read-back alone is bench_corners_readback.
//
// Prints `ratio filter_FAMILY = X` per family, then the raw figures.
#include <memory>
#include <string>
#include <vector>

#include "bench/support/FamilyBench.h"
#include "imaging/filters/corners/PXImageHarrisCornerDetectionFilter.h"
#include "imaging/filters/distortion/PXImageSwirlFilter.h"
#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"
#include "imaging/filters/generators/PXImagePerlinNoiseFilter.h"
#include "imaging/filters/lines/PXImageHoughTransformLineDetector.h"
#include "imaging/filters/morphology/PXImageDilationFilter.h"
#include "imaging/filters/transform/PXImageTransformFilter.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageLog.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 21;

using bench::asTarget;
using bench::Family;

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
  return bench::runFamilies(familyTable(), kWidth, kHeight, kFramesPerRound, kRounds, 12);
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
