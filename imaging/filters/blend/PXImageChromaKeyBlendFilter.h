// PXImageChromaKeyBlendFilter: replaces the base's pixels that are close to a
// key colour by the overlay's. Closeness is the distance between the two
// colours' chroma (Cr, Cb); pixels within thresholdSensitivity are replaced
// fully, those beyond thresholdSensitivity + smoothing not at all, with a
// smooth step between. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter; the setters may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageChromaKeyBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  // Key colour pure green, threshold 0.4, smoothing 0.1.
  static std::shared_ptr<PXImageChromaKeyBlendFilter> create();

  // The chroma distance (0-1) within which pixels are replaced fully.
  double thresholdSensitivity() const { return thresholdSensitivity_; }
  void setThresholdSensitivity(double newValue);
  // The width of the soft edge beyond the threshold.
  double smoothing() const { return smoothing_; }
  void setSmoothing(double newValue);
  // The key colour (components 0-1); sent to the shader, not kept.
  void setColorToReplaceRed(float redComponent, float greenComponent, float blueComponent);

 protected:
  virtual void init();

  int32_t colorToReplaceUniform_ = -1;
  int32_t thresholdSensitivityUniform_ = -1;
  int32_t smoothingUniform_ = -1;
  double thresholdSensitivity_ = 0.0;
  double smoothing_ = 0.0;
};

}  // namespace tessera
