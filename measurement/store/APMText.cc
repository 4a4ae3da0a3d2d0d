#include "measurement/store/APMText.h"

namespace tessera {
namespace {

// Decodes one code point at text[i], advancing i; U+FFFD for a byte that
// starts no valid sequence (which is then skipped alone).
char32_t decodeOne(std::string_view text, size_t& i, bool* valid) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  bool ok = length != 0 && i + length <= text.size();
  for (size_t k = 1; ok && k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) ok = false;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (ok && (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) ok = false;
  if (!ok) {
    if (valid) *valid = false;
    ++i;
    return 0xFFFD;
  }
  i += length;
  return point;
}

}  // namespace

bool APMIsValidUTF8(std::string_view text) {
  bool valid = true;
  for (size_t i = 0; i < text.size() && valid;) decodeOne(text, i, &valid);
  return valid;
}

size_t apm_UTF32Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) decodeOne(text, i, nullptr);
  return count;
}

size_t apm_getUTF32Bytes(std::string_view text, uint8_t* buffer, size_t maxBytes) {
  size_t written = 0;
  for (size_t i = 0; i < text.size() && written + 4 <= maxBytes;) {
    char32_t point = decodeOne(text, i, nullptr);
    for (int k = 0; k < 4; ++k) buffer[written++] = static_cast<uint8_t>(point >> (8 * k));
  }
  return written;
}

}  // namespace tessera
