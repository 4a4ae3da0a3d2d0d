// PXImageLuminosity: measures a frame's average luminance (weights 0.2125,
// 0.7154, 0.0721) the way PXImageAverageColor measures its colour: the first
// reduction stage turns each sample into its luminance, later stages average
// grey, and the last stage is read back. The result goes to
// luminosityProcessingFinishedBlock with the frame's time.
//
// Thread-safety: as PXImageAverageColor.
#pragma once

#include <functional>
#include <memory>

#include "imaging/filters/analysis/PXImageAverageColor.h"

namespace tessera {

class PXImageLuminosity : public PXImageAverageColor {
 public:
  using PXImageAverageColor::PXImageAverageColor;
  // Luminance in 0-1, and the frame time.
  using LuminosityProcessingFinishedBlock = std::function<void(double luminosity, const media::MediaTime& frameTime)>;

  static std::shared_ptr<PXImageLuminosity> create();

  LuminosityProcessingFinishedBlock luminosityProcessingFinishedBlock() const;
  void setLuminosityProcessingFinishedBlock(LuminosityProcessingFinishedBlock block);

  // Reads the last stage back and reports its average luminance.
  // REQUIRES: on the processing queue.
  void extractLuminosityAtFrameTime(const media::MediaTime& frameTime);

 protected:
  void init() override;

  LuminosityProcessingFinishedBlock luminosityProcessingFinishedBlock_;
};

}  // namespace tessera
