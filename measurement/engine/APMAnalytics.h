// APMAnalytics: the measurement engine's internal entry for events. Only the
// entry the store needs is declared so far: the engine's own events (the
// error event "_err") are handed to it.
//
// Thread-safety: callable from any thread.
#pragma once

#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

class APMAnalytics {
 public:
  // Logs the engine's own event name with origin and parameters (raw
  // objects: strings and numbers). Until the engine is started nothing
  // receives the event and it is dropped.
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const foundation::Value::Dictionary& parameters);
};

}  // namespace tessera
