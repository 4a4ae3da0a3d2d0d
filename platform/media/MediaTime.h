// MediaTime: a rational time stamp (value / timescale) for media samples, with
// flags for the non-numeric times (invalid, +/- infinity, indefinite).
//
// Video frames and audio buffers carry one as their presentation time; the
// capture side stamps both from the same monotonic clock so that a writer can
// put them on one time line. A plain value type: safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace tessera::media {

struct MediaTime {
  enum Flag : uint32_t {
    kValid = 1u << 0,
    kHasBeenRounded = 1u << 1,
    kPositiveInfinity = 1u << 2,
    kNegativeInfinity = 1u << 3,
    kIndefinite = 1u << 4,
  };

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;  // all clear: the invalid time
  int64_t epoch = 0;

  // value / timescale seconds. REQUIRES: timescale > 0 (else the invalid time).
  static MediaTime make(int64_t value, int32_t timescale);
  // The numeric time nearest to `seconds` on `timescale` (rounded, flagged when inexact).
  static MediaTime fromSeconds(double seconds, int32_t timescale);
  static MediaTime invalid() { return MediaTime{}; }
  static MediaTime zero() { return make(0, 1); }
  static MediaTime positiveInfinity();
  static MediaTime negativeInfinity();
  static MediaTime indefinite();

  bool isValid() const { return (flags & kValid) != 0; }
  bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity) != 0; }
  bool isNegativeInfinity() const { return isValid() && (flags & kNegativeInfinity) != 0; }
  bool isIndefinite() const { return isValid() && (flags & kIndefinite) != 0; }
  // Valid and an actual number of seconds (not infinite, not indefinite).
  bool isNumeric() const {
    return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
  }

  // Seconds as a double: NaN for invalid or indefinite, +/-inf for the infinities.
  double seconds() const;

  // Sum and difference. Two numeric times meet on a common timescale (the least
  // common multiple when it fits in 32 bits, else the larger one, rounded). An
  // invalid operand gives invalid; indefinite gives indefinite; opposite
  // infinities give invalid.
  MediaTime add(const MediaTime& other) const;
  MediaTime subtract(const MediaTime& other) const;
  // The same instant on another timescale (rounded to nearest).
  MediaTime convertScale(int32_t newTimescale) const;

  // Total order: invalid < -inf < numeric times < +inf < indefinite.
  // Returns -1, 0 or 1. Equal instants on different timescales compare equal.
  static int compare(const MediaTime& a, const MediaTime& b);

  // "{value/timescale = seconds}", or "INVALID", "+INFINITY", "-INFINITY", "INDEFINITE".
  std::string description() const;
};

inline bool operator==(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) == 0; }
inline bool operator!=(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) != 0; }
inline bool operator<(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) < 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) > 0; }
inline bool operator<=(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) <= 0; }
inline bool operator>=(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) >= 0; }
inline MediaTime operator+(const MediaTime& a, const MediaTime& b) { return a.add(b); }
inline MediaTime operator-(const MediaTime& a, const MediaTime& b) { return a.subtract(b); }

}  // namespace tessera::media
