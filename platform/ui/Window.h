// Window: the root of a view tree shown on the screen. It owns the root view
// controller's view, hands touches to views and gesture recognizers, and is
// drawn with OpenGL ES by the window system (see Application.h): in a real
// window on the desktop when there is a display, in an offscreen window of
// the same size when there is none. Either way the drawn pixels can be read
// back (snapshot()).
//
// On the desktop the window keeps its points (the screen's bounds) and its
// portrait layout whatever its size: they are drawn at the largest scale that
// fits its surface, centred, and the rest of the surface is black. The window
// opens as large as the display's usable area allows; when resized it scales
// the same way instead of showing more or less of the tree. Touches map back
// through the same scale.
//
// Touches: a touch goes to the deepest view under it that takes touches and
// to the gesture recognizers of that view and of the views around it (not
// those whose gesture an enabled control under the touch answers itself,
// such as a tap on a button). When a recognizer recognizes its gesture, the
// view's touches are cancelled. The window system turns the mouse, fingers
// and Ctrl+wheel into touches; a test or a headless program injects them.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

namespace tessera::ui {

class Screen;
class ViewController;

// Posted on the default notification center, on the main thread, with the
// window that stopped being the key window as the object, when another
// window becomes key (makeKeyAndVisible()).
inline constexpr const char* kWindowDidResignKeyNotification = "WindowDidResignKeyNotification";

namespace internal {
class Backend;
class Compositor;
struct NativeWindow;
}

class Window : public View {
 public:
  explicit Window(Rect frame);
  ~Window() override;

  // A window of `frame` (the screen's bounds when zero).
  static std::shared_ptr<Window> create(Rect frame = Rect{});

  // Sets the controller whose view fills the window. When the window is
  // visible the old controller's view disappears and the new one appears.
  std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
  void setRootViewController(std::shared_ptr<ViewController> controller);
  // Shows the window (its root controller's view appears) and makes it the
  // application's key window: the one that gets the keys, whose size the
  // screen follows, and over which message boxes open.
  void makeKeyAndVisible();
  bool isKeyWindow() const;
  bool isVisible() const { return visible_; }
  std::shared_ptr<Screen> screen() const;

  // Lays the tree out and draws it now, then returns the drawn pixels (RGBA,
  // rows from the top, at the scale the window is drawn at: the screen's
  // offscreen, the one that fits the desktop window otherwise). The null
  // image when the window is not visible or there is no window system.
  Image snapshot();
  // Asks for the window to be drawn again soon (on the main queue).
  void scheduleRender();
  // Lays out and draws the window now if something changed since the last
  // time; what scheduleRender() leads to.
  void renderIfNeeded();
  // How many times the window was drawn.
  uint64_t renderCount() const { return renderCount_; }

  // Hands one touch event to the window, as the window system does for the
  // mouse, fingers and pinches: `identifier` names the finger from Began to
  // Ended or Cancelled; `location` is in the window's coordinates (points).
  // A Moved, Ended or Cancelled of an unknown finger is ignored.
  void injectTouch(int64_t identifier, TouchPhase phase, Point location);

  // View.
  void layoutSubviews() override;

 private:
  friend class Application;
  friend class ViewController;
  friend class internal::Backend;
  friend class internal::Compositor;
  friend class WebView;  // places its desktop window over its own place
  struct ActiveTouch;
  // Where the window's points are drawn in its surface: `scale` pixels per
  // point, from (x, y) pixels off its top-left corner, width x height pixels.
  struct Placement {
    double scale = 1.0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  Placement placement() const;
  // A position in the surface (pixels from its top-left corner) in points.
  Point pointForPixel(Point pixel) const;

  // Views that fill the window (the root controller's and presented
  // controllers' views): layout gives them the window's bounds.
  void addFillingSubview(const std::shared_ptr<View>& view);
  void attachNative();
  void detachNative();
  // The quit: the window and what sits over it on the desktop (a web view's
  // page) leave the screen now, and the desktop window is destroyed, not
  // withdrawn; the window is no longer visible and draws no more.
  void destroyForQuit();
  void resizeToScreen();
  // The desktop window was resized (or moved): draw the same points at its
  // new scale, and place what sits over it again.
  void nativeResized();
  void deliver(ActiveTouch& active, TouchPhase phase);
  void render();

  std::shared_ptr<ViewController> rootViewController_;
  bool visible_ = false;
  bool renderScheduled_ = false;
  bool dirty_ = true;
  uint64_t renderCount_ = 0;
  std::unique_ptr<internal::NativeWindow> native_;
  std::vector<std::weak_ptr<View>> fillingViews_;
  std::map<int64_t, std::shared_ptr<ActiveTouch>> touches_;
  double lastTapTime_ = -1.0;
  Point lastTapLocation_;
  int64_t lastTapCount_ = 0;
};

}  // namespace tessera::ui
