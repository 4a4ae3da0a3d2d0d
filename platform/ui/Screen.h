// Screen: facts about the screen the application draws on. Its bounds are
// the size in points of the application's screen (375 x 667 at scale 2, a
// portrait phone, unless the interface turns to landscape, which swaps them);
// scale is pixels per point of that phone. A desktop window shows these
// points at whatever scale fits it (see Window.h); resizing it changes
// neither.
//
// The first use of mainScreen() starts the window system (see
// Application.h), so that the windows and the image pipeline's GL contexts
// can share textures; call it on the main thread before any GL context is
// made (Application does, and so does every view that draws with GL).
//
// Thread-safety: mainScreen() first on the main thread; then bounds() and
// scale() may be read from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/ui/Geometry.h"

namespace tessera::ui {

class Screen {
 public:
  static std::shared_ptr<Screen> mainScreen();

  Rect bounds() const;
  double scale() const { return scale_; }
  // The bounds in pixels, portrait (the phone's panel, not turned).
  Rect nativeBounds() const;

  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

 private:
  friend class Application;
  friend class Window;
  Screen(Size size, double scale);
  void setSize(Size size);

  mutable base::Mutex mutex_;
  Size size_ GUARDED_BY(mutex_);
  const double scale_;
};

}  // namespace tessera::ui
