// Touch: one finger (or the mouse button, or a synthesised finger of a pinch
// made with Ctrl and the wheel) on a window, from the moment it comes down
// until it is lifted or cancelled. The window updates the same object at each
// phase; views and gesture recognizers receive it in their touch methods.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ui/Geometry.h"

namespace tessera::ui {

class View;
class Window;

enum class TouchPhase : int64_t {
  Began = 0,
  Moved = 1,
  Stationary = 2,
  Ended = 3,
  Cancelled = 4,
};

class Touch {
 public:
  Touch() = default;
  Touch(const Touch&) = delete;
  Touch& operator=(const Touch&) = delete;

  // Where the touch is now and was at its previous phase, in `view`'s
  // coordinates (the window's when `view` is null).
  Point locationInView(const View* view) const;
  Point previousLocationInView(const View* view) const;
  TouchPhase phase() const { return phase_; }
  // Seconds on the animation clock (see View.h) when the phase changed.
  double timestamp() const { return timestamp_; }
  // 1 for a single tap; counts quick taps at the same place.
  int64_t tapCount() const { return tapCount_; }
  // The view the touch came down on (null when it hit no view), and its window.
  std::shared_ptr<View> view() const { return view_.lock(); }
  std::shared_ptr<Window> window() const { return window_.lock(); }

 private:
  friend class Window;
  int64_t identifier_ = 0;
  TouchPhase phase_ = TouchPhase::Began;
  Point location_;          // in the window
  Point previousLocation_;  // in the window
  double timestamp_ = 0.0;
  int64_t tapCount_ = 1;
  std::weak_ptr<View> view_;
  std::weak_ptr<Window> window_;
};

}  // namespace tessera::ui
