// PXImageVoronoiConsumerFilter: colours each pixel with input 0 sampled at
// the seed that input 1, a Voronoi map from PXImageJFAVoronoiFilter, gives
// for it: a flat-shaded cell per seed.
//
// Thread-safety: as PXImageTwoInputFilter. The size may be set from any
// thread before frames flow.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageVoronoiConsumerFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageVoronoiConsumerFilter> create();

  ui::Size sizeInPixels() const { return sizeInPixels_; }
  // The Voronoi map's size; one that is not square or not a power of two is
  // logged and not sent to the shader.
  void setSizeInPixels(ui::Size newValue);

 protected:
  int32_t sizeUniform_ = -1;
  ui::Size sizeInPixels_;
};

}  // namespace tessera
