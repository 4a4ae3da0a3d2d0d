/*
 * Makes random identifiers and converts them to and from text. Construction fills the 16 bytes
 * with random data, then overwrites six bits to mark version and variant, while parsing keeps
 * those bits as given. Printing and parsing use the same byte order, so printed text parses back
 * to an equal value.
 */
#include "platform/foundation/Uuid.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

namespace tessera::foundation {
namespace {

// getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
// at filled until length is reached.
void fillRandom(uint8_t* bytes, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    ssize_t got = getrandom(bytes + filled, length - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel randomness (very old kernel or a seccomp filter): fall back
      // to the library's device, which is still unpredictable enough for ids.
      std::random_device device;
      for (; filled < length; ++filled) bytes[filled] = static_cast<uint8_t>(device());
    }
  }
}

int uuidHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid::Uuid() {
  fillRandom(bytes_.data(), bytes_.size());
  // Only the high bits are replaced: a random 0xB7 here becomes 0x47, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes_[6] = static_cast<uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<uint8_t>((bytes_[8] & 0x3F) | 0x80);  // variant 1
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in range: the length is 36 and each group between hyphens has an even
    // number of digits, 16 pairs in all.
    int high = uuidHexValue(text[i]), low = uuidHexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[out++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0xF];
  }
  return text;
}

}  // namespace tessera::foundation
