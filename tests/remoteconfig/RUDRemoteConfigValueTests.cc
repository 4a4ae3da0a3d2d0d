/*
 * Turns raw bytes into config values and checks each way of reading them: string, boolean, number
 * and JSON. Missing, malformed and non-text input is covered too, along with copying, equality and
 * the default fetch settings.
 */
#include "remoteconfig/RUDRemoteConfigValue.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

RUDRemoteConfigValue text(const std::string& s, RUDConfigValueSource source = RUDRemoteConfigSourceRemote) {
  return RUDRemoteConfigValue(foundation::Value::Data(s.begin(), s.end()), source);
}

TEST(RUDRemoteConfigValueTest, BooleanNumberAndJsonViewsAsATable) {
  // Numeric text counts by its integer part, after blanks, a sign and leading zeros: "007" gives 7
  // and so true, "0.9" gives 0 and so false.
  const std::pair<const char*, bool> booleans[] = {
      {"true", true}, {"yes", true},  {"TRUE", true},  {"1", true},   {"007", true},   {"-5", true},
      {"  1", true},  {"+0001", true}, {"false", false}, {"no", false}, {"False", false}, {"0", false},
      {"0.9", false}, {"", false},    {"   ", false},
  };
  for (const auto& [input, expected] : booleans) EXPECT_EQ(text(input).boolValue(), expected) << '"' << input << '"';

  // The longest decimal prefix counts: " -2.5e2x" stops at the x and gives -250, while "0x10"
  // stops after its first 0.
  const std::pair<const char*, double> numbers[] = {
      {"12abc", 12}, {"abc", 0}, {" -2.5e2x", -250}, {"", 0}, {".5", 0.5}, {"0x10", 0}, {"inf", 0},
  };
  for (const auto& [input, expected] : numbers) EXPECT_EQ(text(input).numberValue(), expected) << input;

  EXPECT_FALSE(text("42").JSONValue().has_value());
  EXPECT_FALSE(text("").JSONValue().has_value());
  ASSERT_TRUE(text(R"({"a":[1,2]})").JSONValue().has_value());
  EXPECT_EQ((*text(R"({"a":[1,2]})").JSONValue())["a"].size(), 2u);
}

TEST(RUDRemoteConfigValueTest, BytesThatAreNotTextHaveNoStringView) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so decoding fails.
  RUDRemoteConfigValue bad(foundation::Value::Data{0xC3, 0x28}, RUDRemoteConfigSourceDefault);
  EXPECT_FALSE(bad.stringValue().has_value());
  EXPECT_FALSE(bad.boolValue());
  EXPECT_EQ(bad.numberValue(), 0);
  EXPECT_EQ(text("ünïcode").stringValue(), "ünïcode");

  RUDRemoteConfigValue empty;
  EXPECT_EQ(empty.source(), RUDRemoteConfigSourceStatic);
  EXPECT_EQ(empty.stringValue(), "");
  RUDRemoteConfigValue copy = bad;
  EXPECT_TRUE(copy == bad);
  copy.setSource(RUDRemoteConfigSourceRemote);
  EXPECT_FALSE(copy == bad);
  // Changing the copy's source must leave this value's own source as it was.
  EXPECT_NE(bad.debugDescription().find("Source: 1"), std::string::npos);

  RUDRemoteConfigSettings settings;
  EXPECT_EQ(settings.minimumFetchInterval(), 43200);
  EXPECT_EQ(settings.fetchTimeout(), 60);
}

}  // namespace
}  // namespace tessera
