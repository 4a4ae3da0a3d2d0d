#include "platform/security/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tessera::security {
namespace {

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* kind, const void* bytes, size_t length) {
  std::array<uint8_t, N> out{};
  unsigned int written = 0;
  // EVP_Digest reads nothing when the length is 0, but wants a valid pointer.
  static const uint8_t kEmpty = 0;
  if (!EVP_Digest(length ? bytes : &kEmpty, length, out.data(), &written, kind, nullptr) || written != N)
    throw std::runtime_error("message digest failed");  // only when libcrypto itself is broken
  return out;
}

}  // namespace

MD5Digest md5(const void* bytes, size_t length) { return digest<16>(EVP_md5(), bytes, length); }
SHA1Digest sha1(const void* bytes, size_t length) { return digest<20>(EVP_sha1(), bytes, length); }
SHA256Digest sha256(const void* bytes, size_t length) { return digest<32>(EVP_sha256(), bytes, length); }

}  // namespace tessera::security
