/*
 * Dates counted from now read the current clock's wall time at each call, through now(); the two
 * far dates are fixed second counts from 1970.
 */
#include "platform/foundation/Date.h"

#include "platform/base/Clock.h"

namespace tessera::foundation {

Date Date::now() { return Date(base::Clock::current()->wallTime()); }

Date Date::fromTimeIntervalSinceNow(double seconds) { return now().addingTimeInterval(seconds); }

// 0001-01-01 and 4001-01-01, 00:00:00 UTC.
Date Date::distantPast() { return Date(-62135596800.0); }
Date Date::distantFuture() { return Date(64092211200.0); }

double Date::timeIntervalSinceNow() const { return seconds_ - now().seconds_; }

}  // namespace tessera::foundation
