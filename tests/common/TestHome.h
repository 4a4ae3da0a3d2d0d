// The temporary home folder each test runs in. Thread-compatible: called from
// the test's main thread only.
#pragma once

#include <string>

namespace tessera::test {

// Makes a new empty folder, points TESSERA_HOME at it and returns its path.
std::string resetHome();
// The current test's home folder ("" before the first test starts).
const std::string& homePath();
// Removes the current test's home folder and everything in it.
void removeHome();

}  // namespace tessera::test
