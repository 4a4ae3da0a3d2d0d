// CameraMain: the camera program's entry point, as main() runs it: a home
// that cannot be used is named first, then the camera screen opens in a
// window when there is a display, else (or with --headless) the short
// scripted demo of HeadlessDemo.h runs.
//
// Thread-safety: the main thread, once per process.
#pragma once

namespace tessera {

// Returns the program's exit status.
int cameraMain(int argc, char** argv);

}  // namespace tessera
