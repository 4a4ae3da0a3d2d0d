/*
 * Checks that objects and plain values survive archiving and decoding, and that decoding yields
 * only the classes or kinds the caller lists. Failures on either side come back as an empty result
 * plus an Error, which the caller may leave out by passing null. The tests go from clean round
 * trips to damaged or mismatched archives, and then to objects that fail while being encoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utilities/RULSecureCoding.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

using foundation::Date;
using foundation::Error;
using foundation::Value;
using test::TestRecord;

class RULSecureCodingTest : public ::testing::Test {
 protected:
  // Decoding names the wanted class by string, so the class has to be registered first. This runs
  // before each test, so registering again must do no harm.
  void SetUp() override { TestRecord::register_(); }
};

TEST_F(RULSecureCodingTest, ObjectsAndValuesRoundTrip) {
  Error error;
  auto data = RULSecureCoding::archivedDataWithRootObject(TestRecord("fid", 42), &error);
  ASSERT_TRUE(data.has_value()) << error.description();
  auto record = RULSecureCoding::unarchivedObjectOfClass<TestRecord>("TestRecord", *data, &error);
  ASSERT_TRUE(record) << error.description();
  EXPECT_EQ(record->name, "fid");
  EXPECT_EQ(record->number, 42);

  Value dates = Value::dictionary({{"GLOBAL", Date::fromTimeIntervalSince1970(1.5e9)},
                                   {"rud-rc", Date::fromTimeIntervalSince1970(1.6e9)}});
  auto valueData = RULSecureCoding::archivedDataWithRootObject(dates, &error);
  ASSERT_TRUE(valueData.has_value()) << error.description();
  // Both kinds are listed because the check covers the contents as well as the root: the
  // dictionary holds dates.
  auto decoded = RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary, Value::Type::Date}, *valueData,
                                                         &error);
  ASSERT_TRUE(decoded.has_value()) << error.description();
  EXPECT_EQ(*decoded, dates);
  // The same Error went through all four calls, so this also shows that success leaves it
  // untouched.
  EXPECT_FALSE(error.isSet());
}

// Whatever the bytes, decoding answers with a value or an error, never a crash
// and never a class or kind that was not asked for.
TEST_F(RULSecureCodingTest, RefusesWhatWasNotAskedForAndDamagedArchives) {
  Error error;
  // With dictionaries and dates allowed, "tag" passes and the string under "oops" does not, so a
  // check of the root alone would miss it.
  Value nested = Value::dictionary({{"tag", Date::fromTimeIntervalSince1970(1)}, {"oops", "a string"}});
  auto nestedData = RULSecureCoding::archivedDataWithRootObject(nested, &error).value();
  auto recordData = RULSecureCoding::archivedDataWithRootObject(TestRecord("x", 1), &error).value();
  auto valueData = RULSecureCoding::archivedDataWithRootObject(Value::dictionary({{"k", 1}}), &error).value();
  std::vector<uint8_t> flipped = recordData;
  // Changes a single bit in the middle and keeps the length, so a size check could not notice it.
  flipped[flipped.size() / 2] ^= 0x20;

  std::vector<std::pair<const char*, std::vector<uint8_t>>> damaged = {
      {"empty", {}},
      {"garbage", std::vector<uint8_t>(64, 0xab)},
      {"truncated", std::vector<uint8_t>(recordData.begin(), recordData.end() - 3)},
      {"header only", std::vector<uint8_t>(recordData.begin(), recordData.begin() + 4)},
      {"one byte changed", flipped},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    // New errors each round, so one that is set must come from these bytes and not from the
    // previous case.
    Error objectError, valueError;
    EXPECT_FALSE(RULSecureCoding::unarchivedObjectOfClasses({"TestRecord"}, bytes, &objectError));
    EXPECT_TRUE(objectError.isSet());
    EXPECT_FALSE(RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary}, bytes, &valueError));
    EXPECT_TRUE(valueError.isSet());
  }

  struct Refusal {
    const char* name;
    std::function<bool(Error*)> decode;  // true when something was decoded
  } refusals[] = {
      {"class not allowed",
       [&](Error* e) { return RULSecureCoding::unarchivedObjectOfClasses({"OtherClass"}, recordData, e) != nullptr; }},
      {"object where a value was wanted",
       [&](Error* e) {
         return RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary}, recordData, e).has_value();
       }},
      {"value where an object was wanted",
       [&](Error* e) { return RULSecureCoding::unarchivedObjectOfClasses({"TestRecord"}, valueData, e) != nullptr; }},
      {"a kind not allowed deep inside",
       [&](Error* e) {
         // One stray string refuses the whole dictionary; it is not dropped to return the rest.
         return RULSecureCoding::unarchivedValueOfTypes({Value::Type::Dictionary, Value::Type::Date}, nestedData, e)
             .has_value();
       }},
      {"root kind not allowed",
       [&](Error* e) {
         // The archived root is a dictionary, so allowing only arrays must fail.
         return RULSecureCoding::unarchivedValueOfTypes({Value::Type::Array}, valueData, e).has_value();
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Error refusal;
    EXPECT_FALSE(r.decode(&refusal));
    EXPECT_TRUE(refusal.isSet());
    // The same refusal must hold when the caller passes no Error to fill.
    EXPECT_FALSE(r.decode(nullptr));
  }
}

TEST_F(RULSecureCodingTest, ArchivingFailuresAreReportedNotRaised) {
  TestRecord failing("x", 1);
  // Here the encoder reports failure by an error of its own, while the next record throws.
  failing.failEncoding = true;
  Error error;
  EXPECT_FALSE(RULSecureCoding::archivedDataWithRootObject(failing, &error).has_value());
  EXPECT_EQ(error.domain(), "TestRecordDomain");  // the object's own error passes through

  TestRecord throwing("x", 1);
  throwing.throwEncoding = true;
  Error thrown;
  EXPECT_FALSE(RULSecureCoding::archivedDataWithRootObject(throwing, &thrown).has_value());
  // A thrown exception is caught and turned into an Error of the coder's own domain, with the
  // exception's type and text quoted in the failure reason.
  EXPECT_EQ(thrown.domain(), "RULSecureCodingError");
  EXPECT_EQ(thrown.code(), -1);
  EXPECT_EQ(thrown.localizedFailureReason(),
            "NSKeyedArchiver exception with name: std::length_error, reason: record too long, userInfo: (null)");
  // Without an Error to fill, the exception must still be caught and end in an empty result.
  EXPECT_FALSE(RULSecureCoding::archivedDataWithRootObject(throwing, nullptr).has_value());
}

}  // namespace
}  // namespace tessera
