// Date: a point in time as seconds since 1970-01-01 00:00:00 UTC, held as a
// double (sub-microsecond resolution for present-day dates). Property lists
// and archives count from the reference date 2001-01-01 00:00:00 UTC instead;
// the conversions below move between the two.
//
// A plain value type: copy freely; safe to use from any thread.
#pragma once

#include <compare>

namespace tessera::foundation {

class Date {
 public:
  // Seconds between 1970-01-01 and 2001-01-01 (UTC).
  static constexpr double kReferenceDateOffset = 978307200.0;

  // The moment 1970-01-01 00:00:00 UTC.
  constexpr Date() = default;

  // The current wall-clock time of the current clock (base::Clock).
  static Date now();
  static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date(seconds); }
  static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds) {
    return Date(seconds + kReferenceDateOffset);
  }
  // A date the given number of seconds from now (negative: in the past).
  static Date fromTimeIntervalSinceNow(double seconds);
  // Dates far before and after any date the system meets (years 0001 and 4001).
  static Date distantPast();
  static Date distantFuture();

  constexpr double timeIntervalSince1970() const { return seconds_; }
  constexpr double timeIntervalSinceReferenceDate() const { return seconds_ - kReferenceDateOffset; }
  // this - other, in seconds.
  constexpr double timeIntervalSinceDate(const Date& other) const { return seconds_ - other.seconds_; }
  // this - now, in seconds (negative for a date in the past).
  double timeIntervalSinceNow() const;
  constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

  friend constexpr bool operator==(const Date& a, const Date& b) { return a.seconds_ == b.seconds_; }
  friend constexpr auto operator<=>(const Date& a, const Date& b) { return a.seconds_ <=> b.seconds_; }

 private:
  explicit constexpr Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0;
};

}  // namespace tessera::foundation
