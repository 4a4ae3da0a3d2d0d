/*
 * Wraps a single lookup filter as a group, so that callers handle the look as one filter.
 */
#include "imaging/filters/color/PXImageCorvaliaFilter.h"

#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImagePicture.h"

namespace tessera {

std::shared_ptr<PXImageCorvaliaFilter> PXImageCorvaliaFilter::create() {
  auto filter = allocate<PXImageCorvaliaFilter>();
  filter->init();
  return filter;
}

void PXImageCorvaliaFilter::init() {
  auto lookupFilter = PXImageLookupFilter::create();
  addFilter(lookupFilter);
  // The member shares ownership of the picture, so it lives at least as long as the group does.
  lookupImageSource_ = attachLookupImageNamed("lookup_corvalia.png", lookupFilter);
  // The same filter is both entry and exit.
  setInitialFilters({lookupFilter});
  setTerminalFilter(lookupFilter);
}

PXIMAGE_REGISTER_FILTER(PXImageCorvaliaFilter);

}  // namespace tessera
