/*
 * Does decimal arithmetic on a sign, a 128-bit integer mantissa and a power of ten. Parsing and
 * multiplying gather up to 38 digits, round on the first digit dropped, and finish in normalize(),
 * which strips trailing zeros so that the defaulted equality can compare members. They check the
 * exponent range only after that step, because stripping zeros raises the exponent. Printing,
 * multiplying and comparing work on digit strings, where digits can be lined up without
 * overflowing 128 bits.
 */
#include "platform/foundation/Decimal.h"

#include <algorithm>
#include <charconv>

namespace tessera::foundation {
namespace {

using U128 = unsigned __int128;

// The loop body runs before the test, so zero counts as one digit.
int digitCount(U128 value) {
  int count = 0;
  do {
    ++count;
    value /= 10;
  } while (value != 0);
  return count;
}

// Digits come out lowest first and are reversed at the end; zero gives "0", not an empty string.
std::string digitsOf(U128 value) {
  std::string text;
  do {
    text.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(text.begin(), text.end());
  return text;
}

}  // namespace

Decimal::Decimal(int64_t value) {
  negative_ = value < 0;
  // Negating INT64_MIN would overflow, so one is added before the negation and given back after
  // it: -5 becomes 4, then 5.
  mantissa_ = negative_ ? static_cast<U128>(-(value + 1)) + 1 : static_cast<U128>(value);
  normalize();
}

void Decimal::normalize() {
  if (mantissa_ == 0) {
    negative_ = false;
    exponent_ = 0;
    return;
  }
  // Needs a nonzero mantissa, as zero would divide by ten forever; hence the early return above.
  // 1200 x 10^0 becomes 12 x 10^2.
  while (mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    ++exponent_;
  }
}

std::optional<Decimal> Decimal::fromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  U128 mantissa = 0;
  int digits = 0;          // significant digits kept in mantissa
  int64_t exponent = 0;    // adjusts for dropped and fractional digits
  bool anyDigit = false;
  bool point = false;
  bool roundUp = false;
  bool roundDecided = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    anyDigit = true;
    int d = c - '0';
    // In "0.05" the zero after the point gives exponent -1 and the 5 gives -2, so the result is 5
    // x 10^-2.
    if (digits == 0 && d == 0) {
      // A leading zero adds nothing, except as a fractional place.
      if (point) --exponent;
      continue;
    }
    if (digits < kMaxDigits) {
      mantissa = mantissa * 10 + static_cast<U128>(d);
      ++digits;
      if (point) --exponent;
    } else {
      // Only the first dropped digit decides the rounding; the later ones can't change a
      // half-away-from-zero result.
      if (!roundDecided) {
        roundUp = d >= 5;
        roundDecided = true;
      }
      // A dropped digit before the point still holds a decimal place, so the exponent makes up for
      // it.
      if (!point) ++exponent;
    }
    // Wider than the final range because normalize() may still raise the exponent, yet narrow
    // enough for the int32_t cast below.
    if (exponent > 100000 || exponent < -100000) return std::nullopt;
  }
  if (!anyDigit) return std::nullopt;
  if (roundUp) {
    ++mantissa;
    // Thirty-eight nines rounded up become 10^38, which has 39 digits; dividing by ten is exact
    // there.
    if (digitCount(mantissa) > kMaxDigits) {
      mantissa /= 10;
      ++exponent;
    }
  }
  Decimal result;
  result.negative_ = negative;
  result.mantissa_ = mantissa;
  result.exponent_ = static_cast<int32_t>(exponent);
  result.normalize();
  if (result.exponent_ > kMaxExponent || result.exponent_ < kMinExponent) return std::nullopt;
  return result;
}

std::string Decimal::description() const {
  std::string digits = digitsOf(mantissa_);
  std::string text;
  if (exponent_ >= 0) {
    text = digits;
    if (mantissa_ != 0) text.append(static_cast<size_t>(exponent_), '0');
  } else {
    size_t fraction = static_cast<size_t>(-exponent_);
    // With mantissa 12 and exponent -4, two zeros are put in to give "0.0012"; 1234 with exponent
    // -2 takes the other branch and gives "12.34".
    if (digits.size() <= fraction) {
      text = "0." + std::string(fraction - digits.size(), '0') + digits;
    } else {
      text = digits.substr(0, digits.size() - fraction) + "." + digits.substr(digits.size() - fraction);
    }
  }
  return negative_ ? "-" + text : text;
}

Decimal Decimal::negated() const {
  Decimal result = *this;
  if (mantissa_ != 0) result.negative_ = !negative_;
  return result;
}

