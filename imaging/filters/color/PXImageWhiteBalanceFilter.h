// PXImageWhiteBalanceFilter: corrects colour temperature and tint. The tint
// shifts the colour along its Q axis in YIQ space; the temperature mixes the
// result with a warm overlay: towards it below 5000 K by 0.0004 per kelvin,
// away from it above 5000 K by 0.00006 per kelvin. At 5000 K and tint 0 the
// image passes unchanged (within 0.002 per channel). Alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageWhiteBalanceFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // 5000 K, tint 0.
  static std::shared_ptr<PXImageWhiteBalanceFilter> create();

  // In kelvin.
  double temperature() const { return temperature_; }
  void setTemperature(double newValue);
  // -100 to 100.
  double tint() const { return tint_; }
  void setTint(double newValue);

 protected:
  virtual void init();

  int32_t temperatureUniform_ = -1;
  int32_t tintUniform_ = -1;
  double temperature_ = 0.0;
  double tint_ = 0.0;
};

}  // namespace tessera
