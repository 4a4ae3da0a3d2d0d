// Where a window of the window system is on the desktop, as the display
// server has it now, the frame a window manager draws around it, and how a
// desktop window of GTK is tied to it. SDL's own
// figure (SDL_GetWindowPosition) lags behind a move made by another program
// where no window manager runs: what is placed over the window from it lands
// beside it. Not part of the interface; used by WebView and
// the window system (Backend).
//
// Thread-safety: main thread only.
#pragma once

#include <optional>

namespace tessera::ui::internal {

// The top-left corner of the SDL window `sdlWindow` (an SDL_Window*) in the
// desktop's units: asked of the X server when the window is an X11 one and
// GTK has opened the display (as web views do), else SDL's figure.
void desktopPosition(void* sdlWindow, int* x, int* y);

// The frame (title bar and borders) a window manager drew around the SDL
// window `sdlWindow`, in the desktop's units. A manager frames a window a
// moment after it is shown: this waits for the manager's word on the frame
// (its _NET_FRAME_EXTENTS) for about two seconds at most, on the calling
// thread, and lets SDL read it too, so that SDL places the window by its
// client area. No frame (all zero) without a manager, on another window
// system, or from a manager that never tells. Wait once per window: later
// ask currentDesktopFrame().
struct DesktopFrame {
  int top = 0, left = 0, bottom = 0, right = 0;
};
DesktopFrame framedDesktopFrame(void* sdlWindow);

// The frame as the manager tells it now, without waiting: no frame (all
// zero) where no manager runs or on another window system; none (keep the
// frame known) from a manager that has not told one.
std::optional<DesktopFrame> currentDesktopFrame(void* sdlWindow);

// How many times this process has waited in framedDesktopFrame() so far:
// what a test reads to see that a window waits for its frame only once.
int desktopFrameWaits();

// Makes the GTK window `gtkWindow` (a GtkWindow*) belong to the SDL window
// `sdlWindow` (transient for it, where both are X11 windows): the window
// manager keeps it above that window, and above no other program's; where
// no manager does, the GTK window puts itself back just above the SDL window
// whenever that is raised over it. Returns the owner's foreign GdkWindow (a
// GdkWindow*, referenced: the caller lets it go with releaseTransientOwner),
// or null when nothing was done.
void* makeTransientFor(void* gtkWindow, void* sdlWindow);

// Lets go of an owner `owner` that makeTransientFor returned for `gtkWindow`.
void releaseTransientOwner(void* gtkWindow, void* owner);

}  // namespace tessera::ui::internal
