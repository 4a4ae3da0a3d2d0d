// AdNetwork: the store's ad-network attribution registry. An application
// registers once it has been opened for the first time, so that an install
// that followed an ad can be credited to it. Nothing here talks to an ad
// network: the registry records each registration (when, and how often), and
// that record is what a test or a diagnostics screen reads.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace tessera::payments {

class AdNetwork {
 public:
  AdNetwork() = delete;

  // Records that the application registered for ad-network attribution, at
  // the current clock's wall time.
  static void registerAppForAdNetworkAttribution();

  // How many registrations this process has recorded.
  static int64_t registrationCount();
  // The wall time (seconds since 1970) of the last registration.
  static std::optional<double> lastRegistrationTime();
  // Forgets every registration. For tests.
  static void resetForTesting();
};

}  // namespace tessera::payments
