// PXImageGlassSphereFilter: the sphere refraction drawn as a lit glass ball:
// the refracted view the right way up, a bright rim and a highlight at the
// upper left; transparent black outside the ball.
//
// Thread-safety: as PXImageSphereRefractionFilter.
#pragma once

#include <memory>

#include "imaging/filters/distortion/PXImageSphereRefractionFilter.h"

namespace tessera {

class PXImageGlassSphereFilter : public PXImageSphereRefractionFilter {
 public:
  using PXImageSphereRefractionFilter::PXImageSphereRefractionFilter;

  static std::shared_ptr<PXImageGlassSphereFilter> create();
};

}  // namespace tessera
