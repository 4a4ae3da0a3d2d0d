// VQRemoteConfiguration: the camera's server-side settings, read through the
// process's remote-configuration client. A setting N can be set on the
// server for one application version ("Settings_N_<version>", the short
// version with "." turned into "_") or for every version ("Settings_N"); the
// version key wins. Only values that came from the server count: defaults
// of the client are ignored, and the typed look-ups then answer the default
// they are given.
//
// The client instance is made on first use with a minimum fetch interval of
// 30 s. refreshConfiguration() (once per launch) fetches and, on success,
// activates; failures only write to the log and the values active before
// stay active.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remoteconfig/RUDRemoteConfigValue.h"

namespace tessera {

class RUDRemoteConfig;

// The help page used when the server gives none.
inline constexpr const char* kDefaultHelpBrowserUrl = "https://www.tessera-camera.org/mobile/help/Tovalin.html";

class VQRemoteConfiguration {
 public:
  VQRemoteConfiguration() = delete;

  // Makes the shared instance (once) and gives it its fetch settings.
  static void initializeVevivide();
  // Starts a fetch; a successful one is then activated. Does not wait.
  static void refreshConfiguration();

  // The server's value of setting `name` (version key first), or none.
  static std::optional<RUDRemoteConfigValue> findWithName(const std::string& name);
  static bool findBoolWithName(const std::string& name, bool defaultValue);
  static std::string findStringWithName(const std::string& name, const std::string& defaultValue);
  static float findFloatWithName(const std::string& name, float defaultValue);
  static int64_t findIntWithName(const std::string& name, int64_t defaultValue);

  // Whether the help button opens the web help (default false).
  static bool enableHelpBrowser();
  // The help page's address (default kDefaultHelpBrowserUrl).
  static std::string helpBrowserUrl();

  // The instance in use (null before the first use).
  static std::shared_ptr<RUDRemoteConfig> instance();
  // Forgets the instance, for tests that configure a fresh core.
  static void resetForTesting();
};

}  // namespace tessera
