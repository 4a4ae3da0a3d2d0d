/*
 * Does arithmetic on rational times, a 64-bit value over a positive 32-bit timescale, with flags
 * for invalid, infinite and indefinite times. Sums bring both operands to a common scale first,
 * while comparison cross-multiplies and so never rounds. Intermediate results are 128 bits wide,
 * and a sum too large for 64 bits becomes an infinity. Once a result is inexact, the rounded flag
 * follows it through later sums and conversions.
 */
#include "platform/media/MediaTime.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace tessera::media {
namespace {

constexpr uint32_t kNonNumeric =
    MediaTime::kPositiveInfinity | MediaTime::kNegativeInfinity | MediaTime::kIndefinite;

// The timescale is 0 here, so callers must sort these times out before rescale() divides by it.
MediaTime special(uint32_t flag) {
  MediaTime t;
  t.value = 0;
  t.timescale = 0;
  t.flags = MediaTime::kValid | flag;
  return t;
}

// Rank of the time in the total order; numeric times share rank 2.
int rank(const MediaTime& t) {
  if (!t.isValid()) return 0;
  if (t.isNegativeInfinity()) return 1;
  if (t.isPositiveInfinity()) return 3;
  if (t.isIndefinite()) return 4;
  return 2;
}

// value * newScale / oldScale rounded to nearest, saturating; sets *rounded when inexact.
int64_t rescale(int64_t value, int32_t oldScale, int32_t newScale, bool* rounded) {
  if (oldScale == newScale) return value;
  __int128 numerator = static_cast<__int128>(value) * newScale;
  __int128 quotient = numerator / oldScale;
  __int128 remainder = numerator % oldScale;
  if (remainder != 0) {
    *rounded = true;
    // The remainder carries the numerator's sign, so the two tests round halves away from zero:
    // 1/2 taken to scale 1 gives 1, and -1/2 gives -1.
    __int128 twice = remainder * 2;
    if (twice >= oldScale) quotient += 1;
    else if (twice <= -oldScale) quotient -= 1;
  }
  if (quotient > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (quotient < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(quotient);
}

int32_t commonScale(int32_t a, int32_t b) {
  if (a == b) return a;
  // Scales 600 and 1000 meet at 3000, where both convert without a remainder. For 1000000000 and
  // 44100 the multiple exceeds 32 bits, so the larger scale is used and the other operand may be
  // rounded.
  int64_t l = std::lcm(static_cast<int64_t>(a), static_cast<int64_t>(b));
  if (l <= std::numeric_limits<int32_t>::max()) return static_cast<int32_t>(l);
  return a > b ? a : b;
}

MediaTime combine(const MediaTime& a, const MediaTime& b, bool subtract) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();
  // Infinities: b's sign flips when subtracting.
  bool bPos = subtract ? b.isNegativeInfinity() : b.isPositiveInfinity();
  bool bNeg = subtract ? b.isPositiveInfinity() : b.isNegativeInfinity();
  bool aPos = a.isPositiveInfinity(), aNeg = a.isNegativeInfinity();
  // Opposite infinities have no meaningful sum, so this test must come before the two that return
  // an infinity.
  if ((aPos && bNeg) || (aNeg && bPos)) return MediaTime::invalid();
  if (aPos || bPos) return MediaTime::positiveInfinity();
  if (aNeg || bNeg) return MediaTime::negativeInfinity();

  int32_t scale = commonScale(a.timescale, b.timescale);
  bool rounded = false;
  __int128 x = rescale(a.value, a.timescale, scale, &rounded);
  __int128 y = rescale(b.value, b.timescale, scale, &rounded);
  __int128 sum = subtract ? x - y : x + y;
  if (sum > std::numeric_limits<int64_t>::max()) return MediaTime::positiveInfinity();
  if (sum < std::numeric_limits<int64_t>::min()) return MediaTime::negativeInfinity();
  // For example, 1/600 + 1/1000 becomes 5/3000 + 3/3000 = 8/3000.
  MediaTime result = MediaTime::make(static_cast<int64_t>(sum), scale);
  if (rounded || ((a.flags | b.flags) & MediaTime::kHasBeenRounded)) result.flags |= MediaTime::kHasBeenRounded;
  return result;
}

}  // namespace

MediaTime MediaTime::make(int64_t value, int32_t timescale) {
  if (timescale <= 0) return invalid();
  MediaTime t;
  t.value = value;
  t.timescale = timescale;
  t.flags = kValid;
  return t;
}

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  if (timescale <= 0 || std::isnan(seconds)) return invalid();
  if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  double scaled = seconds * timescale;
  // The limit lies just below 2^63, which keeps the cast to int64_t in range.
  if (scaled >= 9.2e18) return positiveInfinity();
  if (scaled <= -9.2e18) return negativeInfinity();
  // In the default rounding mode halves go to the even neighbour, unlike in rescale(): 2.5 s at
  // timescale 1 gives 2, while converting 5/2 to timescale 1 gives 3.
  double nearest = std::nearbyint(scaled);
  MediaTime t = make(static_cast<int64_t>(nearest), timescale);
  if (nearest != scaled) t.flags |= kHasBeenRounded;
  return t;
}

MediaTime MediaTime::positiveInfinity() { return special(kPositiveInfinity); }
MediaTime MediaTime::negativeInfinity() { return special(kNegativeInfinity); }
MediaTime MediaTime::indefinite() { return special(kIndefinite); }

double MediaTime::seconds() const {
  if (!isValid() || isIndefinite()) return std::numeric_limits<double>::quiet_NaN();
  if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
  if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::add(const MediaTime& other) const { return combine(*this, other, false); }
MediaTime MediaTime::subtract(const MediaTime& other) const { return combine(*this, other, true); }

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
  // Comes before the scale check, so an infinity stays an infinity whatever timescale is asked
  // for.
  if (!isNumeric()) return *this;
  if (newTimescale <= 0) return invalid();
  bool rounded = false;
  MediaTime t = make(rescale(value, timescale, newTimescale, &rounded), newTimescale);
  if (rounded || (flags & kHasBeenRounded)) t.flags |= kHasBeenRounded;
  return t;
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 2) return 0;
  // Positive timescales keep the order under cross-multiplication: 1/2 and 2/4 both give 4 and
  // compare equal. The rounded flag plays no part.
  __int128 x = static_cast<__int128>(a.value) * b.timescale;
  __int128 y = static_cast<__int128>(b.value) * a.timescale;
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::string MediaTime::description() const {
  if (!isValid()) return "INVALID";
  if (isPositiveInfinity()) return "+INFINITY";
  if (isNegativeInfinity()) return "-INFINITY";
  if (isIndefinite()) return "INDEFINITE";
  char text[96];
  std::snprintf(text, sizeof text, "{%lld/%d = %.3f}", static_cast<long long>(value), timescale, seconds());
  return text;
}

// make() marks numeric times with kValid alone, so a bit shared with these flags would make every
// numeric time look special.
static_assert((kNonNumeric & MediaTime::kValid) == 0);

}  // namespace tessera::media