double Decimal::doubleValue() const {
  // The text goes through the standard library's exact conversion, which
  // unlike strtod ignores the process's locale.
  std::string text = description();
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<Decimal> Decimal::multipliedBy(const Decimal& other) const {
  if (mantissa_ == 0 || other.mantissa_ == 0) return Decimal();
  // Schoolbook product of the two digit strings (at most 76 digits), then
  // rounded back to the mantissa's width.
  const std::string a = digitsOf(mantissa_), b = digitsOf(other.mantissa_);
  // Holds digit values 0 to 9, not characters, highest first.
  std::string product(a.size() + b.size(), 0);
  for (size_t i = a.size(); i-- > 0;) {
    int carry = 0;
    for (size_t j = b.size(); j-- > 0;) {
      // At most 9 + 81 + 9 = 99, so digit and carry both stay below ten.
      int sum = product[i + j + 1] + (a[i] - '0') * (b[j] - '0') + carry;
      product[i + j + 1] = static_cast<char>(sum % 10);
      carry = sum / 10;
    }
    product[i] = static_cast<char>(product[i] + carry);
  }
  // A product can be one digit shorter than its room (2 x 3 gives 0, 6). Neither factor is zero,
  // so a nonzero digit is always found.
  size_t first = product.find_first_not_of('\0');
  product.erase(0, first);
  int64_t exponent = static_cast<int64_t>(exponent_) + other.exponent_;
  bool roundUp = false;
  if (product.size() > static_cast<size_t>(kMaxDigits)) {
    const size_t dropped = product.size() - kMaxDigits;
    roundUp = product[kMaxDigits] >= 5;
    product.resize(kMaxDigits);
    exponent += static_cast<int64_t>(dropped);
  }
  U128 mantissa = 0;
  for (char digit : product) mantissa = mantissa * 10 + static_cast<U128>(digit);
  if (roundUp) {
    ++mantissa;
    if (digitCount(mantissa) > kMaxDigits) {
      mantissa /= 10;
      ++exponent;
    }
  }
  Decimal result;
  result.negative_ = negative_ != other.negative_;
  result.mantissa_ = mantissa;
  result.exponent_ = static_cast<int32_t>(exponent);
  result.normalize();
  if (result.exponent_ > kMaxExponent || result.exponent_ < kMinExponent) return std::nullopt;
  return result;
}

std::optional<int64_t> Decimal::truncatedInt64() const {
  U128 whole = mantissa_;
  if (exponent_ < 0) {
    for (int32_t i = 0; i < -exponent_ && whole != 0; ++i) whole /= 10;
  } else {
    for (int32_t i = 0; i < exponent_ && whole != 0; ++i) {
      // Already too large for the result, and stopping here keeps the multiplication from
      // overflowing 128 bits.
      if (whole > (static_cast<U128>(1) << 64)) return std::nullopt;
      whole *= 10;
    }
  }
  // The negative side reaches one further, to 2^63, which is returned as INT64_MIN because its
  // positive form doesn't fit in int64_t.
  const U128 limit = static_cast<U128>(INT64_MAX) + (negative_ ? 1 : 0);
  if (whole > limit) return std::nullopt;
  if (negative_) return whole == limit ? INT64_MIN : -static_cast<int64_t>(whole);
  return static_cast<int64_t>(whole);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  auto magnitude = [](const Decimal& x, const Decimal& y) {
    if (x.mantissa_ == 0 || y.mantissa_ == 0) return x.mantissa_ <=> y.mantissa_;
    // The place of the leading digit settles most of the comparison: 12 has 2 + 0 = 2 and 1.25 has
    // 3 - 2 = 1, so 12 is larger.
    int64_t xTop = static_cast<int64_t>(digitCount(x.mantissa_)) + x.exponent_;
    int64_t yTop = static_cast<int64_t>(digitCount(y.mantissa_)) + y.exponent_;
    if (xTop != yTop) return xTop <=> yTop;
    std::string xd = digitsOf(x.mantissa_), yd = digitsOf(y.mantissa_);
    size_t width = std::max(xd.size(), yd.size());
    // With equal leading places, zeros on the right line the digits up: 1.2 and 1.25 compare as
    // "120" and "125".
    xd.append(width - xd.size(), '0');
    yd.append(width - yd.size(), '0');
    return xd.compare(yd) <=> 0;
  };
  std::strong_ordering m = magnitude(a, b);
  // For two negatives the larger magnitude is the smaller number, so the order is reversed.
  if (a.negative_) return 0 <=> m;
  return m;
}

}  // namespace tessera::foundation
