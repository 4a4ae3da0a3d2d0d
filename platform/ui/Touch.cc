/*
 * Converts the touch's stored window positions into a view's coordinates, on each request, so they
 * follow the view's current place.
 */
#include "platform/ui/Touch.h"

#include "platform/ui/View.h"

namespace tessera::ui {

Point Touch::locationInView(const View* view) const {
  return view == nullptr ? location_ : view->convertPointFromView(location_, nullptr);
}

Point Touch::previousLocationInView(const View* view) const {
  return view == nullptr ? previousLocation_ : view->convertPointFromView(previousLocation_, nullptr);
}

}  // namespace tessera::ui
