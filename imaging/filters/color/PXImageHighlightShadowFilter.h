// PXImageHighlightShadowFilter: lifts shadows and pulls down highlights.
// From l = 0.3 (r + g + b), a shadow lift that grows with `shadows` (0.0: none)
// and a highlight cut that grows as `highlights` falls below 1.0 (1.0: none)
// give a new level; the colour is scaled by new level / l. Alpha passes
// through; black stays black.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageHighlightShadowFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Shadows 0.0, highlights 1.0.
  static std::shared_ptr<PXImageHighlightShadowFilter> create();

  // 0.0 (none) to 1.0 (most).
  double shadows() const { return shadows_; }
  void setShadows(double newValue);
  // 1.0 (none) down to 0.0 (most).
  double highlights() const { return highlights_; }
  void setHighlights(double newValue);

 protected:
  virtual void init();

  int32_t shadowsUniform_ = -1;
  int32_t highlightsUniform_ = -1;
  double shadows_ = 0.0;
  double highlights_ = 0.0;
};

}  // namespace tessera
