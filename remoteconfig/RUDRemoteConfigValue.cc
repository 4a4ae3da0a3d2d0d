/*
 * Derives the typed views of a configuration value from its raw bytes, afresh on each call. The
 * number and boolean views go through stringValue(), so bytes that fail the UTF-8 check read as 0
 * and false, while JSONValue() hands the bytes straight to the parser. debugDescription() combines
 * all the views in one line.
 */
#include "remoteconfig/RUDRemoteConfigValue.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/RUDLogger.h"
#include "platform/foundation/Json.h"

namespace tessera {
namespace {

// The lead byte gives the count of continuation bytes and the top bits; each continuation byte
// adds six more. E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC. Empty input is valid.
bool isValidUtf8(const foundation::Value::Data& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t c = bytes[i];
    size_t extra;
    uint32_t codePoint;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    // i + extra indexes the last byte of the sequence, so a truncated tail is rejected before the
    // loop can read past the end.
    if (i + extra >= bytes.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, so it is rejected.
    if (codePoint < kMinimum[extra] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> RUDRemoteConfigValue::stringValue() const {
  if (!isValidUtf8(data_)) return std::nullopt;
  return std::string(data_.begin(), data_.end());
}

// Text after the number is ignored: " -3.5x" gives -3.5.
double RUDRemoteConfigValue::numberValue() const {
  std::optional<std::string> text = stringValue();
  if (!text) return 0;
  // strtod also reads hexadecimal, "inf" and "nan"; a number here is decimal.
  size_t at = 0;
  while (at < text->size() && std::isspace(static_cast<unsigned char>((*text)[at]))) ++at;
  size_t digitsAt = at;
  if (digitsAt < text->size() && ((*text)[digitsAt] == '+' || (*text)[digitsAt] == '-')) ++digitsAt;
  if (digitsAt >= text->size() ||
      !(std::isdigit(static_cast<unsigned char>((*text)[digitsAt])) || (*text)[digitsAt] == '.')) {
    return 0;
  }
  if ((*text)[digitsAt] == '0' && digitsAt + 1 < text->size() &&
      ((*text)[digitsAt + 1] == 'x' || (*text)[digitsAt + 1] == 'X')) {
    return 0;
  }
  // Parsing starts at the sign, not at digitsAt, so a minus is kept. A lone "." gets this far and
  // still yields 0.
  return std::strtod(text->c_str() + at, nullptr);
}

// "+007" stops at 7 and is true; "0.5" stops at the point and is false.
bool RUDRemoteConfigValue::boolValue() const {
  std::optional<std::string> text = stringValue();
  if (!text) return false;
  size_t at = 0;
  while (at < text->size() && std::isspace(static_cast<unsigned char>((*text)[at]))) ++at;
  if (at < text->size() && ((*text)[at] == '+' || (*text)[at] == '-')) ++at;
  while (at < text->size() && (*text)[at] == '0') ++at;
  if (at >= text->size()) return false;
  const char c = (*text)[at];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<foundation::Value> RUDRemoteConfigValue::JSONValue() const {
  if (data_.empty()) {
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000065", "Error parsing data as JSON.");
    return std::nullopt;
  }
  std::optional<foundation::Value> parsed = foundation::Json::parse(data_);
  // A bare scalar is refused even if it parses.
  if (!parsed || !(parsed->isArray() || parsed->isDictionary())) {
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000065", "Error parsing data as JSON.");
    return std::nullopt;
  }
  return parsed;
}

// Describing a value that is not a JSON array or object also logs the debug line, through
// JSONValue().
std::string RUDRemoteConfigValue::debugDescription() const {
  std::optional<foundation::Value> json = JSONValue();
  char number[64];
  // %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
  std::snprintf(number, sizeof number, "%g", numberValue());
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<RUDRemoteConfigValue: ") + address + ", Boolean: " + (boolValue() ? "1" : "0") +
         ", String: " + stringValue().value_or("(null)") + ", Number: " + number +
         ", JSON:" + (json ? json->description() : std::string("(null)")) +
         ", Data: " + std::to_string(data_.size()) + " bytes, Source: " + std::to_string(source_) + ">";
}

}  // namespace tessera
