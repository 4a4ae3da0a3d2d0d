// AdSupport: the platform's advertising identifier and tracking
// authorisation. This platform has neither: the identifier manager and the
// tracking interface are absent, as on a device without the frameworks,
// unless a test installs them (an identifier, its tracking switch, the
// authorisation status and the operating-system version they report).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessera::adsupport {

// The authorisation statuses of the tracking interface.
enum class TrackingAuthorizationStatus : uint64_t {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
};

// What a test installs.
struct Installation {
  // The advertising identifier as the manager reports it (any text; the
  // canonical UUID form normally).
  std::string advertisingIdentifier;
  bool advertisingTrackingEnabled = true;
  // The tracking interface's answer, or nullopt when that interface is
  // absent. Raw, so a test can hand out a status no version defines.
  std::optional<uint64_t> trackingAuthorizationStatus;
  // The operating-system major version the interfaces report.
  int osMajorVersion = 14;
};

// The advertising-identifier manager; null when the platform has none.
class IdentifierManager {
 public:
  static std::shared_ptr<IdentifierManager> sharedManager();

  explicit IdentifierManager(Installation installation) : installation_(std::move(installation)) {}
  IdentifierManager(const IdentifierManager&) = delete;
  IdentifierManager& operator=(const IdentifierManager&) = delete;

  const std::string& advertisingIdentifier() const { return installation_.advertisingIdentifier; }
  bool isAdvertisingTrackingEnabled() const { return installation_.advertisingTrackingEnabled; }

 private:
  Installation installation_;
};

// The tracking interface's status; nullopt when the interface is absent.
std::optional<uint64_t> trackingAuthorizationStatus();

// The operating-system major version as the interfaces see it: the
// installed one, else the system's.
int osMajorVersion();

// Installs the frameworks (nullopt removes them again). For tests.
void installForTesting(std::optional<Installation> installation);

}  // namespace tessera::adsupport
