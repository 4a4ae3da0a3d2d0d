// What the engine's upload schedule and event intake provide to the
// deferred deep-link lookup and the campaign events, in their simplest
// form until those land: the HTTP client made on first use, no background
// session, no schedule to update, and the internal-event road.
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMPersistedConfig.h"
#include "measurement/engine/APMScheduler.h"
#include "measurement/store/APMEvent.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

std::shared_ptr<RULNetwork> APMMeasurement::network() const {
  std::lock_guard<std::mutex> lock(networkMutex_);
  if (!network_) network_ = RULNetwork::create();
  return network_;
}

bool APMMeasurement::shouldUseBackgroundSession() { return false; }

void APMMeasurement::updateSchedule() {}

void APMMeasurement::handleInternalEventOnWorkerQueue(const APMEvent& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleInternalEventOnWorkerQueue:");
  APMEvent handled = event;
  if (event.name() != "_err" && persistedConfig_) {
    foundation::Value defaults = persistedConfig_->defaultEventParameters();
    if (defaults.isDictionary()) {
      APMRawParameters raw;
      for (const auto& [key, value] : defaults.asDictionary()) raw.emplace(key, value);
      handled.applyParameters(raw);
    }
  }
  handleEventOnWorkerQueue(handled);
  APMAnalytics::notifyEventListeners(handled);
}

}  // namespace tessera
