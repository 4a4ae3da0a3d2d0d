#include "measurement/engine/APMMeasurement.h"

#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMonitor.h"
#include "measurement/engine/APMRemoteConfig.h"

namespace tessera {

const std::shared_ptr<APMMonitor>& APMMeasurement::monitor() {
  // Never destroyed: reports may arrive from static destructors and from
  // queues still running at exit.
  static auto* monitor =
      new std::shared_ptr<APMMonitor>(std::make_shared<APMMonitor>(APMIdentity::dizOririzazizeLibraryVersion()));
  return *monitor;
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() { return APMRemoteConfig::defaultInstance(); }

}  // namespace tessera
