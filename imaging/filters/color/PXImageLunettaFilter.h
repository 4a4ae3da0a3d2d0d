// PXImageLunettaFilter: a ready-made look, cool night: blue-green shadows,
// silvery highlights and quieter colour. A lookup filter recolours each frame
// through the bundle's "lookup_lunetta.png", uploaded once when the group is
// made.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImagePicture;

class PXImageLunettaFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  static std::shared_ptr<PXImageLunettaFilter> create();

  // The picture of the lookup image (0 x 0 when the bundle lacks it).
  const std::shared_ptr<PXImagePicture>& lookupImageSource() const { return lookupImageSource_; }

 protected:
  virtual void init();

  std::shared_ptr<PXImagePicture> lookupImageSource_;
};

}  // namespace tessera
