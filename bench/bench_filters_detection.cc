// The detection, generator and geometry families (edges, corners, lines,
// generators, morphology, distortion, transform) at 720 x 1280 against the
// floors this rasteriser sets for the same passes (bench/support/BareDraw),
// measured in the same run: bare copies, one per pass, over the part of the
// frame each pass draws; and, where the filter reads several texels per
// pixel, bare shaders making as many reads. The corner read-back alone is
// bench_corners_readback.
//
// Prints `ratio filter_FAMILY = X` per family (over the copies) and
// `ratio filter_FAMILY_same_reads = X` for the families of several reads,
// then the raw figures.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/FamilyBench.h"
#include "imaging/filters/blur/BlurKernel.h"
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

constexpr bool kNearest = false;

using bench::asTarget;
using bench::Family;
using bench::FloorPass;

std::atomic<uint64_t> cornersReported{0};

// Reads per pixel of each pass of the corner detector's blur at its default
// radius (2 pixels): the centre and both sides of every pair of taps.
int harrisBlurTaps() {
  const double sigma = 2.0;
  const BlurKernel kernel = BlurKernel::fromWeights(BlurKernel::gaussianWeights(blurSampleRadiusForSigma(sigma), sigma));
  return 1 + 2 * static_cast<int>(kernel.pairCount());
}

FloorPass frame(int taps = 1, bool linear = true) { return FloorPass{kWidth, kHeight, taps, linear}; }

// The transform family's setting, and the quad it draws: the frame's
// rectangle in proportion (height over width), turned and scaled, then mapped
// back to clip space. Everything outside it is only cleared.
const ui::AffineTransform kTransform = ui::AffineTransform::makeRotation(0.3).scaled(0.8, 0.8);

FloorPass transformedFrame() {
  const double n = static_cast<double>(kHeight) / kWidth;
  FloorPass pass = frame();
  for (const auto& [x, y] : {std::pair{-1.0, -n}, {1.0, -n}, {-1.0, n}, {1.0, n}}) {
    pass.quad.push_back(static_cast<float>(kTransform.a * x + kTransform.c * y + kTransform.tx));
    pass.quad.push_back(static_cast<float>((kTransform.b * x + kTransform.d * y + kTransform.ty) / n));
  }
  return pass;
}

std::vector<Family> familyTable() {
  return {
      // Grey pre-pass, then the 3x3 gradient (eight neighbours).
      {"edges", {frame(), frame(8, kNearest)}, [] { return asTarget(PXImageSobelEdgeDetectionFilter::create()); }},
      // Derivatives (grey, then the 3x3 gradients), the Gaussian blur (two
      // passes of paired linear taps), the cornerness, the 3x3 suppression;
      // then the read-back and scan, which the floors do not have
      // (bench_corners_readback measures it). On noise the suppressed image is
      // nearly all black: the detector's work shows in the corners it reports.
      {"corners",
       {frame(), frame(8, kNearest), frame(harrisBlurTaps()), frame(harrisBlurTaps()), frame(), frame(9, kNearest)},
       [] {
         auto filter = PXImageHarrisCornerDetectionFilter::create();
         filter->setCornersDetectedBlock(
             [](const float*, uint32_t count, const media::MediaTime&) { cornersReported += count; });
         return asTarget(filter);
       },
       [](const bench::FrameProbe&) { return cornersReported > 0 ? std::string() : "no corner reported"; }},
      // The widest window: nine samples per pass, whole texels apart, two passes.
      {"morphology", {frame(9, kNearest), frame(9, kNearest)},
       [] { return asTarget(PXImageDilationFilter::createWithRadius(4)); }},
      {"distortion", {frame()}, [] { return asTarget(PXImageSwirlFilter::create()); }},
      // Canny (grey, blur 2, directional Sobel, suppression, weak pixels), the
      // accumulator (a read-back, then its segments), the maxima: eight
      // passes, plus two read-backs the floor does not have. Copies only: the
      // accumulator's draws depend on the edges found.
      {"lines", bench::fullFramePasses(kWidth, kHeight, 8),
       [] { return asTarget(PXImageHoughTransformLineDetector::create()); }},
      {"generators", {frame()}, [] { return asTarget(PXImagePerlinNoiseFilter::create()); }},
      {"transform", {transformedFrame()},
       [] {
         auto filter = PXImageTransformFilter::create();
         filter->setAffineTransform(kTransform);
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
