// Until bundling joins the engine, there is never a raw event to bundle:
// uploads send the bundles already queued.
#include "measurement/engine/APMMeasurement.h"

namespace tessera {

bool APMMeasurement::bundleRawEvents() { return false; }

}  // namespace tessera
