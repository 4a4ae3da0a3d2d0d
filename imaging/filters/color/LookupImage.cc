/*
 * Turns a resource name into an image and feeds it to a lookup filter's second input. Failures are
 * logged and travel on as a null image, so attaching needs no error branch.
 */
#include "imaging/filters/color/LookupImage.h"

#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "platform/system/Bundle.h"

namespace tessera {

ui::Image lookupImageNamed(const std::string& name) {
  const std::string path = system::Bundle::main()->pathForResource(name, "");
  if (path.empty()) {
    pxImageLog("Lookup image %s is missing from the bundle", name.c_str());
    return ui::Image();
  }
  std::string reason;
  ui::Image image = ui::Image::load(path, &reason);
  if (image.isNull()) pxImageLog("Lookup image %s cannot be read: %s", name.c_str(), reason.c_str());
  return image;
}

std::shared_ptr<PXImagePicture> attachLookupImageNamed(const std::string& name,
                                                       const std::shared_ptr<PXImageLookupFilter>& lookupFilter) {
  std::shared_ptr<PXImagePicture> picture = PXImagePicture::createWithImage(lookupImageNamed(name));
  // The target is attached before processing, so that the single push has the filter to go to.
  picture->addTarget(lookupFilter, 1);
  picture->processImage();
  return picture;
}

}  // namespace tessera
