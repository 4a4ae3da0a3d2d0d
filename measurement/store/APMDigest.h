// Digests of the measurement engine: MD5 of bytes and of text, and the 64-bit
// reduction used as the fingerprint of stored metadata, purchase transactions
// and uploaded batches.
//
// Thread-safety: plain functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

std::vector<uint8_t> apm_MD5Data(const std::vector<uint8_t>& data);
// The last min(8, length) bytes read as a big-endian number; 0 for no bytes.
int64_t apm_64LeastSignificantBits(const std::vector<uint8_t>& data);
// apm_64LeastSignificantBits of the MD5: digest bytes 8-15, big-endian.
int64_t apm_64LSBMD5(const std::vector<uint8_t>& data);
// 32 lower-case hexadecimal digits of the MD5 of the text's UTF-8 bytes;
// nullopt for text that is not valid UTF-8.
std::optional<std::string> apm_MD5String(std::string_view text);

}  // namespace tessera
