/*
 * Finds the named PNG in the main bundle and loads it, keeping no cache here.
 */
#include "app/BundleImage.h"

#include "platform/system/Bundle.h"

namespace tessera {

ui::Image bundleImageNamed(const std::string& name) {
  const std::string path = system::Bundle::main()->pathForResource(name, "png");
  if (path.empty()) return ui::Image();
  return ui::Image::load(path);
}

}  // namespace tessera
