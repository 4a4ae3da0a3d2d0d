// Entry point: the camera screen in a window when there is a display, else
// (or with --headless) the short scripted demo of app/HeadlessDemo.h.
#include <cstdlib>
#include <cstring>

#include "app/AppDelegate.h"
#include "app/HeadlessDemo.h"
#include "platform/system/Process.h"

namespace {

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  tessera::system::setArguments(argc, argv);
  bool headless = !hasDisplay();
  for (int i = 1; i < argc; ++i) headless = headless || std::strcmp(argv[i], "--headless") == 0;
  if (headless) {
    // The window system draws offscreen even when a display is there.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    return tessera::runHeadlessDemo();
  }
  return tessera::applicationMain(argc, argv);
}
