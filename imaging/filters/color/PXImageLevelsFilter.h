// PXImageLevelsFilter: levels per channel, as a photo editor's levels
// dialogue: input black and white points (min, max), a gamma between them,
// and output black and white points (minOut, maxOut). Per channel:
//   out = mix(minOut, maxOut, pow(min(max(c - min, 0) / (max - min), 1), 1 / gamma)).
// Alpha passes through. At first every channel is (0, 1, 1, 0, 1), which
// leaves the image as it is.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageLevelsFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageLevelsFilter> create();

  // One channel's five values; each call sends all five vectors. The
  // three-value forms set minOut 0.0 and maxOut 1.0.
  void setRedMin(double min, double gamma, double max, double minOut, double maxOut);
  void setRedMin(double min, double gamma, double max);
  void setGreenMin(double min, double gamma, double max, double minOut, double maxOut);
  void setGreenMin(double min, double gamma, double max);
  void setBlueMin(double min, double gamma, double max, double minOut, double maxOut);
  void setBlueMin(double min, double gamma, double max);
  // Red, green and blue alike, in that order.
  void setMin(double min, double gamma, double max, double minOut, double maxOut);
  void setMin(double min, double gamma, double max);

  // Sends the five vectors: "levelMinimum", "levelMiddle", "levelMaximum",
  // "minOutput", "maxOutput".
  void updateUniforms();

 protected:
  virtual void init();

  int32_t minUniform_ = -1;
  int32_t midUniform_ = -1;
  int32_t maxUniform_ = -1;
  int32_t minOutputUniform_ = -1;
  int32_t maxOutputUniform_ = -1;
  // One component per channel: one red, two green, three blue.
  GPUVector3 minVector_;
  GPUVector3 midVector_;
  GPUVector3 maxVector_;
  GPUVector3 minOutputVector_;
  GPUVector3 maxOutputVector_;
};

}  // namespace tessera
