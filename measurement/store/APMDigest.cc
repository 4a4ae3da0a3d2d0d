/*
 * Computes MD5 digests and shortens them to 64-bit fingerprints or writes them as hexadecimal
 * text, with the hashing itself left to the platform's security library.
 */
#include "measurement/store/APMDigest.h"

#include "measurement/store/APMText.h"
#include "platform/security/Digest.h"

namespace tessera {

std::vector<uint8_t> apm_MD5Data(const std::vector<uint8_t>& data) {
  security::MD5Digest digest = security::md5(data.data(), data.size());
  return {digest.begin(), digest.end()};
}

int64_t apm_64LeastSignificantBits(const std::vector<uint8_t>& data) {
  uint64_t value = 0;
  size_t count = data.size() < 8 ? data.size() : 8;
  // Starts at the eighth byte from the end, or at the first when there are fewer: the bytes 01 02
  // give 0x0102, or 258.
  for (size_t i = data.size() - count; i < data.size(); ++i) value = (value << 8) | data[i];
  return static_cast<int64_t>(value);
}

int64_t apm_64LSBMD5(const std::vector<uint8_t>& data) { return apm_64LeastSignificantBits(apm_MD5Data(data)); }

std::optional<std::string> apm_MD5String(std::string_view text) {
  if (!APMIsValidUTF8(text)) return std::nullopt;
  security::MD5Digest digest = security::md5(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

}  // namespace tessera
