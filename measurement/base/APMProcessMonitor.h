// The process-wide monitor and the engine's library version, for every layer
// of the measurement engine: the store, the experiment client and the
// features report through this one monitor without reaching up to the engine
// object (APMProcessMonitor() answers the same one).
//
// Thread-safety: callable from any thread; the monitor is made on first use
// and never destroyed, since reports arrive from static destructors and from
// queues still running at exit.
#pragma once

#include <cstdint>
#include <memory>

#include "measurement/base/APMMonitor.h"

namespace tessera {

// The engine's version string; the analytics interface checks its own
// against it.
inline constexpr const char* kAPMLibraryVersionString = "70300000";

// The version string without its last three digits: 70300, the SDK version
// everywhere in the engine and in every health key.
int64_t APMLibraryVersion();

// The one monitor of the process, made on first use with APMLibraryVersion().
const std::shared_ptr<APMMonitor>& APMProcessMonitor();

}  // namespace tessera
