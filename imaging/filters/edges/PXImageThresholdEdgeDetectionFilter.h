// PXImageThresholdEdgeDetectionFilter: a black-and-white edge map: 1 where
// the length of the simple central-difference gradient of the grey image,
// times edgeStrength, reaches `threshold`, 0 elsewhere.
//
// Thread-safety: as PXImageSobelEdgeDetectionFilter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"

namespace tessera {

class PXImageThresholdEdgeDetectionFilter : public PXImageSobelEdgeDetectionFilter {
 public:
  using PXImageSobelEdgeDetectionFilter::PXImageSobelEdgeDetectionFilter;

  // Threshold 0.25, edge strength 1.0.
  static std::shared_ptr<PXImageThresholdEdgeDetectionFilter> create();
  static std::shared_ptr<PXImageThresholdEdgeDetectionFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  double threshold() const { return threshold_; }
  void setThreshold(double newValue);

 protected:
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t thresholdUniform_ = -1;
  double threshold_ = 0.25;
};

}  // namespace tessera
