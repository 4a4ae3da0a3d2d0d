// Decimal: an exact decimal number of up to 38 significant digits with a
// decimal exponent, for values that must keep every digit a user wrote
// (amounts, numeric parameters) where a binary double would round.
//
// A value is sign x mantissa x 10^exponent with 0 <= mantissa < 10^38 and
// -128 <= exponent <= 127; the mantissa carries no trailing zeros, so every
// number has one form and equal numbers compare equal member by member.
//
// A plain value type: copy freely; safe to use from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::foundation {

class Decimal {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  // Zero.
  Decimal() = default;
  explicit Decimal(int64_t value);

  // Reads "[+-]digits[.digits]" (ASCII, no spaces, no exponent, no grouping;
  // "5." and ".5" are allowed, a lone "." is not). Digits beyond the 38th
  // significant one are rounded half away from zero, so the value is then no
  // longer exact. nullopt for any other text or an exponent out of range.
  static std::optional<Decimal> fromString(std::string_view text);

  // The shortest plain text of the value: "-12.34", "0.5", "7", "0"; never an
  // exponent ("1200", "0.0012"). Zero has no sign.
  std::string description() const;

  bool isNegative() const { return negative_; }
  bool isZero() const { return mantissa_ == 0; }
  Decimal negated() const;
  // The nearest double.
  double doubleValue() const;
  // The product, rounded half away from zero to 38 significant digits;
  // nullopt when its exponent leaves the range.
  std::optional<Decimal> multipliedBy(const Decimal& other) const;
  // The integer part (truncated toward zero); nullopt when it does not fit
  // in 64 signed bits.
  std::optional<int64_t> truncatedInt64() const;

  friend bool operator==(const Decimal&, const Decimal&) = default;
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  void normalize();

  bool negative_ = false;
  unsigned __int128 mantissa_ = 0;
  int32_t exponent_ = 0;
};

}  // namespace tessera::foundation
