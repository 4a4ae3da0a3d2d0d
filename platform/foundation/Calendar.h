// Calendar: the local calendar fields of a Date (year, month, day, time of
// day, day of the year) in the process's time zone (TZ when set, else the
// system's), for code that asks "the same local day?" or writes a local time.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "platform/foundation/Date.h"

namespace tessera::foundation {

struct DateComponents {
  int year = 1970;   // 2024
  int month = 1;     // 1-12
  int day = 1;       // 1-31
  int hour = 0;      // 0-23
  int minute = 0;    // 0-59
  int second = 0;    // 0-60 (60 only in a leap second)
  int dayOfYear = 0; // 0-365, 0 for the first of January
};

// The fields of date, cut to whole seconds, in the local time zone.
DateComponents localDateComponents(Date date);

}  // namespace tessera::foundation
