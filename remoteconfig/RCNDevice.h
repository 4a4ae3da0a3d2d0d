// The facts of the running app and device that go into each fetch request and
// into the device context: a dictionary taken at each successful fetch and
// compared with the current facts before the next one, so that a new app
// version, build, OS version, language or project lets a fetch bypass the
// minimum interval and the throttling. Stateless; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace tessera {

std::optional<std::string> RCNCurrentAppVersion();
std::optional<std::string> RCNCurrentAppBuild();
// The fixed text "RUDRemoteConfig_VERSION".
std::string RCNSDKVersionText();
// The current locale's country code, lower-cased, or nullopt.
std::optional<std::string> RCNCurrentCountryCode();
// Language group -> supported locale identifiers.
const std::map<std::string, std::vector<std::string>>& RCNLocaleGroupTable();
std::vector<std::string> RCNSupportedLocales();
// The supported identifier that best serves the preferred languages, or "en".
std::string RCNCurrentLanguageCode();
std::string RCNCurrentLanguageCode(const std::vector<std::string>& preferredLanguages);
std::string RCNCurrentTimeZoneName();
foundation::Value RCNMakeDeviceContext(const std::optional<std::string>& projectIdentifier);
bool RCNDeviceContextChanged(const foundation::Value& deviceContext,
                             const std::optional<std::string>& projectIdentifier);

}  // namespace tessera
