/*
 * Wires four filters into one group: a first lookup feeds both a blur and an alpha blend, the
 * blend also takes the blur, and its result passes through a second lookup.
 */
#include "imaging/filters/color/PXImageSoftEleganceFilter.h"

#include "imaging/filters/blend/PXImageAlphaBlendFilter.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/color/LookupImage.h"
#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImagePicture.h"

namespace tessera {

std::shared_ptr<PXImageSoftEleganceFilter> PXImageSoftEleganceFilter::create() {
  auto filter = allocate<PXImageSoftEleganceFilter>();
  filter->init();
  return filter;
}

void PXImageSoftEleganceFilter::init() {
  auto lookupFilter1 = PXImageLookupFilter::create();
  addFilter(lookupFilter1);
  // Kept in a member so that the picture stays alive for as long as the group holds it.
  lookupImageSource1_ = attachLookupImageNamed("lookup_soft_elegance_1.png", lookupFilter1);

  auto gaussianBlur = PXImageGaussianBlurFilter::create();
  gaussianBlur->setBlurRadiusInPixels(10.0);
  lookupFilter1->addTarget(gaussianBlur);
  addFilter(gaussianBlur);

  // The graded frame is the blend's base (input 0), its blur the overlay.
  auto alphaBlend = PXImageAlphaBlendFilter::create();
  // With an opaque overlay, a graded 0.5 under a blurred 1.0 gives 0.86 * 0.5 + 0.14 * 1.0 = 0.57.
  alphaBlend->setMix(0.14);
  lookupFilter1->addTarget(alphaBlend);
  gaussianBlur->addTarget(alphaBlend);
  addFilter(alphaBlend);

  auto lookupFilter2 = PXImageLookupFilter::create();
  alphaBlend->addTarget(lookupFilter2);
  lookupImageSource2_ = attachLookupImageNamed("lookup_soft_elegance_2.png", lookupFilter2);
  addFilter(lookupFilter2);

  // The group's own input goes to the first lookup alone; the blur and the blend get theirs
  // through addTarget.
  setInitialFilters({lookupFilter1});
  setTerminalFilter(lookupFilter2);
}

PXIMAGE_REGISTER_FILTER(PXImageSoftEleganceFilter);

}  // namespace tessera
