// normalizedImage: turns a captured image upright before it is saved. The
// camera captures frames as the pipeline drew them, tagged with how they are
// to be turned for display; the photo library stores pixels, so the turn is
// made here, once, in the pixels.
//
// Thread-safety: a pure function of its argument; any thread.
#pragma once

#include "platform/ui/Image.h"

namespace tessera {

// The image redrawn so that its orientation is Up: the pixels turned (and
// mirrored) as the orientation says, at the image's scale, alpha kept as it
// is. An image already Up, and the null image, are returned unchanged.
ui::Image normalizedImage(const ui::Image& image);

}  // namespace tessera
