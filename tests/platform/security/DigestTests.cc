/*
 * Checks the digest functions against fixed inputs with known results, and the random source for
 * complete output that differs between calls. The digests come back as byte arrays, which hex
 * turns into the lowercase text the expected values use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/security/Digest.h"
#include "platform/security/Random.h"

namespace tessera::security {
namespace {

template <size_t N>
std::string hex(const std::array<uint8_t, N>& digest) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes; a smaller buffer would cut off
  // the second digit.
  char byte[3];
  for (uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

// Published test vectors of each algorithm.
TEST(DigestTest, MatchesKnownVectors) {
  struct Case {
    std::string input;
    const char* md5;
    const char* sha1;
    const char* sha256;
  };
  // A million bytes is exactly 15625 blocks of 64, so the state has to carry across blocks and the
  // padding falls in a block of its own.
  const std::string million(1000000, 'a');
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    EXPECT_EQ(hex(md5(c.input)), c.md5);
    EXPECT_EQ(hex(sha1(c.input)), c.sha1);
    EXPECT_EQ(hex(sha256(c.input)), c.sha256);
  }
  // A null pointer with length zero has to hash like the empty string.
  EXPECT_EQ(hex(sha1(nullptr, 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(RandomTest, FillsEveryByteAndNeverRepeats) {
  // Large enough that the kernel may hand it back in pieces.
  std::vector<uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  ASSERT_TRUE(randomBytes(a.data(), a.size()));
  ASSERT_TRUE(randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // A fully filled megabyte holds every byte value; a short fill would leave
  // a zero tail.
  std::vector<bool> seen(256);
  for (uint8_t v : a) seen[v] = true;
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
  // The buffer started as zeros, so 64 zeros at its end mean unwritten bytes; random data gives
  // that with a chance of 2^-512.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(randomBytes(nullptr, 0));
}

}  // namespace
}  // namespace tessera::security
