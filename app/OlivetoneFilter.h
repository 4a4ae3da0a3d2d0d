// OlivetoneFilter: the camera's palette colour mode. A filter group of one
// lookup filter whose second input is the bundle image "lookup_olivetone.png"
// (a 512 x 512 lookup image of 8 x 8 tiles), uploaded and handed to the
// lookup filter once, when the group is made; every frame that enters the
// group is recoloured through it. Frames of any size pass; the output has the
// input's size.
//
// A missing or unreadable palette image is logged; the lookup filter then
// has an empty second input.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageLookupFilter;
class PXImagePicture;

class OlivetoneFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  static std::shared_ptr<OlivetoneFilter> create();

  const std::shared_ptr<PXImagePicture>& lookupImageSource() const { return lookupImageSource_; }

 protected:
  virtual void init();

  std::shared_ptr<PXImagePicture> lookupImageSource_;
};

}  // namespace tessera
