/*
 * Wires a small filter graph that turns the difference between a frame and its running average
 * into a position and an amount of motion. The comparison filter receives the frame and the
 * low-pass output, and its image goes both out of the group and into the colour average. The
 * average's closure converts the mean colour into the report and calls the caller's closure, which
 * is kept under blockMutex_. The strength is stored in the low-pass filter alone.
 */
#include "imaging/filters/analysis/PXImageMotionDetector.h"

#include <string>

#include "imaging/filters/analysis/PXImageAverageColor.h"
#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/filters/temporal/PXImageLowPassFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

std::shared_ptr<PXImageMotionDetector> PXImageMotionDetector::create() {
  auto group = allocate<PXImageMotionDetector>();
  group->init();
  return group;
}

void PXImageMotionDetector::init() {
  // The frame at input 0, the low-pass average at input 1.
  static const std::string comparisonShaderText = blendFragmentShaderText(
      "highp", "",
      PXIMAGE_SHADER_TEXT(
          highp float frameDifference = distance(base.rgb, overlay.rgb);
          highp float moving = step(0.2, frameDifference);
          gl_FragColor = moving * vec4(textureCoordinate2, 1.0, 1.0);));

  lowPassFilter_ = PXImageLowPassFilter::create();
  addFilter(lowPassFilter_);
  // step() yields 1 from a distance of exactly 0.2 upwards. A moving pixel at (0.25, 0.75) writes
  // (0.25, 0.75, 1, 1); a still one writes four zeros and so adds nothing to the averages.
  frameComparisonFilter_ = PXImageTwoInputFilter::createWithFragmentShaderFromString(comparisonShaderText);
  addFilter(frameComparisonFilter_);
  averageColor_ = PXImageAverageColor::create();
  // A side branch: the average is not the terminal filter, so the group still outputs the
  // comparison image.
  frameComparisonFilter_->addTarget(averageColor_);

  // The group owns averageColor_, which stores the closure, so a strong reference would keep both
  // alive for ever. shared_from_this() needs an existing owner, which is why create() calls init()
  // after allocate().
  std::weak_ptr<PXImageMotionDetector> weakSelf = std::static_pointer_cast<PXImageMotionDetector>(shared_from_this());
  averageColor_->setColorAverageProcessingFinishedBlock(
      [weakSelf](double red, double green, double, double alpha, const media::MediaTime& frameTime) {
        std::shared_ptr<PXImageMotionDetector> self = weakSelf.lock();
        if (!self) return;
        // If a quarter of the frame moves around (0.6, 0.2), the means are red 0.15, green 0.05
        // and alpha 0.25; dividing by alpha restores the position.
        if (MotionDetectionBlock block = self->motionDetectionBlock()) {
          // Red and green hold the moving pixels' mean position times their
          // share, alpha the share itself.
          block(ui::Point{red / alpha, green / alpha}, alpha, frameTime);
        }
      });

  lowPassFilter_->addTarget(frameComparisonFilter_, 1);
  // Both filters take the incoming frame: one folds it into the average, the other compares it.
  setInitialFilters({lowPassFilter_, frameComparisonFilter_});
  setTerminalFilter(frameComparisonFilter_);
  // This forwards to lowPassFilter_, so it has to follow that member's creation.
  setLowPassFilterStrength(0.5);
}

double PXImageMotionDetector::lowPassFilterStrength() const { return lowPassFilter_->filterStrength(); }

void PXImageMotionDetector::setLowPassFilterStrength(double newValue) { lowPassFilter_->setFilterStrength(newValue); }

PXImageMotionDetector::MotionDetectionBlock PXImageMotionDetector::motionDetectionBlock() const {
  base::MutexLock lock(blockMutex_);
  return motionDetectionBlock_;
}

void PXImageMotionDetector::setMotionDetectionBlock(MotionDetectionBlock block) {
  base::MutexLock lock(blockMutex_);
  motionDetectionBlock_ = std::move(block);
}

PXIMAGE_REGISTER_FILTER(PXImageMotionDetector,
                        {"setLowPassFilterStrength:", &PXImageMotionDetector::setLowPassFilterStrength});

}  // namespace tessera
