// The window system under platform/ui: SDL video with OpenGL ES windows on
// EGL. Not part of the interface; used by Window, Application, Screen,
// GLLayer and AlertView.
//
// At start it makes one probe context with SDL to learn SDL's EGL display and
// configuration and hands them to platform/gl (gl::adoptDisplay), so that
// every GL context of the process lives on the display the windows are
// drawn on and can share textures with them. SDL's GL library is loaded once
// more than SDL itself counts and never unloaded: unloading would terminate
// that display under the contexts living on it.
//
// Thread-safety: main thread only, except the two flag queries at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Geometry.h"
#include "platform/ui/internal/DesktopPosition.h"

namespace tessera::ui {
class Window;
}

namespace tessera::ui::internal {

// An SDL window with its EGL surface.
struct NativeWindow {
  void* window = nullptr;   // SDL_Window*
  void* surface = nullptr;  // EGLSurface of the window (what SDL draws into)
  uint32_t windowID = 0;
  int pixelWidth = 0;
  int pixelHeight = 0;
  // The window manager's frame around the window, once waited for (at the
  // window's first fit): later fits read it again without waiting, and keep
  // this one while the manager tells none.
  std::optional<DesktopFrame> frame;
};

class Backend {
 public:
  // Starts SDL video on first use. REQUIRES: main thread.
  static Backend& shared();

  // SDL video runs (windows can be made and drawn).
  bool hasVideo() const { return video_; }
  // The offscreen driver: no display, events only injected.
  bool isHeadless() const { return headless_; }
  // Contexts made by platform/gl live on the windows' EGL display.
  bool sharesGL() const { return sharesGL_; }
  void* eglDisplay() const { return eglDisplay_; }
  // The SDL context used to find window surfaces; it also draws the windows
  // when contexts cannot be shared.
  void* sdlContext() const { return sdlContext_; }

  // A window for `owner` that shows `points`: on a display, the largest
  // window of their aspect that fits the display's usable area (its frame
  // included, when the desktop tells its size), centred there; offscreen,
  // the points at the screen's scale. Null without video.
  std::unique_ptr<NativeWindow> createWindow(Window* owner, Size points);
  void destroyWindow(std::unique_ptr<NativeWindow>& native);
  // Sizes the window for `points` again, as createWindow() does (making its
  // surface anew when the driver cannot resize one).
  void resizeWindow(std::unique_ptr<NativeWindow>& native, Window* owner, Size points);

  // Reads the window's drawable size in pixels again (after a resize).
  void refreshSize(NativeWindow& native);
  // Hands the events SDL has gathered to the application and its windows.
  void pumpEvents();
  // The desktop's message box, when there is a display.
  void showMessageBox(const std::string& title, const std::string& message);
  // The same without the window system started (and without starting it):
  // titled with the application's name, waits for the user to close it.
  // False when no display shows it.
  static bool showMessageBoxWithoutWindows(const std::string& message);

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

 private:
  Backend();
  Window* windowForID(uint32_t windowID) const;
  // The window size (in the desktop's units) for `points`, and where it
  // goes: the usable area's centre, or anywhere offscreen.
  struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool centred = true;  // no area known: let the window system centre it
  };
  Placement placementFor(Size points, int display, DesktopFrame frame) const;
  // Gives a shown window the placement its frame leaves room for.
  void fitToDisplay(NativeWindow& native, Size points);
  // A position in the window's desktop units, in its points.
  Point toPoints(Window* window, double x, double y) const;
  void pinch(Window* window, Point centre, double factor);
  void endPinch();

  bool video_ = false;
  bool headless_ = true;
  bool sharesGL_ = false;
  void* eglDisplay_ = nullptr;
  void* sdlContext_ = nullptr;
  bool mouseDown_ = false;
  struct Pinch {
    bool active = false;
    uint32_t windowID = 0;
    Point centre;
    double distance = 0.0;
    uint64_t generation = 0;
  } pinch_;
};

// Whether the window system has started, and whether windows can draw
// textures of other contexts (see GLLayer). Any thread.
bool windowSystemStarted();
bool windowsShareGL();

}  // namespace tessera::ui::internal
