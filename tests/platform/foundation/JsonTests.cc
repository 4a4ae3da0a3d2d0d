/*
 * Checks Json::parse and Json::serialize against Value: what is written reads back equal and of
 * the same kind, and what is malformed or has no JSON form is refused. Integers and doubles are
 * kept apart both in memory and in the text. A failure gives an empty result and fills in the
 * Error.
 */
#include "platform/foundation/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessera::foundation {
namespace {

TEST(JsonTest, RoundTripKeepsNumberKinds) {
  // The entries are the ones a careless writer would lose: the int64 limits do not survive a
  // detour through double, 5e-324 is the smallest positive double, and the control character must
  // be escaped.
  Value value = Value::dictionary({
      {"int", 1},
      {"double", 1.0},
      {"fraction", 0.1},
      {"big", std::numeric_limits<int64_t>::max()},
      {"small", std::numeric_limits<int64_t>::min()},
      {"tiny", 5e-324},
      {"flag", true},
      {"nothing", Value()},
      {"text", "Grüße \"quoted\" \\ / \n\t\x01 🎨"},
      {"list", Value::array({Value::array(), Value::dictionary(), "x"})},
  });
  for (bool pretty : {false, true}) {
    Error error;
    auto text = Json::serialize(value, Json::WriteOptions{pretty}, &error);
    ASSERT_TRUE(text) << error.description();
    auto back = Json::parse(*text, &error);
    ASSERT_TRUE(back) << error.description() << "\n" << *text;
    EXPECT_EQ(*back, value);
    // The kinds are checked separately so that the test does not depend on whether equality tells
    // 1 from 1.0.
    EXPECT_TRUE((*back)["int"].isInteger());
    EXPECT_TRUE((*back)["double"].isDouble());
    EXPECT_TRUE((*back)["flag"].isBool());
    EXPECT_TRUE((*back)["nothing"].isNull());
  }
  // The compact form sorts its keys and has no spaces. The ".0" is what makes 1.0 read back as a
  // double.
  EXPECT_EQ(*Json::serialize(Value::dictionary({{"b", 1.0}, {"a", Value::array({1, "x"})}})),
            R"({"a":[1,"x"],"b":1.0})");
}

TEST(JsonTest, ParsesNumbersIntoTheRightKind) {
  struct Case {
    const char* text;
    Value::Type type;
    double value;
  };
  // A whole number that fits int64 stays an integer, while 18446744073709551615 does not fit and
  // becomes a double. A fraction or an exponent makes a double even when the value is whole, as in
  // 1e2.
  const Case cases[] = {
      {"0", Value::Type::Integer, 0},
      {"-17", Value::Type::Integer, -17},
      {"9223372036854775807", Value::Type::Integer, 9223372036854775807.0},
      {"18446744073709551615", Value::Type::Double, 18446744073709551615.0},
      {"1e2", Value::Type::Double, 100},
      {"2.50", Value::Type::Double, 2.5},
      {"-0.0", Value::Type::Double, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = Json::parse(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type(), c.type);
    EXPECT_EQ(value->asDouble(), c.value);
  }
  // The two escapes d83c and dfa8 are a surrogate pair for one character: 0x10000 + 0x3c * 0x400 +
  // 0x3a8 = 0x1f3a8.
  EXPECT_EQ(Json::parse(R"("\u00e9\ud83c\udfa8")")->asString(), "é🎨");
  EXPECT_EQ((*Json::parse(R"({"a":1,"a":2})"))["a"].asInt64(), 2);  // last duplicate wins
}

TEST(JsonTest, MalformedTextGivesErrors) {
  // Both strings are named variables because the list below keeps only pointers into them.
  const std::string deep(Json::kMaxDepth + 1, '[');
  const std::string invalidUtf8 = "\"\xff\"";
  const char* cases[] = {
      "", "{", "[1,]", "{\"a\" 1}", "tru", "01", "\"unterminated", "[1] 2", "{'a':1}", "\"\\ud800\"",
      "NaN", invalidUtf8.c_str(), deep.c_str(),
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Error error;
    EXPECT_FALSE(Json::parse(text, &error));
    EXPECT_EQ(error.domain(), kFoundationErrorDomain);
    EXPECT_EQ(error.code(), kJsonReadCorruptError);
    EXPECT_FALSE(error.localizedDescription().empty());
  }
  Error error;
  Json::parse("[1, x]", &error);
  EXPECT_NE(error.localizedDescription().find("byte"), std::string::npos) << error.localizedDescription();
}

TEST(JsonTest, ValuesWithoutJsonFormFailToSerialize) {
  // The date and the NaN sit inside containers, so the writer has to check nested values too. The
  // last string is the first byte of a two-byte UTF-8 sequence without its second.
  const Value cases[] = {
      Value(Value::Data{1}),
      Value::array({Value(Date::now())}),
      Value(std::numeric_limits<double>::infinity()),
      Value::dictionary({{"x", std::nan("")}}),
      Value(std::string("\xc3")),
  };
  for (const Value& value : cases) {
    Error error;
    EXPECT_FALSE(Json::serialize(value, &error)) << value.description();
    EXPECT_EQ(error.code(), kJsonWriteInvalidError);
  }
}

}  // namespace
}  // namespace tessera::foundation
