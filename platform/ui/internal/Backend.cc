#include "platform/ui/internal/Backend.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/base/Environment.h"
#include "platform/dispatch/Queue.h"
#include "platform/gl/Context.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Compositor.h"
#include "platform/ui/internal/NoticeText.h"
#include "platform/ui/internal/UILog.h"
#include "platform/ui/internal/WindowSurfaceLock.h"

namespace tessera::ui::internal {
namespace {

std::atomic<bool> started{false};
std::atomic<bool> glShared{false};

// Touch identifiers of the mouse and of the two synthesised pinch fingers;
// fingers of a touch screen use their own (positive) identifiers.
constexpr int64_t kMouseTouch = -1;
constexpr int64_t kPinchTouchA = -2;
constexpr int64_t kPinchTouchB = -3;
// The pinch made with Ctrl and the wheel: two fingers this far apart, each
// wheel step scaling the distance by kPinchStep, lifted after a pause.
constexpr double kPinchStartDistance = 100.0;
constexpr double kPinchStep = 1.1;
constexpr double kPinchIdleSeconds = 0.3;

std::map<uint32_t, Window*>& nativeWindows() {
  static auto* windows = new std::map<uint32_t, Window*>;
  return *windows;
}

std::string windowTitle() {
  foundation::Value name = system::Bundle::main()->objectForInfoDictionaryKey("CFBundleName");
  return name.isString() ? name.asString() : std::string("Tessera");
}

// The EGL surface SDL made for `window`: SDL keeps it to itself, so make the
// probe context current with the window once and ask EGL.
void* surfaceOf(SDL_Window* window, SDL_GLContext context) {
  if (SDL_GL_MakeCurrent(window, context) != 0) {
    uiLog("Cannot use the window's GL surface: %s", SDL_GetError());
    return nullptr;
  }
  EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
  SDL_GL_MakeCurrent(window, nullptr);
  return surface == EGL_NO_SURFACE ? nullptr : surface;
}

}  // namespace

bool windowSystemStarted() { return started.load(std::memory_order_acquire); }
bool windowsShareGL() { return glShared.load(std::memory_order_acquire); }

// Constant-initialised, and nothing to do at exit: usable at any time.
gl::DriverInnerMutex windowSurfaceMutex;

Backend& Backend::shared() {
  // Never destroyed: SDL keeps running until the process ends.
  static Backend* backend = new Backend;
  return *backend;
}

Backend::Backend() {
  // EGL also on X11, so that the windows' display can be the contexts' one.
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  // Fingers and the mouse each become touches of their own; no copies.
  SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
  SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // A click on a window that is not the active one acts as it would on the
  // active one (and activates it, by the desktop's doing): left to itself,
  // SDL drops the click that activates a window, and the first click on the
  // shutter of a camera behind another window would take no photo.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // Left to itself, SDL falls back to its offscreen driver when the
  // desktop's display cannot be opened (a refused or lost connection), and
  // the program runs with windows nobody sees. Offscreen drawing is had only
  // by asking for it (SDL_VIDEODRIVER); an empty one asks for nothing.
  if (!base::nonEmptyEnvironmentVariable("SDL_VIDEODRIVER")) SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11,wayland", SDL_HINT_OVERRIDE);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    const std::string x11 = base::environmentVariable("DISPLAY").value_or("");
    const std::string wayland = base::environmentVariable("WAYLAND_DISPLAY").value_or("");
    uiLog("No window system: the display cannot be opened (DISPLAY \"%s\", WAYLAND_DISPLAY \"%s\"): %s",
          x11.c_str(), wayland.c_str(), SDL_GetError());
    started.store(true, std::memory_order_release);
    return;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  headless_ = driver == nullptr || std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
  if (SDL_GL_LoadLibrary(nullptr) != 0) {
    uiLog("No OpenGL ES for windows: %s", SDL_GetError());
    started.store(true, std::memory_order_release);
    return;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

  SDL_Window* probe = SDL_CreateWindow("", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  SDL_GLContext context = probe != nullptr ? SDL_GL_CreateContext(probe) : nullptr;
  if (context == nullptr) {
    uiLog("No OpenGL ES for windows: %s", SDL_GetError());
    if (probe != nullptr) SDL_DestroyWindow(probe);
    started.store(true, std::memory_order_release);
    return;
  }
  video_ = true;
  sdlContext_ = context;
  EGLDisplay display = eglGetCurrentDisplay();
  EGLConfig config = nullptr;
  if (display != EGL_NO_DISPLAY) {
    EGLint configID = 0, count = 0;
    eglQueryContext(display, eglGetCurrentContext(), EGL_CONFIG_ID, &configID);
    const EGLint attributes[] = {EGL_CONFIG_ID, configID, EGL_NONE};
    if (!eglChooseConfig(display, attributes, &config, 1, &count) || count < 1) config = nullptr;
  }
  SDL_GL_MakeCurrent(probe, nullptr);
  SDL_DestroyWindow(probe);
  if (display != EGL_NO_DISPLAY && config != nullptr) {
    std::string error;
    sharesGL_ = gl::adoptDisplay(display, config, &error);
    eglDisplay_ = display;
    if (!sharesGL_) uiLog("Windows copy GL frames through memory: %s", error.c_str());
  } else {
    uiLog("Windows copy GL frames through memory: the window system does not draw with EGL");
  }
  glShared.store(sharesGL_, std::memory_order_release);
  started.store(true, std::memory_order_release);
}

Backend::Placement Backend::placementFor(Size points, int display, DesktopFrame frame) const {
  Placement placement;
  double scale = Screen::mainScreen()->scale();
  SDL_Rect area{};
  const bool fit = !headless_ && points.width > 0.0 && points.height > 0.0 &&
                   SDL_GetDisplayUsableBounds(display, &area) == 0 && area.w > frame.left + frame.right &&
                   area.h > frame.top + frame.bottom;
  if (!fit) {
    placement.width = std::max(1, static_cast<int>(std::lround(points.width * scale)));
    placement.height = std::max(1, static_cast<int>(std::lround(points.height * scale)));
    return placement;
  }
  // The points keep their aspect: the largest such window whose frame fits.
  const int width = area.w - frame.left - frame.right;
  const int height = area.h - frame.top - frame.bottom;
  scale = std::min(width / points.width, height / points.height);
  placement.width = std::clamp(static_cast<int>(std::floor(points.width * scale + 1e-6)), 1, width);
  placement.height = std::clamp(static_cast<int>(std::floor(points.height * scale + 1e-6)), 1, height);
  placement.x = area.x + frame.left + (width - placement.width) / 2;
  placement.y = area.y + frame.top + (height - placement.height) / 2;
  placement.centred = false;
  return placement;
}

std::unique_ptr<NativeWindow> Backend::createWindow(Window* owner, Size points) {
  if (!video_) return nullptr;
  Placement placement = placementFor(points, 0, DesktopFrame{});
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN;
  SDL_Window* window =
      SDL_CreateWindow(windowTitle().c_str(), placement.centred ? SDL_WINDOWPOS_CENTERED : placement.x,
                       placement.centred ? SDL_WINDOWPOS_CENTERED : placement.y, placement.width, placement.height,
                       flags);
  if (window == nullptr) {
    uiLog("Cannot make a window: %s", SDL_GetError());
    return nullptr;
  }
  auto native = std::make_unique<NativeWindow>();
  native->window = window;
  native->windowID = SDL_GetWindowID(window);
  native->surface = surfaceOf(window, static_cast<SDL_GLContext>(sdlContext_));
  nativeWindows()[native->windowID] = owner;
  fitToDisplay(*native, points);
  SDL_GL_GetDrawableSize(window, &native->pixelWidth, &native->pixelHeight);
  return native;
}

void Backend::fitToDisplay(NativeWindow& native, Size points) {
  if (headless_) return;
  // The desktop's frame (title bar, borders) is known once the manager has
  // framed the shown window; the window and its frame together must fit the
  // usable area (a manager's panels left out), and the window is placed by
  // its client area, the frame around it. Only a new window waits for it: a
  // manager that never tells would hold every resize otherwise.
  auto* window = static_cast<SDL_Window*>(native.window);
  native.frame = native.frame ? currentDesktopFrame(window).value_or(*native.frame) : framedDesktopFrame(window);
  const DesktopFrame frame = *native.frame;
  const int display = std::max(0, SDL_GetWindowDisplayIndex(window));
  Placement placement = placementFor(points, display, frame);
  int width = 0, height = 0, x = 0, y = 0;
  SDL_GetWindowSize(window, &width, &height);
  SDL_GetWindowPosition(window, &x, &y);
  if (width != placement.width || height != placement.height) SDL_SetWindowSize(window, placement.width, placement.height);
  if (!placement.centred && (x != placement.x || y != placement.y)) {
    SDL_SetWindowPosition(window, placement.x, placement.y);
  }
}

void Backend::destroyWindow(std::unique_ptr<NativeWindow>& native) {
  if (!native) return;
  // No producer may draw into the surface once it is gone.
  Compositor::shared().forget(*native);
  nativeWindows().erase(native->windowID);
  if (pinch_.active && pinch_.windowID == native->windowID) pinch_.active = false;
  SDL_DestroyWindow(static_cast<SDL_Window*>(native->window));
  native.reset();
}

void Backend::resizeWindow(std::unique_ptr<NativeWindow>& native, Window* owner, Size points) {
  if (!native) return;
  if (headless_) {
    Placement placement = placementFor(points, 0, DesktopFrame{});
    if (native->pixelWidth == placement.width && native->pixelHeight == placement.height) return;
    // Offscreen surfaces keep the size they were made with: make the window
    // anew.
    destroyWindow(native);
    native = createWindow(owner, points);
    return;
  }
  fitToDisplay(*native, points);
  SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(native->window), &native->pixelWidth, &native->pixelHeight);
}

void Backend::refreshSize(NativeWindow& native) {
  SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(native.window), &native.pixelWidth, &native.pixelHeight);
}

Window* Backend::windowForID(uint32_t windowID) const {
  auto found = nativeWindows().find(windowID);
  return found == nativeWindows().end() ? nullptr : found->second;
}

Point Backend::toPoints(Window* window, double x, double y) const {
  // SDL reports positions in window units, which may differ from pixels.
  SDL_Window* sdlWindow = SDL_GetWindowFromID(window->native_->windowID);
  int width = 0, height = 0;
  SDL_GetWindowSize(sdlWindow, &width, &height);
  const NativeWindow& native = *window->native_;
  if (width > 0 && height > 0) {
    x *= static_cast<double>(native.pixelWidth) / width;
    y *= static_cast<double>(native.pixelHeight) / height;
  }
  return window->pointForPixel(Point{x, y});
}

void Backend::pinch(Window* window, Point centre, double factor) {
  if (!pinch_.active || pinch_.windowID != window->native_->windowID) {
    endPinch();
    pinch_.active = true;
    pinch_.windowID = window->native_->windowID;
    // Both fingers must come down inside the window to take part.
    Rect bounds = window->bounds();
    pinch_.distance = std::min(kPinchStartDistance, bounds.size.width / 2.0);
    double margin = pinch_.distance / 2.0 + 1.0;
    pinch_.centre = Point{std::clamp(centre.x, margin, std::max(margin, bounds.size.width - margin)),
                          std::clamp(centre.y, 1.0, std::max(1.0, bounds.size.height - 1.0))};
    Point c = pinch_.centre;
    window->injectTouch(kPinchTouchA, TouchPhase::Began, Point{c.x - pinch_.distance / 2, c.y});
    window->injectTouch(kPinchTouchB, TouchPhase::Began, Point{c.x + pinch_.distance / 2, c.y});
  }
  pinch_.distance *= factor;
  window->injectTouch(kPinchTouchA, TouchPhase::Moved, Point{pinch_.centre.x - pinch_.distance / 2, pinch_.centre.y});
  window->injectTouch(kPinchTouchB, TouchPhase::Moved, Point{pinch_.centre.x + pinch_.distance / 2, pinch_.centre.y});
  uint64_t generation = ++pinch_.generation;
  dispatch::Queue::main()->after(kPinchIdleSeconds, [this, generation] {
    if (pinch_.generation == generation) endPinch();
  });
}

void Backend::endPinch() {
  if (!pinch_.active) return;
  pinch_.active = false;
  Window* window = windowForID(pinch_.windowID);
  if (window == nullptr) return;
  window->injectTouch(kPinchTouchA, TouchPhase::Ended, Point{pinch_.centre.x - pinch_.distance / 2, pinch_.centre.y});
  window->injectTouch(kPinchTouchB, TouchPhase::Ended, Point{pinch_.centre.x + pinch_.distance / 2, pinch_.centre.y});
}

void Backend::pumpEvents() {
  if (!video_) return;
  std::shared_ptr<Application> application = Application::sharedApplication();
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    switch (event.type) {
      case SDL_QUIT:
        application->terminate();
        break;
      case SDL_WINDOWEVENT: {
        Window* window = windowForID(event.window.windowID);
        if (window == nullptr) break;
        switch (event.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            application->windowClosed(window);
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          // Moved: what sits over the window on the desktop (a web view's
          // page) is placed again.
          case SDL_WINDOWEVENT_MOVED:
            window->nativeResized();
            break;
          case SDL_WINDOWEVENT_EXPOSED:
            window->scheduleRender();
            window->dirty_ = true;
            break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            application->becomeActive();
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            application->resignActive();
            break;
          case SDL_WINDOWEVENT_MINIMIZED:
            application->enterBackground();
            break;
          case SDL_WINDOWEVENT_RESTORED:
            application->enterForeground();
            break;
          default:
            break;
        }
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        Window* window = windowForID(event.button.windowID);
        if (window == nullptr || event.button.which == SDL_TOUCH_MOUSEID || event.button.button != SDL_BUTTON_LEFT) break;
        bool down = event.type == SDL_MOUSEBUTTONDOWN;
        if (down == mouseDown_) break;
        mouseDown_ = down;
        window->injectTouch(kMouseTouch, down ? TouchPhase::Began : TouchPhase::Ended,
                            toPoints(window, event.button.x, event.button.y));
        break;
      }
      case SDL_MOUSEMOTION: {
        Window* window = windowForID(event.motion.windowID);
        if (window == nullptr || !mouseDown_ || event.motion.which == SDL_TOUCH_MOUSEID) break;
        window->injectTouch(kMouseTouch, TouchPhase::Moved, toPoints(window, event.motion.x, event.motion.y));
        break;
      }
      case SDL_MOUSEWHEEL: {
        Window* window = windowForID(event.wheel.windowID);
        if (window == nullptr || (SDL_GetModState() & KMOD_CTRL) == 0 || event.wheel.preciseY == 0.0f) break;
        int x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        pinch(window, toPoints(window, x, y), std::pow(kPinchStep, static_cast<double>(event.wheel.preciseY)));
        break;
      }
      case SDL_FINGERDOWN:
      case SDL_FINGERMOTION:
      case SDL_FINGERUP: {
        SDL_Window* focus = SDL_GetKeyboardFocus();
        Window* window = focus != nullptr ? windowForID(SDL_GetWindowID(focus)) : nullptr;
        if (window == nullptr) break;
        TouchPhase phase = event.type == SDL_FINGERDOWN   ? TouchPhase::Began
                           : event.type == SDL_FINGERUP   ? TouchPhase::Ended
                                                          : TouchPhase::Moved;
        // Finger identifiers are non-negative; ours for the mouse and the
        // pinch are negative.
        int64_t identifier = event.tfinger.fingerId < 0 ? -event.tfinger.fingerId + 16 : event.tfinger.fingerId;
        window->injectTouch(identifier, phase,
                            window->pointForPixel(Point{event.tfinger.x * window->native_->pixelWidth,
                                                        event.tfinger.y * window->native_->pixelHeight}));
        break;
      }
      case SDL_KEYDOWN:
        if ((event.key.keysym.mod & KMOD_CTRL) != 0 && event.key.repeat == 0) {
          if (event.key.keysym.sym == SDLK_LEFT) Device::currentDevice()->turn(false);
          if (event.key.keysym.sym == SDLK_RIGHT) Device::currentDevice()->turn(true);
        }
        break;
      case SDL_KEYUP:
        if (event.key.keysym.sym == SDLK_LCTRL || event.key.keysym.sym == SDLK_RCTRL) endPinch();
        break;
      default:
        break;
    }
  }
}

void Backend::showMessageBox(const std::string& title, const std::string& message) {
  if (!video_ || headless_) return;
  SDL_Window* parent = nullptr;
  if (std::shared_ptr<Window> key = Application::sharedApplication()->keyWindow()) {
    if (key->native_) parent = static_cast<SDL_Window*>(key->native_->window);
  }
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), message.c_str(), parent) != 0) {
    uiLog("Cannot show the message box: %s", SDL_GetError());
  }
}

bool Backend::showMessageBoxWithoutWindows(const std::string& message) {
  // SDL shows a message box with no parent before its video starts, on
  // the display the environment names.
  // Laid out to the screen's width: the window takes the width of the
  // text's longest line.
  const std::string text = noticeTextForScreen(message);
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, windowTitle().c_str(), text.c_str(), nullptr) != 0) {
    uiLog("Cannot show the message box: %s", SDL_GetError());
    return false;
  }
  return true;
}

}  // namespace tessera::ui::internal
