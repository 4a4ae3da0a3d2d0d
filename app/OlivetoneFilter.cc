#include "app/OlivetoneFilter.h"

#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/pipeline/PXImagePicture.h"

namespace tessera {

std::shared_ptr<OlivetoneFilter> OlivetoneFilter::create() {
  auto filter = allocate<OlivetoneFilter>();
  filter->init();
  return filter;
}

void OlivetoneFilter::init() {
  lookupImageSource_ = PXImagePicture::createWithImage(lookupImageNamed("lookup_olivetone.png"));
  auto lookupFilter = PXImageLookupFilter::create();
  addFilter(lookupFilter);
  // The palette goes in once; the lookup filter keeps it as its still second
  // input for every later frame.
  lookupImageSource_->addTarget(lookupFilter, 1);
  lookupImageSource_->processImage();
  setInitialFilters({lookupFilter});
  setTerminalFilter(lookupFilter);
}

}  // namespace tessera
