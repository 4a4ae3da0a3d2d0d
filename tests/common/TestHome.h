// The temporary home folder each test runs in. Thread-compatible: called from
// the test's main thread only.
#pragma once

#include <string>

namespace tessera::test {

// Makes a new empty folder, points TESSERA_HOME at it and returns its path.
// A second new folder, beside it, becomes the device keychain
// (TESSERA_DEVICE_KEYCHAIN), which outlives the home as a device's keychain
// outlives the application's data.
std::string resetHome();
// The current test's device keychain folder ("" before the first test).
const std::string& deviceKeychainPath();
// The current test's home folder ("" before the first test starts).
const std::string& homePath();
// Removes the current test's home folder and device keychain folder and
// everything in them.
void removeHome();

}  // namespace tessera::test
