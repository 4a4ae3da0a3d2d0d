/*
 * Splits a date into local calendar fields, shifting the C library's year and month to the usual
 * numbering.
 */
#include "platform/foundation/Calendar.h"

#include <cmath>
#include <ctime>

#include "platform/base/Environment.h"

namespace tessera::foundation {

DateComponents localDateComponents(Date date) {
  // Floor, not truncation: -0.5 becomes -1, the last second before 1970, where a bare cast would
  // give 0.
  const time_t seconds = static_cast<time_t>(std::floor(date.timeIntervalSince1970()));
  const struct tm parts = base::localTime(seconds).value_or(tm{});
  DateComponents components;
  components.year = parts.tm_year + 1900;
  components.month = parts.tm_mon + 1;
  components.day = parts.tm_mday;
  components.hour = parts.tm_hour;
  components.minute = parts.tm_min;
  components.second = parts.tm_sec;
  components.dayOfYear = parts.tm_yday;
  return components;
}

}  // namespace tessera::foundation
