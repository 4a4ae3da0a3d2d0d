/*
 * Turns text written in a locale's style into a number Value in two steps: ICU parses it into
 * plain decimal digits, then std::from_chars reads those as an int64_t or, failing that, as a
 * double. A failed conversion or parse gives nullopt.
 */
#include "platform/foundation/NumberParser.h"

#include <unicode/unum.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace tessera::foundation {

std::optional<Value> parseLocalizedNumber(std::string_view text, const std::string& localeIdentifier) {
  if (text.empty() || text.size() > 4096) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never takes more units than UTF-8 takes bytes, so one extra unit leaves room for the
  // terminator.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t length = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
      unum_open(UNUM_DECIMAL, nullptr, 0, localeIdentifier.c_str(), nullptr, &status), &unum_close);
  if (U_FAILURE(status) || !format) return std::nullopt;
  // The parse gives the number's exact digits, which are then read without
  // the C library's locale-dependent conversions.
  char digits[512];
  int32_t position = 0;
  int32_t written = unum_parseDecimal(format.get(), utf16.data(), length, &position, digits, sizeof digits, &status);
  // The parse stops at the first character it cannot use: "12abc" ends at position 2 of 5 and is
  // refused.
  if (U_FAILURE(status) || position != length || written <= 0 || written >= static_cast<int32_t>(sizeof digits))
    return std::nullopt;
  std::string_view number(digits, static_cast<size_t>(written));
  // Digits too large for int64_t fall through to the double, as 9223372036854775808 does.
  if (number.find_first_of(".eE") == std::string_view::npos) {
    int64_t integer = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), integer);
    if (error == std::errc() && end == number.data() + number.size()) return Value(integer);
  }
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return Value(value);
}

}  // namespace tessera::foundation
