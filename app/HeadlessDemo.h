// HeadlessDemo: what the program does when there is no display (or when
// asked with --headless): a short scripted run of the camera screen in an
// offscreen window. It launches the application as the entry point does
// (the camera starts on the built-in scene when there is no webcam), waits
// for the screen's first frames, changes the settings through the screen's
// controls (a tap to the next colour mode, the settings panel with the
// pixel-size slider and the shape picker), takes a photo with the shutter,
// switches to video and records about two seconds, saves a screenshot of
// the screen as "Documents/Screenshot.png", and prints where the photo, the
// movie and the screenshot went. It ends as a closed window does: the
// application resigns active and terminates, and its orderly end runs
// (ui::Application), so the services drain and the engine gets its chance
// to upload. A SIGTERM or Ctrl+C ends the script early the same way.
//
// Thread-safety: main thread only; it runs the main run loop while it waits.
#pragma once

namespace tessera {

// Runs the script and the orderly end. Returns 0 when every step worked,
// else 1 (the step that failed, or the quit that stopped it, is printed on
// stderr).
int runHeadlessDemo();

}  // namespace tessera
