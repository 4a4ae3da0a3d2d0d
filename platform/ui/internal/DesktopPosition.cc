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

namespace tessera::ui::internal {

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
  return owner;
#else
  (void)gtkWindow;
  (void)sdlWindow;
  return nullptr;
#endif
}

}  // namespace tessera::ui::internal
