/*
 * Turns bytes into Base64 text and back. The encoder takes three bytes at a time and writes four
 * characters for them, looked up in the table of the chosen alphabet. The decoder goes symbol by
 * symbol, shifting six bits into an accumulator and taking a byte out once eight have gathered;
 * the checks on length and padding come after the last character.
 */
#include "platform/foundation/Base64.h"

namespace tessera::foundation {

namespace {

const char* symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kUrlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The value of a symbol, -1 when it is none.
int valueOf(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const char* table = symbols(alphabet);
  if (c == table[62]) return 62;
  if (c == table[63]) return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const uint8_t* bytes, size_t length, Base64Alphabet alphabet) {
  const char* table = symbols(alphabet);
  std::string out;
  // Room for four characters per group of three bytes, with a begun group counted whole: 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const size_t rest = length - i;
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (rest > 1 ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (rest > 2 ? uint32_t(bytes[i + 2]) : 0);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += rest > 1 ? table[(v >> 6) & 63] : '=';
    out += rest > 2 ? table[v & 63] : '=';
  }
  return out;
}

std::string base64Encode(const std::vector<uint8_t>& bytes, Base64Alphabet alphabet) {
  return base64Encode(bytes.data(), bytes.size(), alphabet);
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, Base64Input input, Base64Alphabet alphabet) {
  const bool lenient = input == Base64Input::kLenient;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t accumulator = 0;
  int bits = 0;
  int padding = 0;
  size_t count = 0;  // symbols and padding
  for (char c : text) {
    if (lenient && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    ++count;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    const int value = valueOf(c, alphabet);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> bits));
      // Keeps just the bits not yet written out: after two symbols 12 bits are in, 8 leave as a
      // byte and 4 wait for the next symbol.
      accumulator &= (1u << bits) - 1;
    }
  }
  // One character beyond a multiple of four would carry six bits, too few for a byte.
  if (padding > 2 || count % 4 == 1) return std::nullopt;
  // Padding, once present, must complete the group even in lenient input: "QQ" and "QQ==" pass
  // there, "QQ=" does not.
  if ((padding || !lenient) && count % 4 != 0) return std::nullopt;
  return out;
}

}  // namespace tessera::foundation
