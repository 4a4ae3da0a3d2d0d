// APMSessionStartEvent: the session-start event "_s" as the engine builds it
// on its worker queue (at launch, or for an event that extends a session in
// the background), as opposed to the one the session reporter logs through
// the event road: origin "auto", not public, timestamped with the start's
// clock time, with "_sid" (the whole seconds of that time), "_sno" and, only
// when the application is in the background, "_aib" = 1.
#pragma once

#include <cstdint>
#include <optional>

#include "measurement/store/APMEvent.h"

namespace tessera {

// nullopt only when the event cannot be made (the validator logs why).
std::optional<APMEvent> APMSessionStartEvent(int64_t sessionNumber, bool appInBackground, double timestamp);

}  // namespace tessera
