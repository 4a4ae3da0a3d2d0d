// HeadlessDemo: what the program does when there is no display (or when
// asked with --headless), until the camera screen exists: a short scripted
// run of the camera chain in an offscreen window. It starts the camera (the
// built-in scene when there is no webcam), lets it run for a second (and on
// until the window has shown the chain's first frames), saves a screenshot of
// the window as "Documents/Screenshot.png", takes a photo into the photo
// library, records about two seconds of video, and prints where each of them
// went.
//
// Thread-safety: main thread only; it runs the main run loop while it waits.
#pragma once

namespace tessera {

// Runs the script. Returns 0 when every step worked, else 1 (the step that
// failed is printed on stderr).
int runHeadlessDemo();

}  // namespace tessera
