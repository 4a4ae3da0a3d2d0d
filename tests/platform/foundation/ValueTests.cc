/*
 * Pins down how a Value picks its kind, converts, compares, copies and prints, then how a Date
 * moves between its two epochs and how an Error builds its text. Much of it runs as tables of
 * cases, so a new rule usually means a new row. Reading a Value as the wrong kind gives an empty
 * or zero result instead of failing, while writing to a null one turns it into a container. The
 * error test nests one error in another and reads the outer description.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"

namespace tessera::foundation {
namespace {

TEST(ValueTest, ConstructorsPickTheExpectedKind) {
  struct Case {
    Value value;
    Value::Type type;
  };
  // The C++ type of the argument decides the kind. Narrow and unsigned integers such as uint8_t
  // 200 become Integer, float widens to Double, and a literal must become String although a
  // pointer would also convert to bool.
  const Case cases[] = {
      {Value(), Value::Type::Null},
      {Value(nullptr), Value::Type::Null},
      {Value(true), Value::Type::Bool},
      {Value(7), Value::Type::Integer},
      {Value(uint8_t{200}), Value::Type::Integer},
      {Value(size_t{5}), Value::Type::Integer},
      {Value(int64_t{-1}), Value::Type::Integer},
      {Value(2.5), Value::Type::Double},
      {Value(1.5f), Value::Type::Double},
      {Value("text"), Value::Type::String},
      {Value(std::string("text")), Value::Type::String},
      {Value(std::string_view("text")), Value::Type::String},
      {Value(Value::Data{1, 2}), Value::Type::Data},
      {Value(Date::fromTimeIntervalSince1970(5)), Value::Type::Date},
      {Value::array({1, "a"}), Value::Type::Array},
      {Value::dictionary({{"k", 1}}), Value::Type::Dictionary},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.type(), c.type) << Value::typeName(c.type);
  // An unsigned value beyond int64 cannot be an integer; it must not wrap negative.
  Value huge(std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(huge.isDouble());
  // 2^64 - 1 has no exact double and rounds to 2^64, about 1.845e19, so the check uses a lower
  // bound.
  EXPECT_GT(huge.asDouble(), 1.8e19);
}

TEST(ValueTest, NumberConversions) {
  struct Case {
    Value value;
    bool asBool;
    int64_t asInt;
    double asDouble;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Going to an integer cuts toward zero (-2.9 gives -2), stops at the int64 limits and turns NaN
  // into 0. A string counts as the number it starts with, so "42abc" is 42, yet its truth is
  // judged separately: "YES" is true with the number 0. For "1e999" the integer reading stops at
  // the e and gives 1, while the double reading overflows to infinity.
  const Case cases[] = {
      {Value(true), true, 1, 1.0},
      {Value(0), false, 0, 0.0},
      {Value(-3), true, -3, -3.0},
      {Value(2.9), true, 2, 2.9},
      {Value(-2.9), true, -2, -2.9},
      {Value(1e300), true, std::numeric_limits<int64_t>::max(), 1e300},
      {Value(-inf), true, std::numeric_limits<int64_t>::min(), -inf},
      {Value(std::nan("")), true, 0, std::nan("")},
      {Value("42abc"), true, 42, 42.0},
      {Value(" -3.5"), true, -3, -3.5},
      {Value("YES"), true, 0, 0.0},
      {Value("true"), true, 0, 0.0},
      {Value("no"), false, 0, 0.0},
      {Value("0"), false, 0, 0.0},
      {Value("007"), true, 7, 7.0},
      {Value("99999999999999999999"), true, std::numeric_limits<int64_t>::max(), 1e20},
      {Value("1e999"), true, 1, inf},
      {Value(), false, 0, 0.0},
      {Value::array({1}), false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.asBool(), c.asBool);
    EXPECT_EQ(c.value.asInt64(), c.asInt);
    // NaN is unequal even to itself, so that row needs a test of its own.
    if (std::isnan(c.asDouble)) EXPECT_TRUE(std::isnan(c.value.asDouble()));
    else EXPECT_EQ(c.value.asDouble(), c.asDouble);
  }
}

TEST(ValueTest, EqualityComparesNumbersByValueAndEverythingElseByKind) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // 2^63 as a double must not compare equal to INT64_MAX after a lossy cast.
  EXPECT_NE(Value(9223372036854775808.0), Value(std::numeric_limits<int64_t>::max()));
  // Equality does not convert between kinds: "1" reads as 1 and null as 0 through the accessors,
  // but neither equals that number.
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(0));
  // The comparison goes down into containers with the same number rule, so 1 and 1.0 match inside
  // the nested array.
  EXPECT_EQ(Value::dictionary({{"a", Value::array({1, "x"})}}), Value::dictionary({{"a", Value::array({1.0, "x"})}}));
  EXPECT_NE(Value::dictionary({{"a", 1}}), Value::dictionary({{"b", 1}}));
  EXPECT_NE(Value::array({1, 2}), Value::array({1}));
}

TEST(ValueTest, CopiesAreIndependent) {
  Value original = Value::dictionary({{"list", Value::array({1, 2})}, {"bytes", Value(Value::Data{1})}});
  Value copy = original;
  copy.set("new", "x");
  // This is a third value, separate from both dictionaries. Appending to it changes neither, and
  // copy sees the new element once the list is set back under its key.
  Value list = copy["list"];
  list.append(3);
  copy.set("list", list);
  copy.set("bytes", Value(Value::Data{9}));

  EXPECT_FALSE(original.contains("new"));
  EXPECT_EQ(original["list"].size(), 2u);
  EXPECT_EQ(original["bytes"].asData(), Value::Data{1});
  EXPECT_EQ(copy["list"].size(), 3u);

  Value moved = std::move(copy);
  EXPECT_EQ(moved["list"].size(), 3u);
}

TEST(ValueTest, AccessorsOfTheWrongKindGiveEmptyResults) {
  Value number(5);
  EXPECT_TRUE(number["key"].isNull());
  EXPECT_TRUE(number.at(0).isNull());
  // A number is not formatted as text here: 5 gives an empty string, not "5".
  EXPECT_EQ(number.asString(), "");
  EXPECT_TRUE(number.asArray().empty());
  EXPECT_TRUE(number.asDictionary().empty());
  EXPECT_TRUE(number.asData().empty());
  Value list = Value::array({"a"});
  EXPECT_EQ(list.at(0).asString(), "a");
  EXPECT_TRUE(list.at(1).isNull());

  Value becomes;  // writes turn a null into the container they need
  becomes.set("k", 1);
  EXPECT_TRUE(becomes.isDictionary());
  becomes.remove("k");
  // Removing a key that is not there is accepted and changes nothing.
  becomes.remove("absent");
  EXPECT_TRUE(becomes.empty());
}

TEST(ValueTest, DescriptionIsReadable) {
  // Keys print in sorted order, so a comes before b although it was given last, and a bool prints
  // as 1.
  EXPECT_EQ(Value::dictionary({{"b", Value::array({1, 2.5, true})}, {"a", "x"}}).description(),
            "{a = x; b = (1, 2.5, 1); }");
  EXPECT_EQ(Value(Value::Data{0x0a, 0xff}).description(), "<0aff>");
  EXPECT_EQ(Value(Date::fromTimeIntervalSince1970(86400)).description(), "1970-01-02 00:00:00 +0000");
  EXPECT_EQ(Value().description(), "<null>");
}

TEST(DateTest, ReferenceDateConversions) {
  Date reference = Date::fromTimeIntervalSinceReferenceDate(0);
  EXPECT_EQ(reference.timeIntervalSince1970(), 978307200.0);
  // The two epochs lie 978307200 s apart, which leaves 1.5 s here. Both numbers are exact in a
  // double, so plain equality holds.
  EXPECT_EQ(Date::fromTimeIntervalSince1970(978307201.5).timeIntervalSinceReferenceDate(), 1.5);
  EXPECT_LT(Date::distantPast(), reference);
  EXPECT_GT(Date::distantFuture(), Date::now());
  EXPECT_NEAR(Date::now().timeIntervalSinceNow(), 0, 5);
}

TEST(ErrorTest, DescriptionFallsBackToDomainAndCode) {
  Error plain("my.domain", 7);
  EXPECT_EQ(plain.localizedDescription(), "The operation could not be completed. (my.domain error 7.)");
  EXPECT_TRUE(plain.userInfo().isDictionary());

  Error described = Error::withDescription("d", 1, "Disk full");
  described.setUnderlyingError(Error(kPosixErrorDomain, 28));
  EXPECT_EQ(described.localizedDescription(), "Disk full");
  ASSERT_TRUE(described.underlyingError());
  EXPECT_EQ(described.underlyingError()->code(), 28);
  // The underlying error takes part in equality: domain, code and text are the same on both sides,
  // and the cause alone sets them apart.
  EXPECT_NE(described, Error::withDescription("d", 1, "Disk full"));

  // The bracket says what the description does not: a system error whose
  // reason it already gives is left out.
  struct BracketCase {
    const char* description;
    Error underlying;
    bool bracketed;
  };
  // POSIX error 20 reads "Not a directory", which the first description already contains, so its
  // bracket goes. The others keep theirs: "Disk full" does not contain the system's text for 28,
  // the third cause has a description of its own that says more, and in another domain 20 is no
  // system error.
  for (const BracketCase& c :
       {BracketCase{"Creating folder \"/h/x\" failed: Not a directory", Error(kPosixErrorDomain, 20), false},
        BracketCase{"Disk full", Error(kPosixErrorDomain, 28), true},
        BracketCase{"Creating folder \"/h/x\" failed: Not a directory",
                    Error::withDescription(kPosixErrorDomain, 20, "Not a directory (at mount)"), true},
        BracketCase{"The file failed: Not a directory", Error("other.domain", 20), true}}) {
    Error outer = Error::withDescription("d", 3, c.description);
    outer.setUnderlyingError(c.underlying);
    const std::string bracket = " [" + c.underlying.description() + "]";
    EXPECT_EQ(outer.description(), std::string("d 3: ") + c.description + (c.bracketed ? bracket : ""));
  }

  Error slot;
  EXPECT_FALSE(slot.isSet());
  // The result is false with or without a slot, so a failing function can return it directly. With
  // a null slot the error is dropped.
  EXPECT_FALSE(setError(&slot, plain));
  EXPECT_EQ(slot, plain);
  EXPECT_FALSE(setError(nullptr, plain));
}

}  // namespace
}  // namespace tessera::foundation
