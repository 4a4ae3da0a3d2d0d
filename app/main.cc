// Entry point: the camera screen in a window when there is a display, else
// (or with --headless) the short scripted demo of app/HeadlessDemo.h.
#include <cstring>

#include "app/AppDelegate.h"
#include "app/HeadlessDemo.h"
#include "platform/system/Process.h"
#include "platform/ui/Application.h"

int main(int argc, char** argv) {
  tessera::system::setArguments(argc, argv);
  bool headless = !tessera::ui::displayAvailable();
  for (int i = 1; i < argc; ++i) headless = headless || std::strcmp(argv[i], "--headless") == 0;
  if (headless) {
    // The window system draws offscreen even when a display is there.
    tessera::ui::useOffscreenWindowSystem();
    return tessera::runHeadlessDemo();
  }
  return tessera::applicationMain(argc, argv);
}
