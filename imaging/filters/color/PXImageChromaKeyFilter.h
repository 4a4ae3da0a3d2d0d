// PXImageChromaKeyFilter: makes the pixels whose chroma (Cr, Cb) is near
// that of a key colour transparent, keeping their colour: alpha is
// multiplied by smoothstep(thresholdSensitivity, thresholdSensitivity +
// smoothing, chroma distance to the key).
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageChromaKeyFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Sensitivity 0.4, smoothing 0.1, key pure green.
  static std::shared_ptr<PXImageChromaKeyFilter> create();

  double thresholdSensitivity() const { return thresholdSensitivity_; }
  void setThresholdSensitivity(double newValue);
  double smoothing() const { return smoothing_; }
  void setSmoothing(double newValue);
  // Sends the key colour; it is not kept.
  void setColorToReplaceRed(float redComponent, float greenComponent, float blueComponent);

 protected:
  virtual void init();

  int32_t thresholdSensitivityUniform_ = -1;
  int32_t smoothingUniform_ = -1;
  int32_t colorToReplaceUniform_ = -1;
  double thresholdSensitivity_ = 0.0;
  double smoothing_ = 0.0;
};

}  // namespace tessera
