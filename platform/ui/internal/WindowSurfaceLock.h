// The lock of the windows' surfaces: held while a window's surface is
// current anywhere, by the window drawing it or by a producer drawing a
// frame straight into it (a surface may be current on one thread at a time).
// It is taken only inside gl::DriverLock, which both hold first: taken the
// other way round, the two locks would wait on each other. The analysis
// checks that the driver lock is held where this one is taken; the order
// itself is checked as gl/DriverLock.h says.
//
// Thread-safety: any thread.
#pragma once

#include "platform/base/ThreadAnnotations.h"
#include "platform/gl/DriverLock.h"

namespace tessera::ui::internal {

extern gl::DriverInnerMutex windowSurfaceMutex ACQUIRED_AFTER(gl::driverCapability);

}  // namespace tessera::ui::internal
