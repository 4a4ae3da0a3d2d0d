#include "measurement/engine/APMAnalytics.h"

namespace tessera {

void APMAnalytics::logInternalEventWithOrigin(const std::string&, const std::string&,
                                              const foundation::Value::Dictionary&) {
  // No engine takes events yet: the event is dropped.
}

}  // namespace tessera
