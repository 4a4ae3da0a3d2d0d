// What the engine's upload schedule provides to the deferred deep-link
// lookup, in its simplest form until it lands: the HTTP client made on
// first use, no background session, no schedule to update.
#include "measurement/engine/APMMeasurement.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

std::shared_ptr<RULNetwork> APMMeasurement::network() const {
  std::lock_guard<std::mutex> lock(networkMutex_);
  if (!network_) network_ = RULNetwork::create();
  return network_;
}

bool APMMeasurement::shouldUseBackgroundSession() { return false; }

void APMMeasurement::updateSchedule() {}

}  // namespace tessera
