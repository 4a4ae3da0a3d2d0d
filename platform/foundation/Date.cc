#include "platform/foundation/Date.h"

#include <time.h>

namespace tessera::foundation {

Date Date::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Date(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

Date Date::fromTimeIntervalSinceNow(double seconds) { return now().addingTimeInterval(seconds); }

// 0001-01-01 and 4001-01-01, 00:00:00 UTC.
Date Date::distantPast() { return Date(-62135596800.0); }
Date Date::distantFuture() { return Date(64092211200.0); }

double Date::timeIntervalSinceNow() const { return seconds_ - now().seconds_; }

}  // namespace tessera::foundation
