/*
 * Assembles the event purely from its arguments, reading no session state, so callers must pass
 * matching number and time.
 */
#include "measurement/features/APMSessionStartEvent.h"

#include "platform/foundation/Value.h"

namespace tessera {

std::optional<APMEvent> APMSessionStartEvent(int64_t sessionNumber, bool appInBackground, double timestamp) {
  APMRawParameters parameters;
  // The cast drops the fraction: 1700000000.9 gives 1700000000, while the event itself receives
  // the unrounded timestamp.
  parameters.emplace("_sid", foundation::Value(static_cast<int64_t>(timestamp)));
  parameters.emplace("_sno", foundation::Value(sessionNumber));
  if (appInBackground) parameters.emplace("_aib", foundation::Value(int64_t{1}));
  return APMEvent::create("auto", false, "_s", timestamp, 0, parameters);
}

}  // namespace tessera
