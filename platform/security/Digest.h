// Message digests (MD5, SHA-1, SHA-256) of byte buffers, for identifiers,
// fingerprints and hashed values that must match other implementations bit for
// bit. Stateless: callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera::security {

using MD5Digest = std::array<uint8_t, 16>;
using SHA1Digest = std::array<uint8_t, 20>;
using SHA256Digest = std::array<uint8_t, 32>;

// The digest of `length` bytes at `bytes` (`bytes` may be null when `length`
// is 0).
MD5Digest md5(const void* bytes, size_t length);
SHA1Digest sha1(const void* bytes, size_t length);
SHA256Digest sha256(const void* bytes, size_t length);

// The same over the bytes of a string (UTF-8 text is digested as it is stored).
inline MD5Digest md5(std::string_view text) { return md5(text.data(), text.size()); }
inline SHA1Digest sha1(std::string_view text) { return sha1(text.data(), text.size()); }
inline SHA256Digest sha256(std::string_view text) { return sha256(text.data(), text.size()); }

}  // namespace tessera::security
