// APMMeasurement: the measurement engine object. For now it offers the two
// process-wide services every part of the engine reaches through it: the
// monitor and the server tunables.
//
// Thread-safety: the class methods may be called from any thread.
#pragma once

#include <memory>

namespace tessera {

class APMMonitor;
class APMRemoteConfig;

class APMMeasurement {
 public:
  APMMeasurement() = delete;

  // The one monitor of the process, made on first use with the engine's
  // library version.
  static const std::shared_ptr<APMMonitor>& monitor();
  // The engine's tunables; the default instance (every tunable at its
  // default) while no engine holds its own.
  static std::shared_ptr<APMRemoteConfig> remoteConfig();
};

}  // namespace tessera
