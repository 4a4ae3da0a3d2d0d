// A display for tests of desktop windows (the web view): the one DISPLAY
// names, or, when none is set, a private Xvfb server started on first use and
// stopped when the test program exits.
#pragma once

namespace tessera::test {

// Sets DISPLAY to a working display and returns true; false when there is
// none and Xvfb cannot be started. Call before the first window opens.
bool ensureDisplay();

}  // namespace tessera::test
