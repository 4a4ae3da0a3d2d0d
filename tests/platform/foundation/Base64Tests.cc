/*
 * Checks Base64 coding in both directions. Fixed bytes are encoded in each alphabet and decoded
 * back, then well-formed and malformed texts go through the padded and the lenient decoder, where
 * an empty optional stands for rejected input.
 */
#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessera::foundation {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base64Test, EncodesEveryRemainderInBothAlphabetsAndReadsItBack) {
  struct Case {
    Bytes bytes;
    std::string standard;
    std::string urlSafe;
  };
  // Lengths 0 to 4 cover each remainder modulo 3. The bytes fb ff bf split into the six-bit values
  // 62 63 62 63, the two symbols in which the alphabets differ.
  const Case cases[] = {
      {{}, "", ""},
      {{0xfb}, "+w==", "-w=="},
      {{0xfb, 0xff}, "+/8=", "-_8="},
      {{0xfb, 0xff, 0xbf}, "+/+/", "-_-_"},
      {{'M', 'a', 'n', 'y'}, "TWFueQ==", "TWFueQ=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Encode(c.bytes, Base64Alphabet::kUrlSafe), c.urlSafe);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
    EXPECT_EQ(base64Decode(c.urlSafe, Base64Input::kPadded, Base64Alphabet::kUrlSafe), c.bytes);
  }
}

TEST(Base64Test, PaddedInputIsExactlyWhatTheEncoderWritesLenientInputSkipsSpaceAndMissingPadding) {
  struct Case {
    std::string text;
    std::optional<Bytes> padded;
    std::optional<Bytes> lenient;
  };
  const Bytes man = {'M', 'a', 'n'};
  const Bytes ma = {'M', 'a'};
  // Three symbols carry 18 bits, enough for the two bytes of "TWE", so lenient decoding can do
  // without the padding. The single symbol left over in "TWFuT" carries six bits, less than a
  // byte, so both modes refuse it.
  const Case cases[] = {
      {"TWFu", man, man},
      {"TW\nFu", std::nullopt, man},          // white space
      {"TWE", std::nullopt, ma},              // padding left off
      {"TWE=", ma, ma},
      {"TWE==", std::nullopt, std::nullopt},  // padding beyond the length
      {"TW===", std::nullopt, std::nullopt},  // three padding characters
      {"TW=u", std::nullopt, std::nullopt},   // a symbol after the padding
      {"TWFuT", std::nullopt, std::nullopt},  // one symbol over a group
      {"TW-u", std::nullopt, std::nullopt},   // the other alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Decode(c.text, Base64Input::kPadded), c.padded);
    EXPECT_EQ(base64Decode(c.text, Base64Input::kLenient), c.lenient);
  }
}

}  // namespace
}  // namespace tessera::foundation
