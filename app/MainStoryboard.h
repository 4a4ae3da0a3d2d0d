// The storyboard "Main": the camera screen ("ViewController", the initial
// screen) with its layout, outlets and actions, and the help screens
// ("Help", the overlay, and "helpWebView", the browser).
//
// Thread-safety: main thread only.
#pragma once

namespace tessera {

class ViewController;

inline constexpr const char* kMainStoryboardName = "Main";

// Registers "Main" (again, replacing an earlier one).
void registerMainStoryboard();

// Lays out the camera screen's views for the main screen, fills its outlets
// and connects every control and gesture to its action. Called from the
// screen's loadView().
void buildCameraScreen(ViewController& controller);

}  // namespace tessera
