// Numbers of the measurement engine: the test for a plain numeric text, its
// reading as an exact decimal, and random 64-bit integers.
//
// Thread-safety: callable from any thread; the compiled expression is made
// once under a once-only guard (tried again if it ever fails to compile).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/Decimal.h"

namespace tessera {

// A non-empty text matching "^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$": 12, -3.,
// +.5 and .25 pass; 1e5, 1,5, " 1" and "" do not.
bool APMIsNumericString(std::string_view text);

// The exact decimal a numeric text writes, or nullopt: not numeric (26001),
// not readable (26002), or more digits than a decimal holds (26003), each
// logged at level 2. 1.50 gives 1.5, 007 gives 7, .5 gives 0.5.
std::optional<foundation::Decimal> APMDecimalNumberFromString(std::string_view text);

class APMNumericUtil {
 public:
  APMNumericUtil() = delete;
  // Eight bytes of the secure random source as a signed integer; on failure
  // logs 26004 and answers 0.
  static int64_t randomInt64();
};

}  // namespace tessera
