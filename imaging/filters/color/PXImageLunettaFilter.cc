/*
 * Wraps a single lookup filter in a group.
 */
#include "imaging/filters/color/PXImageLunettaFilter.h"

#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImagePicture.h"

namespace tessera {

std::shared_ptr<PXImageLunettaFilter> PXImageLunettaFilter::create() {
  auto filter = allocate<PXImageLunettaFilter>();
  filter->init();
  return filter;
}

void PXImageLunettaFilter::init() {
  auto lookupFilter = PXImageLookupFilter::create();
  addFilter(lookupFilter);
  lookupImageSource_ = attachLookupImageNamed("lookup_lunetta.png", lookupFilter);
  // The one filter is both entry and exit of the group: frames go in through it and its output is
  // the group's. The member keeps a shared reference to the lookup picture.
  setInitialFilters({lookupFilter});
  setTerminalFilter(lookupFilter);
}

PXIMAGE_REGISTER_FILTER(PXImageLunettaFilter);

}  // namespace tessera
