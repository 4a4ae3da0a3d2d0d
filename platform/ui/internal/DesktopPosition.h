// Where a window of the window system is on the desktop, as the display
// server has it now, and how a desktop window of GTK is tied to it. SDL's own
// figure (SDL_GetWindowPosition) lags behind a move made by another program
// where no window manager runs: what is placed over the window from it lands
// beside it. Not part of the interface; used by WebView.
//
// Thread-safety: main thread only.
#pragma once

namespace tessera::ui::internal {

// The top-left corner of the SDL window `sdlWindow` (an SDL_Window*) in the
// desktop's units: asked of the X server when the window is an X11 one and
// GTK has opened the display (as web views do), else SDL's figure.
void desktopPosition(void* sdlWindow, int* x, int* y);

// Makes the GTK window `gtkWindow` (a GtkWindow*) belong to the SDL window
// `sdlWindow` (transient for it, where both are X11 windows): the window
// manager keeps it above that window, and above no other program's. Returns
// the owner's foreign GdkWindow (a GdkWindow*, referenced: the caller
// releases it with g_object_unref), or null when nothing was done.
void* makeTransientFor(void* gtkWindow, void* sdlWindow);

}  // namespace tessera::ui::internal
