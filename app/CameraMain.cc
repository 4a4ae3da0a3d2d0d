#include "app/CameraMain.h"

#include <cstring>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/HeadlessDemo.h"
#include "platform/base/Environment.h"
#include "platform/base/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Process.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Application.h"

namespace tessera {

int cameraMain(int argc, char** argv) {
  system::setArguments(argc, argv);
  bool headless = !ui::displayAvailable();
  for (int i = 1; i < argc; ++i) headless = headless || std::strcmp(argv[i], "--headless") == 0;
  // A home that cannot hold our files is named at once, with what to do
  // about it, not at the first save that fails. The services then say once
  // each what they cannot keep.
  if (std::optional<std::string> problem = system::homeDirectoryProblem()) {
    const char* remedy = base::nonEmptyEnvironmentVariable("TESSERA_HOME")
                             ? " Point TESSERA_HOME at a folder you can write to, or unset it to use the default "
                               "home ($XDG_DATA_HOME/tessera or ~/.local/share/tessera)."
                             : " Make it a folder you can write to, or set TESSERA_HOME to one.";
    base::Log::write(base::LogLevel::Error, *problem + remedy);
    // No home at all: nothing may be written in a folder shared with others
    // in its place.
    if (foundation::homeDirectoryPath().empty()) return 1;
  } else if (const system::HomeHoldResult hold = system::holdHome(); hold.hold == system::HomeHold::kHeldByAnother) {
    // One camera per home, held before anything of the home is read or
    // cleared: a second launch must not take the state from under the
    // first. (A home named above keeps nothing: it is not held either.)
    // Started from a desktop menu, its line reaches no terminal anyone
    // sees: the window says it where the user looks.
    if (!headless) ui::showMessageWindow(hold.message);
    return system::kHomeInUseExitStatus;
  }
  if (headless) {
    // The window system draws offscreen even when a display is there.
    ui::useOffscreenWindowSystem();
    return runHeadlessDemo();
  }
  return applicationMain(argc, argv);
}

}  // namespace tessera
