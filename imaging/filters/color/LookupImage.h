// Lookup images from the application bundle, for the groups that recolour
// through a fixed lookup (PXImageLookupFilter with a still picture on its
// second input).
//
// A lookup image the bundle lacks, or one that does not decode, is logged
// with its name and gives a 0 x 0 picture; the group still works, its lookup
// reading an empty texture.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/Image.h"

namespace tessera {

class PXImageLookupFilter;
class PXImagePicture;

// The bundle image `name` ("lookup_lunetta.png"), or the null image (logged).
ui::Image lookupImageNamed(const std::string& name);

// A picture of the bundle image `name`, made the second input (location 1)
// of `lookupFilter` and pushed once, so the filter keeps it for every later
// frame. The caller owns the picture and keeps it as long as the filter is
// used: the picture's texture returns to the pool when it goes.
std::shared_ptr<PXImagePicture> attachLookupImageNamed(const std::string& name,
                                                       const std::shared_ptr<PXImageLookupFilter>& lookupFilter);

}  // namespace tessera
