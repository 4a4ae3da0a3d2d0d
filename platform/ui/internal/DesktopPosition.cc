#include "platform/ui/internal/DesktopPosition.h"

// Both bring in the X11 headers, whose macros (None, Bool, Status) stay in
// this file.
#include <SDL.h>
#include <SDL_syswm.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#endif

namespace tessera::ui::internal {
namespace {
// Main thread only, like everything here.
int frameWaits = 0;
}  // namespace

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

// How long a manager may take to frame a shown window: checks of its word
// on the frame, each after the next event of the window system or a short
// pause (a count, so that no clock a test holds still can stretch it).
constexpr int kFrameChecks = 200;
constexpr int kFrameCheckPauseMs = 10;

// A window manager runs on `display` when the root window names its check
// window, and that window names itself back.
bool managerRuns(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto checkWindowOf = [&](::Window window) -> ::Window {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window named = 0;
    if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
      named = *reinterpret_cast<const ::Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return named;
  };
  const ::Window named = checkWindowOf(DefaultRootWindow(display));
  if (named == 0) return false;
  // A check window left by a manager that has gone no longer exists: asking
  // it would fail as an X error, which Xlib reports by default by ending the
  // process, so its absence is read from the root's children instead.
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  bool alive = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !alive; ++i) alive = children[i] == named;
    if (children != nullptr) XFree(children);
  }
  return alive && checkWindowOf(named) == named;
}

// The frame the manager announced on `window`, when it has.
bool announcedFrame(Display* display, ::Window window, DesktopFrame* frame) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4,
                                        False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
                     data != nullptr && type == XA_CARDINAL && format == 32 && count == 4;
  if (found) {
    // Left, right, top, bottom; 32-bit items arrive as longs.
    const auto* sides = reinterpret_cast<const long*>(data);
    frame->left = static_cast<int>(sides[0]);
    frame->right = static_cast<int>(sides[1]);
    frame->top = static_cast<int>(sides[2]);
    frame->bottom = static_cast<int>(sides[3]);
  }
  if (data != nullptr) XFree(data);
  return found;
}

#if defined(GDK_WINDOWING_X11)
// Puts the shown GTK window `data` (a GtkWidget*) back above its owner when
// a ConfigureNotify of the owner finds the owner stacked over it among the
// root's children: no window manager then keeps a transient window above
// its owner (under a reparenting manager both sit in frames, and the manager
// keeps the order). Just above the owner, under any other program's window
// that covers both.
GdkFilterReturn keepAboveOwner(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer data) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != ConfigureNotify) return GDK_FILTER_CONTINUE;
  GdkWindow* own = gtk_widget_get_window(static_cast<GtkWidget*>(data));
  if (own == nullptr || !gdk_window_is_visible(own)) return GDK_FILTER_CONTINUE;
  Display* display = event->xconfigure.display;
  const ::Window owner = event->xconfigure.window;
  const ::Window page = gdk_x11_window_get_xid(own);
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return GDK_FILTER_CONTINUE;
  }
  // Bottom first.
  int ownerAt = -1, pageAt = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == owner) ownerAt = static_cast<int>(i);
    if (children[i] == page) pageAt = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  if (ownerAt < 0 || pageAt < 0 || pageAt > ownerAt) return GDK_FILTER_CONTINUE;
  // Either window may go meanwhile: what fails of that is no fault.
  GdkDisplay* gdkDisplay = gdk_window_get_display(own);
  gdk_x11_display_error_trap_push(gdkDisplay);
  XWindowChanges above{};
  above.sibling = owner;
  above.stack_mode = Above;
  XConfigureWindow(display, page, CWSibling | CWStackMode, &above);
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  return GDK_FILTER_CONTINUE;
}
#endif

}  // namespace
#endif

void desktopPosition(void* sdlWindow, int* x, int* y) {
  auto* window = static_cast<SDL_Window*>(sdlWindow);
  SDL_GetWindowPosition(window, x, y);
#if defined(GDK_WINDOWING_X11) && defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  // The window as GDK sees it on its own connection to the same server; the
  // origin is the server's translation of the window's corner to the root.
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, info.info.x11.window);
  if (foreign == nullptr) return;
  gdk_window_get_origin(foreign, x, y);
  g_object_unref(foreign);
#endif
}

DesktopFrame framedDesktopFrame(void* sdlWindow) {
  DesktopFrame frame;
#if defined(SDL_VIDEO_DRIVER_X11)
  auto* window = static_cast<SDL_Window*>(sdlWindow);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return frame;
  Display* display = info.info.x11.display;
  if (!managerRuns(display)) return frame;
  ++frameWaits;
  for (int check = 0; check < kFrameChecks; ++check) {
    if (announcedFrame(display, info.info.x11.window, &frame)) {
      // The property's change has reached SDL's queue with the answer: SDL
      // takes it in, and from now on places the window by its client area.
      SDL_PumpEvents();
      return frame;
    }
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, kFrameCheckPauseMs);
    SDL_PumpEvents();
  }
#else
  (void)sdlWindow;
#endif
  return frame;
}

std::optional<DesktopFrame> currentDesktopFrame(void* sdlWindow) {
  DesktopFrame frame;
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(static_cast<SDL_Window*>(sdlWindow), &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11) {
    return frame;
  }
  Display* display = info.info.x11.display;
  if (!managerRuns(display)) return frame;
  if (!announcedFrame(display, info.info.x11.window, &frame)) return std::nullopt;
#else
  (void)sdlWindow;
#endif
  return frame;
}

int desktopFrameWaits() { return frameWaits; }

void* makeTransientFor(void* gtkWindow, void* sdlWindow) {
#if defined(GDK_WINDOWING_X11) && defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(static_cast<SDL_Window*>(sdlWindow), &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11) {
    return nullptr;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  auto* widget = static_cast<GtkWidget*>(gtkWindow);
  gtk_widget_realize(widget);
  GdkWindow* own = gtk_widget_get_window(widget);
  GdkWindow* owner = gdk_x11_window_foreign_new_for_display(display, info.info.x11.window);
  if (own == nullptr || owner == nullptr) {
    if (owner != nullptr) g_object_unref(owner);
    return nullptr;
  }
  gdk_window_set_transient_for(own, owner);
  // Told of the owner's restacking on GTK's own connection.
  gdk_window_set_events(owner, static_cast<GdkEventMask>(gdk_window_get_events(owner) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(owner, keepAboveOwner, widget);
  return owner;
#else
  (void)gtkWindow;
  (void)sdlWindow;
  return nullptr;
#endif
}

void releaseTransientOwner(void* gtkWindow, void* owner) {
#if defined(GDK_WINDOWING_X11) && defined(SDL_VIDEO_DRIVER_X11)
  if (owner == nullptr) return;
  gdk_window_remove_filter(static_cast<GdkWindow*>(owner), keepAboveOwner, gtkWindow);
  g_object_unref(owner);
#else
  (void)gtkWindow;
  (void)owner;
#endif
}

}  // namespace tessera::ui::internal
