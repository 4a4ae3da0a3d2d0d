// Entry point: the camera screen in a window when there is a display, else
// (or with --headless) the short scripted demo of app/HeadlessDemo.h.
#include <cstring>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/HeadlessDemo.h"
#include "platform/base/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/system/Process.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Application.h"

int main(int argc, char** argv) {
  tessera::system::setArguments(argc, argv);
  // A home that cannot hold our files is named at once, not at the first
  // save that fails.
  if (std::optional<std::string> problem = tessera::system::homeDirectoryProblem()) {
    tessera::base::Log::write(tessera::base::LogLevel::Error, *problem);
    // No home at all: nothing may be written in a folder shared with others
    // in its place.
    if (tessera::foundation::homeDirectoryPath().empty()) return 1;
  }
  bool headless = !tessera::ui::displayAvailable();
  for (int i = 1; i < argc; ++i) headless = headless || std::strcmp(argv[i], "--headless") == 0;
  if (headless) {
    // The window system draws offscreen even when a display is there.
    tessera::ui::useOffscreenWindowSystem();
    return tessera::runHeadlessDemo();
  }
  return tessera::applicationMain(argc, argv);
}
