// PXImageCrosshairGenerator: draws a crosshair (two short bars of
// crosshairWidth pixels) in crosshairColor at each given point, on
// transparent black: the corner list of the corner detectors made visible.
// Give it a size with forceProcessingAtSize(); frames arriving from a
// source are not drawn.
//
// Thread-safety: renderCrosshairsFromArray() draws synchronously on the
// processing queue and may be called from any thread; so may the setters.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageCrosshairGenerator : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Width 5, green.
  static std::shared_ptr<PXImageCrosshairGenerator> create();

  // `crosshairCoordinates` holds `numberOfCrosshairs` (x, y) pairs in 0-1.
  void renderCrosshairsFromArray(const float* crosshairCoordinates, uint32_t numberOfCrosshairs,
                                 const media::MediaTime& frameTime);
  void renderToTextureWithVertices(const float*, const float*) override {}

  double crosshairWidth() const { return crosshairWidth_; }
  void setCrosshairWidth(double newValue);
  void setCrosshairColorRed(float redComponent, float greenComponent, float blueComponent);

 protected:
  virtual void init();
  void initializeAttributes() override;

  int32_t crosshairWidthUniform_ = -1;
  int32_t crosshairColorUniform_ = -1;
  double crosshairWidth_ = 5.0;
};

}  // namespace tessera
