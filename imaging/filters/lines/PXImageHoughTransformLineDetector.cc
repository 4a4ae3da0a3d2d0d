/*
 * Chains edge detection, a parallel-coordinate accumulator and non-maximum suppression into one
 * group, then reads the surviving peaks back on the CPU. Each time the suppression filter
 * completes a frame, its completion block calls the extraction, which converts peak positions into
 * slope and intercept pairs and hands them to the lines-detected block. The pixel and line buffers
 * are members reused from frame to frame.
 */
#include "imaging/filters/lines/PXImageHoughTransformLineDetector.h"

#include "imaging/filters/corners/PXImageThresholdedNonMaximumSuppressionFilter.h"
#include "imaging/filters/edges/PXImageCannyEdgeDetectionFilter.h"
#include "imaging/filters/lines/PXImageParallelCoordinateLineTransformFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// Room for 1024 pairs; the 1023 lines allowed per frame use at most 2046 floats.
constexpr size_t kLineArrayFloats = 2048;

}  // namespace

std::shared_ptr<PXImageHoughTransformLineDetector> PXImageHoughTransformLineDetector::create() {
  // init() calls weak_from_this(), which yields a usable pointer only once a shared_ptr owns the
  // object, so it cannot move into the constructor.
  auto group = allocate<PXImageHoughTransformLineDetector>();
  group->init();
  return group;
}

void PXImageHoughTransformLineDetector::init() {
  thresholdEdgeDetectionFilter_ = PXImageCannyEdgeDetectionFilter::create();
  addFilter(thresholdEdgeDetectionFilter_);
  parallelCoordinateLineTransformFilter_ = PXImageParallelCoordinateLineTransformFilter::create();
  addFilter(parallelCoordinateLineTransformFilter_);
  // The accumulator picks its count format by the same device test. Both must agree, or the
  // suppression would misread counts carried over several channels.
  nonMaximumSuppressionFilter_ = PXImageThresholdedNonMaximumSuppressionFilter::createWithPackedColorspace(
      PXImageContext::deviceSupportsFramebufferReads());
  addFilter(nonMaximumSuppressionFilter_);

  // Weak: the member must not keep its group alive.
  std::weak_ptr<PXImageOutput> weakSelf = weak_from_this();
  nonMaximumSuppressionFilter_->setFrameProcessingCompletionBlock([weakSelf](PXImageOutput&,
                                                                             const media::MediaTime& frameTime) {
    std::shared_ptr<PXImageOutput> self = weakSelf.lock();
    if (!self) return;
    static_cast<PXImageHoughTransformLineDetector*>(self.get())->extractLineParametersFromImageAtFrameTime(frameTime);
  });

  thresholdEdgeDetectionFilter_->addTarget(parallelCoordinateLineTransformFilter_);
  parallelCoordinateLineTransformFilter_->addTarget(nonMaximumSuppressionFilter_);
  setInitialFilters({thresholdEdgeDetectionFilter_});
  setTerminalFilter(nonMaximumSuppressionFilter_);
  // Must follow the creation of the suppression filter, which holds the threshold; the group keeps
  // no copy.
  setLineDetectionThreshold(0.12);
}

double PXImageHoughTransformLineDetector::lineDetectionThreshold() const {
  return nonMaximumSuppressionFilter_->threshold();
}

void PXImageHoughTransformLineDetector::setLineDetectionThreshold(double newValue) {
  nonMaximumSuppressionFilter_->setThreshold(newValue);
}

void PXImageHoughTransformLineDetector::extractLineParametersFromImageAtFrameTime(const media::MediaTime& frameTime) {
  const ui::Size size = nonMaximumSuppressionFilter_->outputFrameSize();
  const auto width = static_cast<uint32_t>(size.width);
  const auto height = static_cast<uint32_t>(size.height);
  const auto byteCount = static_cast<size_t>(size.width * size.height * 4.0);
  // A larger later frame gets a larger buffer rather than an overrun.
  if (rawImagePixels_.size() < byteCount) rawImagePixels_.resize(byteCount);
  if (linesArray_.empty()) linesArray_.assign(kLineArrayFloats, 0.0f);

  uint32_t numberOfLines = 0;
  // With fractional sizes the truncated width and height need no more bytes than byteCount; this
  // test makes sure that glReadPixels cannot write past the buffer.
  if (width > 0 && height > 0 && byteCount >= static_cast<size_t>(width) * height * 4) {
    PXImageContext::useImageProcessingContext();
    std::shared_ptr<PXImageFramebuffer> output = nonMaximumSuppressionFilter_->framebufferForOutput();
    if (output) output->activateFramebuffer();
    // RGBA rows are a multiple of 4 bytes long, so this alignment adds no padding and the pixels
    // can be walked as one run.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 rawImagePixels_.data());
    const uint8_t* pixel = rawImagePixels_.data();
    for (uint32_t row = 0; row < height && numberOfLines < kMaximumLines; ++row) {
      for (uint32_t column = 0; column < width; ++column, pixel += 4) {
        // Red 0 means no peak here. The loop header still advances the pixel pointer on continue.
        if (pixel[0] == 0) continue;
        const float u = 2.0f * static_cast<float>(column) / static_cast<float>(width) - 1.0f;
        const float v = 2.0f * static_cast<float>(row) / static_cast<float>(height) - 1.0f;
        float slope = 0.0f, intercept = 0.0f;
        // At u = 0 the accumulator plots a point's x, so a peak there means points sharing one x:
        // a vertical line at v. The band also avoids dividing by values near 0; outside it slopes
        // stay within about -19 to 19.
        if (u > -0.05f && u < 0.05f) {
          slope = kVerticalSlope;
          intercept = v;
        } else {
          // Inverts the accumulator's two segments, one formula per half. Example: u = 0.5, v =
          // 0.5 gives slope 1 - 2 = -1 and intercept 1, so y = -x + 1; u = -0.5 gives slope 2 - 1
          // = 1.
          slope = u < 0.0f ? -1.0f / u - 1.0f : 1.0f - 1.0f / u;
          intercept = v / u;
        }
        linesArray_[numberOfLines * 2] = slope;
        linesArray_[numberOfLines * 2 + 1] = intercept;
        // The list keeps the first lines found; the scan stops when full.
        if (++numberOfLines == kMaximumLines) break;
      }
    }
  }

  // Also called with a count of 0, so a receiver can clear old lines. Entries past the count may
  // be left from earlier frames.
  if (linesDetectedBlock_) linesDetectedBlock_(linesArray_.data(), numberOfLines, frameTime);
}

PXIMAGE_REGISTER_FILTER(PXImageHoughTransformLineDetector,
                        {"setLineDetectionThreshold:", &PXImageHoughTransformLineDetector::setLineDetectionThreshold},
                        {"setEdgeThreshold:", &PXImageHoughTransformLineDetector::setEdgeThreshold});

}  // namespace tessera
