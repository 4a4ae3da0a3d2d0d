/*
 * Checks the alphanumeric test against a table of code points: letters and digits from several
 * scripts, punctuation, spaces, a symbol and NUL.
 */
#include "platform/foundation/CharacterSet.h"

#include <gtest/gtest.h>

namespace tessera::foundation {
namespace {

TEST(CharacterSetTest, LettersAndDigitsOfEveryScriptAreAlphanumeric) {
  // 0x110000 is one past the last Unicode code point, 0x10FFFF, and must yield false.
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},      {U'Z', true},      {U'7', true},       {U'-', false},      {U'_', false},
      {U' ', false},     {U'\0', false},    {U'\u00E9', true},  {U'\u4E2D', true},  {U'\u0663', true},
      {U'\u00A0', false}, {U'\u2603', false}, {U'\u3000', false}, {char32_t{0x110000}, false},
  };
  for (const auto& [point, alphanumeric] : cases) {
    EXPECT_EQ(isAlphanumericCharacter(point), alphanumeric) << std::hex << static_cast<uint32_t>(point);
  }
}

}  // namespace
}  // namespace tessera::foundation
