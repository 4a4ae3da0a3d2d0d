/*
 * Feeds small helpers for numbers, digests, query strings, text lengths, errors and file paths
 * fixed inputs, and compares what they return with literal results. Larger sets of inputs sit in
 * tables whose loops print the failing input. Helpers that can refuse an input are checked in both
 * directions, through an empty optional, or through false with an error written to an optional
 * out-parameter. The tests share no variables, but the file test writes to disk, and its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/base/APMError.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/store/APMDigest.h"
#include "measurement/store/APMNumericUtil.h"
#include "measurement/store/APMQueryString.h"
#include "measurement/store/APMText.h"
#include "platform/foundation/FileManager.h"

namespace tessera {
namespace {

using foundation::Value;

TEST(APMNumericUtilTest, NumericTextsAndTheirDecimals) {
  struct Case {
    const char* text;
    const char* decimal;  // nullptr: refused
  };
  // Expected texts are in normal form: a leading plus and surplus zeros go, a bare point gains its
  // zero, and minus zero becomes "0". A point may come first or last as long as some digit is
  // present. Exponents, commas, surrounding spaces and non-ASCII digits are refused.
  const std::vector<Case> cases = {
      {"12", "12"},        {"-3.", "-3"},      {"+.5", "0.5"},       {".25", "0.25"},
      {"1.50", "1.5"},     {"007", "7"},       {"-0.25", "-0.25"},   {"12.340", "12.34"},
      {"-.5", "-0.5"},     {"0", "0"},         {"-0", "0"},          {"1e5", nullptr},
      {"1,5", nullptr},    {" 1", nullptr},    {"1 ", nullptr},      {"", nullptr},
      {".", nullptr},      {"+", nullptr},     {"1.2.3", nullptr},   {"word", nullptr},
      {"١٢", nullptr},
      // 38 digits fit exactly; 40 do not (26003), unless the rest are zeros.
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
      {"1234567890123456789012345678901234567890", nullptr},
      {"1000000000000000000000000000000000000000", "1000000000000000000000000000000000000000"},
      {"0.00000000000000000000000000000000000000000000000000000000001",
       "0.00000000000000000000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    std::optional<foundation::Decimal> number = APMDecimalNumberFromString(c.text);
    if (c.decimal) {
      // Must stop the test on failure, because the next line dereferences the optional.
      ASSERT_TRUE(number) << c.text;
      EXPECT_EQ(number->description(), c.decimal) << c.text;
    } else {
      EXPECT_FALSE(number) << c.text;
    }
  }
  EXPECT_TRUE(APMIsNumericString("-3."));
  EXPECT_FALSE(APMIsNumericString("1e5"));
}

TEST(APMNumericUtilTest, RandomIntegersDiffer) {
  // Equal draws are possible in principle, so this relies on the 64-bit range making a repeat
  // negligibly rare.
  EXPECT_NE(APMNumericUtil::randomInt64(), APMNumericUtil::randomInt64());
}

TEST(APMDigestTest, FingerprintsAndHexDigests) {
  EXPECT_EQ(apm_64LeastSignificantBits({}), 0);
  // Fewer than eight bytes are read as one big-endian number: 1 * 65536 + 2 * 256 + 3 = 66051.
  EXPECT_EQ(apm_64LeastSignificantBits({1, 2, 3}), 0x010203);
  // Of ten bytes the last eight count, so the two leading 0xFF bytes leave no trace.
  EXPECT_EQ(apm_64LeastSignificantBits({0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708);
  // With exactly eight bytes the first one holds the sign bit, so 0x80 gives the smallest value.
  EXPECT_EQ(apm_64LeastSignificantBits({0x80, 0, 0, 0, 0, 0, 0, 0}), INT64_MIN);
  // MD5("abc") = 900150983cd24fb0 d6963f7d28e17f72
  EXPECT_EQ(apm_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The fingerprint is the second half of the digest above. Its top byte, 0xd6, has the high bit
  // set, hence the cast to a negative signed value.
  EXPECT_EQ(apm_64LSBMD5({'a', 'b', 'c'}), static_cast<int64_t>(0xd6963f7d28e17f72ull));
  EXPECT_EQ(apm_MD5String("\xff"), std::nullopt) << "not UTF-8";
}

TEST(APMQueryStringTest, EncodesInDictionaryOrder) {
  // "b" is listed before "a" to show that the output is sorted by key. The space and the UTF-8
  // bytes of "é" are percent-encoded, while & / ? = and + stay as they are.
  Value dictionary = Value::dictionary({{"b", "1&2"}, {"a", "x y"}, {"c", 70300}, {"d/e", "?=+é"}});
  EXPECT_EQ(apm_queryString(dictionary), "a=x%20y&b=1&2&c=70300&d/e=?=+%C3%A9");
  EXPECT_EQ(apm_queryString(Value::dictionary()), "");
}

TEST(APMQueryStringTest, ParsesWithTheFirstKeyWinning) {
  struct Case {
    const char* text;
    Value expected;
  };
  // Each piece splits at its first '=', so "k==x" yields "=x", and a piece without one gets an
  // empty value. Empty pieces between ampersands are skipped, but an empty key before '=' is kept.
  // A value with a malformed escape, or one that decodes to broken UTF-8 such as %C3 alone,
  // becomes empty while its key stays.
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", Value::dictionary({{"a", "1"}, {"b", "2"}})},
      {"flag&x=", Value::dictionary({{"flag", ""}, {"x", ""}})},
      {"a=%zz&b=%E2%82%AC", Value::dictionary({{"a", ""}, {"b", "€"}})},
      {"a=%C3&&&c=1+2%2B3", Value::dictionary({{"a", ""}, {"c", "1 2+3"}})},
      {"=v&k==x", Value::dictionary({{"", "v"}, {"k", "=x"}})},
      {"", Value::dictionary()},
  };
  for (const Case& c : cases) EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(c.text), c.expected) << c.text;
  // Called directly, the unescaper reports a cut-off escape as nullopt, which keeps failure
  // distinct from an empty result.
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("%4"), std::nullopt);
}

TEST(APMTextTest, LengthsCountCodePoints) {
  EXPECT_EQ(apm_UTF32Length("abc"), 3u);
  EXPECT_EQ(apm_UTF32Length("é中😀"), 3u);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(apm_UTF32Length("a\xff" "b"), 3u) << "a stray byte counts as one character";
  uint8_t buffer[12] = {};
  // Each character takes four bytes, so seven bytes have room for "a" alone and the result counts
  // the bytes written.
  EXPECT_EQ(apm_getUTF32Bytes("a😀b", buffer, 7), 4u) << "whole characters only";
  EXPECT_EQ(apm_getUTF32Bytes("a😀b", buffer, 12), 12u);
  // The emoji is U+1F600, stored little-endian from offset 4, after the four bytes of "a": 00 F6
  // 01 00.
  EXPECT_EQ(buffer[4], 0x00);
  EXPECT_EQ(buffer[5], 0xF6);
  EXPECT_EQ(buffer[6], 0x01);
}

TEST(APMErrorTest, ErrorsChecksAndContexts) {
  // An empty description is left out of the user info, not stored as an empty string.
  foundation::Error none = apm_errorWithCode(2, "");
  EXPECT_FALSE(none.userInfo().contains(foundation::kLocalizedDescriptionKey));
  // A failing check accepts a null error pointer and still returns false.
  EXPECT_FALSE(APMCheckNonZero(0, nullptr, 1, "empty"));
  foundation::Error kept = apm_errorWithCode(7, "kept");
  // A passing check leaves the caller's earlier error alone, while the failing one below replaces
  // it.
  EXPECT_TRUE(APMCheckNonZero(3, &kept, 1, "x"));
  EXPECT_EQ(kept.code(), 7);
  EXPECT_FALSE(APMCheckTrue(false, &kept, 3, "failed"));
  EXPECT_EQ(kept, apm_errorWithCode(3, "failed"));
  // Contexts are joined in the order of the errors. The third error has another domain and counts
  // through its user info key alone.
  EXPECT_EQ(APMMonitorContextFromErrors({apm_errorWithCode(1, "", "a"), apm_errorWithCode(2, "", "b"),
                                         foundation::Error("other", 1, Value::dictionary({{"APMMonitorContext", "c"}}))}),
            "a,b");
  EXPECT_EQ(APMMonitorContextFromErrors({}), "");
}

TEST(APMFileUtilTest, PathsAndDeletion) {
  // An empty name gives an empty path, not the bare directory.
  EXPECT_EQ(APMApplicationSupportPath(""), "");
  EXPECT_EQ(APMPreferencesPlistPath(""), "");
  EXPECT_NE(APMApplicationSupportPath("revavi-app-measurement.sql").find("Application Support/Revavi/Measurement/"),
            std::string::npos);
  foundation::Error error;
  // Deletion depends on this list of names: the file made for "gone" below may be removed, the one
  // for "kept" may not.
  const foundation::OwnNames own = foundation::OwnNames("the engine").named("gone.plist");
  EXPECT_FALSE(APMDeleteFile("", own, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty path for deleting file");
  std::string path = APMPreferencesPlistPath("gone");
  // The file must exist first, or the deletion below would prove nothing.
  ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(path, std::string_view("x")));
  EXPECT_TRUE(APMDeleteFile(path, own, nullptr));
  EXPECT_FALSE(foundation::FileManager::defaultManager()->fileExists(path));
  // A file under another name is not the engine's: kept, and said.
  const std::string other = APMPreferencesPlistPath("kept");
  ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(other, std::string_view("x")));
  // The error still holds the empty-path failure from above, so the message check also shows that
  // it is overwritten.
  EXPECT_FALSE(APMDeleteFile(other, own, &error));
  EXPECT_NE(error.localizedDescription().find("Kept a file of 1 byte at " + other), std::string::npos)
      << error.localizedDescription();
  EXPECT_TRUE(foundation::FileManager::defaultManager()->fileExists(other));
}

}  // namespace
}  // namespace tessera
