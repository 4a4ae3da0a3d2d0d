#include "platform/ui/Screen.h"

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/internal/Backend.h"

namespace tessera::ui {
namespace {

// A portrait phone: 375 x 667 points at two pixels per point.
constexpr Size kDefaultSize{375.0, 667.0};
constexpr double kDefaultScale = 2.0;

}  // namespace

std::shared_ptr<Screen> Screen::mainScreen() {
  static auto* screen = new std::shared_ptr<Screen>([] {
    // The window system must come up before the first GL context is made:
    // see Application.h.
    internal::Backend::shared();
    return std::shared_ptr<Screen>(new Screen(kDefaultSize, kDefaultScale));
  }());
  return *screen;
}

Screen::Screen(Size size, double scale) : size_(size), scale_(scale) {}

Rect Screen::bounds() const {
  base::MutexLock lock(mutex_);
  return Rect{Point{}, size_};
}

Rect Screen::nativeBounds() const {
  base::MutexLock lock(mutex_);
  double shorter = size_.width < size_.height ? size_.width : size_.height;
  double longer = size_.width < size_.height ? size_.height : size_.width;
  return Rect{Point{}, Size{shorter * scale_, longer * scale_}};
}

void Screen::setSize(Size size) {
  base::MutexLock lock(mutex_);
  size_ = size;
}

}  // namespace tessera::ui
