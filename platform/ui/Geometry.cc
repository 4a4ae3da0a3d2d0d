/*
 * Fits an aspect ratio into a rectangle by trying the full width first, then the full height.
 */
#include "platform/ui/Geometry.h"

namespace tessera::ui {

Rect aspectFitRect(Size aspect, Rect bounds) {
  Point centre{bounds.origin.x + bounds.size.width / 2.0, bounds.origin.y + bounds.size.height / 2.0};
  if (aspect.width <= 0.0 || aspect.height <= 0.0) return Rect{centre, Size{}};
  double scale = bounds.size.width / aspect.width;
  // For a 4 x 3 aspect in 200 x 90, scale 50 would be 150 high, so 30 is used: 120 x 90.
  if (aspect.height * scale > bounds.size.height) scale = bounds.size.height / aspect.height;
  Size fitted{aspect.width * scale, aspect.height * scale};
  return Rect{Point{centre.x - fitted.width / 2.0, centre.y - fitted.height / 2.0}, fitted};
}

}  // namespace tessera::ui
