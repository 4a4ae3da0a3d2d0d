// PXImageCorvaliaFilter: a ready-made look, warm faded film: lifted shadows,
// golden highlights and softened colour. A lookup filter recolours each frame
// through the bundle's "lookup_corvalia.png", uploaded once when the group is
// made.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImagePicture;

class PXImageCorvaliaFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  static std::shared_ptr<PXImageCorvaliaFilter> create();

  // The picture of the lookup image (0 x 0 when the bundle lacks it).
  const std::shared_ptr<PXImagePicture>& lookupImageSource() const { return lookupImageSource_; }

 protected:
  virtual void init();

  std::shared_ptr<PXImagePicture> lookupImageSource_;
};

}  // namespace tessera
