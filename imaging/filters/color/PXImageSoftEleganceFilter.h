// PXImageSoftEleganceFilter: a ready-made soft, glowing look in two lookups.
// The first lookup ("lookup_soft_elegance_1.png") grades the frame; a wide
// blur of that result is laid over it at 14 percent for a gentle glow; the
// second lookup ("lookup_soft_elegance_2.png") grades the glowing frame. Both
// lookup images are uploaded once, when the group is made.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImagePicture;

class PXImageSoftEleganceFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  static std::shared_ptr<PXImageSoftEleganceFilter> create();

  // The pictures of the two lookup images (0 x 0 when the bundle lacks one).
  const std::shared_ptr<PXImagePicture>& lookupImageSource1() const { return lookupImageSource1_; }
  const std::shared_ptr<PXImagePicture>& lookupImageSource2() const { return lookupImageSource2_; }

 protected:
  virtual void init();

  std::shared_ptr<PXImagePicture> lookupImageSource1_;
  std::shared_ptr<PXImagePicture> lookupImageSource2_;
};

}  // namespace tessera
