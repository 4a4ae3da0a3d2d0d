// The application's pictures by name: "<name>.png" in the main bundle, or
// the null image when there is none.
//
// Thread-safety: any thread.
#pragma once

#include <string>

#include "platform/ui/Image.h"

namespace tessera {

ui::Image bundleImageNamed(const std::string& name);

}  // namespace tessera
