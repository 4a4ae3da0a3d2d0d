// Where a window of the window system is on the desktop, as the display
// server has it now. SDL's own figure (SDL_GetWindowPosition) lags behind a
// move made by another program where no window manager runs: what is placed
// over the window from it lands beside it. Not part of the interface; used
// by WebView.
//
// Thread-safety: main thread only.
#pragma once

namespace tessera::ui::internal {

// The top-left corner of the SDL window `sdlWindow` (an SDL_Window*) in the
// desktop's units: asked of the X server when the window is an X11 one and
// GTK has opened the display (as web views do), else SDL's figure.
void desktopPosition(void* sdlWindow, int* x, int* y);

}  // namespace tessera::ui::internal
