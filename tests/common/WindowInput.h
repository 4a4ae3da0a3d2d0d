// Driving a real SDL window from a test, the way a user's pointer does: find
// the window the program shows and push button events into SDL's queue,
// which the UI backend reads at its next pump.
//
// Thread-safety: SDL's event queue takes pushes from any thread; the window
// lookup belongs on the thread that runs the UI.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

namespace tessera::test {

// The one window shown (the first SDL window id that names one), or null.
inline SDL_Window* onlyWindow() {
  SDL_Window* shown = nullptr;
  for (Uint32 id = 1; id < 64 && shown == nullptr; ++id) shown = SDL_GetWindowFromID(id);
  return shown;
}

// A left button going down (or up) at window point (x, y).
inline void pushButton(SDL_Window* window, bool down, int x, int y) {
  SDL_Event event{};
  event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  event.button.windowID = SDL_GetWindowID(window);
  event.button.button = SDL_BUTTON_LEFT;
  event.button.x = x;
  event.button.y = y;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

}  // namespace tessera::test
