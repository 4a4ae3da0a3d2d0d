// RULServiceEndpoints: where each back-end service lives. The addresses are
// configuration, read from the bundle's "services.plist" (one key per
// service). When the environment variable TESSERA_SERVICES_BASE is set (for
// example to "http://127.0.0.1:8080"), every address keeps its path but takes
// that base's scheme, host and port (and any path prefix) instead, so tests
// and demonstrations point the whole system at a local server.
//
// Thread-safety: every function may be called from any thread. The file is
// read once per bundle folder; the environment on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Url.h"

namespace tessera {

// Keys of services.plist.
inline constexpr const char* RULServiceEventCollectionCCT = "EventCollectionCCT";
inline constexpr const char* RULServiceEventCollectionFLL = "EventCollectionFLL";
inline constexpr const char* RULServiceEventCollectionCSH = "EventCollectionCSH";
inline constexpr const char* RULServiceEventCollectionINT = "EventCollectionINT";
inline constexpr const char* RULServiceInstallations = "Installations";
inline constexpr const char* RULServiceRemoteConfig = "RemoteConfig";
inline constexpr const char* RULServiceCrashSettings = "CrashSettings";
// The crash reporter's legacy report service (multipart report uploads).
inline constexpr const char* RULServiceCrashReports = "CrashReports";
inline constexpr const char* RULServiceMeasurement = "Measurement";
// The ad-services lookup of deferred deep links.
inline constexpr const char* RULServiceAdServices = "AdServices";

inline constexpr const char* RULServicesBaseEnvironmentVariable = "TESSERA_SERVICES_BASE";

class RULServiceEndpoints {
 public:
  RULServiceEndpoints() = delete;
  // The address of the service as text (after the base override), or none
  // when services.plist names no such service.
  static std::optional<std::string> addressForService(std::string_view service);
  // The same as a URL; none also when the text is not a URL.
  static std::optional<foundation::Url> urlForService(std::string_view service);
  // One line that names TESSERA_SERVICES_BASE and says why no request can
  // go to it (no scheme, a scheme other than http or https, no host, not a
  // URL at all), or none when it is unset, empty or usable. The addresses
  // above still take such a base: requests fail rather than reach a service
  // the user did not mean.
  static std::optional<std::string> servicesBaseProblem();
};

}  // namespace tessera
