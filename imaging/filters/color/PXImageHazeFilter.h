// PXImageHazeFilter: takes away a haze that grows down the image. With
// d = texture y x slope + distance, every channel, alpha included, becomes
// (c - d) / (1 - d): a positive distance removes haze, a negative one adds
// it.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageHazeFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Distance 0.2, slope 0.0.
  static std::shared_ptr<PXImageHazeFilter> create();

  // The haze at the top of the image.
  double distance() const { return distance_; }
  void setDistance(double newValue);
  // How much the haze grows from top to bottom.
  double slope() const { return slope_; }
  void setSlope(double newValue);

 protected:
  virtual void init();

  int32_t distanceUniform_ = -1;
  int32_t slopeUniform_ = -1;
  double distance_ = 0.0;
  double slope_ = 0.0;
};

}  // namespace tessera
