/*
 * Generates random identifiers, prints them, checks the text one character at a time and parses it
 * back to the same value, then gives the parser fixed strings to show which spellings it takes.
 */
#include "platform/foundation/Uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace tessera::foundation {
namespace {

TEST(UuidTest, RandomIdentifiersAreCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid uuid;
    std::string text = uuid.uuidString();
    ASSERT_EQ(text.size(), 36u);
    for (size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-');
      } else {
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(text[k])) && !islower(static_cast<unsigned char>(text[k])))
            << text;
      }
    }
    EXPECT_EQ(text[14], '4');
    // Index 19 is the first digit after the third hyphen. Its top two bits are fixed at binary 10,
    // which leaves 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::fromString(text), uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, ParsesEitherCaseAndRefusesEverythingElse) {
  auto parsed = Uuid::fromString("b0feb07b-3e61-4a7d-babf-c44a9e719464");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uuidString(), "B0FEB07B-3E61-4A7D-BABF-C44A9E719464");
  EXPECT_EQ(parsed->bytes()[0], 0xB0);
  // Each string breaks one rule: empty, no hyphens, a digit short, a digit over, a letter beyond
  // F, a plus where a hyphen belongs.
  for (const char* bad : {"", "B0FEB07B3E614A7DBABFC44A9E719464", "B0FEB07B-3E61-4A7D-BABF-C44A9E71946",
                          "B0FEB07B-3E61-4A7D-BABF-C44A9E719464F", "G0FEB07B-3E61-4A7D-BABF-C44A9E719464",
                          "B0FEB07B+3E61-4A7D-BABF-C44A9E719464"})
    EXPECT_FALSE(Uuid::fromString(bad)) << bad;
}

}  // namespace
}  // namespace tessera::foundation
