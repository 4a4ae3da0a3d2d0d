/*
 * Keeps the current test's home and device keychain folders in two globals and publishes their
 * paths in the environment. Each reset removes the previous pair before making a new one. Removal
 * empties the globals, so repeating it does nothing.
 */
#include "tests/common/TestHome.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/base/Environment.h"

namespace tessera::test {
namespace {
std::string gHome;
std::string gDeviceKeychain;

std::string makeTemporaryFolder(const char* prefix) {
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}
}

std::string resetHome() {
  removeHome();
  gHome = makeTemporaryFolder("tessera-test-");
  gDeviceKeychain = makeTemporaryFolder("tessera-keychain-");
  // Work a test left behind on another thread may read the home as it changes.
  base::setEnvironmentVariable("TESSERA_HOME", gHome);
  base::setEnvironmentVariable("TESSERA_DEVICE_KEYCHAIN", gDeviceKeychain);
  return gHome;
}

const std::string& homePath() { return gHome; }

const std::string& deviceKeychainPath() { return gDeviceKeychain; }

void removeHome() {
  // Passing an error code keeps a failed removal from throwing.
  std::error_code ignored;
  if (!gDeviceKeychain.empty()) std::filesystem::remove_all(gDeviceKeychain, ignored);
  gDeviceKeychain.clear();
  if (gHome.empty()) return;
  std::filesystem::remove_all(gHome, ignored);
  gHome.clear();
}

}  // namespace tessera::test
