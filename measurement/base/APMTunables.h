// APMTunables: the server tunables that the layers below the engine read (the
// store's queue age and size limits, the public parameter limit of
// sanitising, the deep-link cache's lifetime). The engine's configuration,
// APMRemoteConfig, answers them with its bounds and defaults; this interface
// lets the store ask without knowing the engine.
//
// Thread-safety: as APMRemoteConfig: any method from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace tessera {

class APMTunables {
 public:
  virtual ~APMTunables() = default;

  // Seconds a queued bundle or raw event may wait before it is stale.
  virtual double maxQueueTime() = 0;
  // Seconds between two passes that delete stale data.
  virtual double databaseDeleteStaleBundlesInterval() = 0;
  // Rows raw_events may hold.
  virtual int32_t maxEventsStored() = 0;
  // Public parameters an event may carry.
  virtual int32_t maxPublicEventParams() = 0;
  // Seconds a cached deep link stays usable.
  virtual double attributionCacheTTLInterval() = 0;
};

// The engine's tunables as APMMeasurement::remoteConfig() answers them: the
// shared engine's own configuration once its components have started, else
// the default instance (every tunable at its default). Defined by the engine,
// which owns the configuration; never null.
std::shared_ptr<APMTunables> APMCurrentTunables();

}  // namespace tessera
