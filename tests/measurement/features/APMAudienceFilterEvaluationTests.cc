// The per-filter tests of audience evaluation: numbers compared exactly or
// within two doubles, strings matched with and without case, event and
// property filters, and a server's regular expression that would backtrack
// for ever.
#include "measurement/features/APMAudienceFilterEvaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"
#include "tests/measurement/features/AudienceTesting.h"

namespace tessera {
namespace {

using test::numberFilter;
using test::stringFilter;
using test::valueFilter;

// The outer test asks whether there is an answer, the inner one what it is, so a failure message
// tells false from not evaluated.
std::string show(APMFilterEvaluation result) { return result ? (*result ? "true" : "false") : "not evaluated"; }

TEST(APMAudienceFilterEvaluationTest, NumberFilters) {
  const double tenth = 0.1;
  // One step up from 0.1 is still equal under the tolerance, and two steps up is the first double
  // that is not.
  const double above = std::nextafter(tenth, 1.0);
  const double twoAbove = std::nextafter(above, 1.0);
  struct Case {
    const char* what;
    // The table uses 1 for less than, 2 for greater than, 3 for equal and 4 for between. Type 0
    // and the unknown 9 give no answer.
    int32_t type;
    std::string value, minimum, maximum;
    APMValue operand;
    APMFilterEvaluation expected;
  };
  // 9007199254740993 is 2 to the power 53 plus 1, which a double rounds down to 9007199254740992,
  // so comparing these integers as doubles would call the unequal pair equal. The value "1e5" is
  // paired with 2.0, which is less than 100000: reading the exponent would answer true, so the
  // missing answer shows that the filter's text was refused.
  const std::vector<Case> cases = {
      {"0.1 equals 0.1", 3, "0.1", "", "", APMValue(tenth), true},
      {"the next double equals 0.1", 3, "0.1", "", "", APMValue(above), true},
      {"two doubles away is not equal", 3, "0.1", "", "", APMValue(twoAbove), false},
      {"between includes its top", 4, "", "1", "5", APMValue(int64_t{5}), true},
      {"between includes its bottom", 4, "", "1", "5", APMValue(1.0), true},
      {"just above the top", 4, "", "1", "5", APMValue(5.0000001), false},
      {"a numeric text is a decimal", 2, "10", "", "", APMValue(std::string("10.5")), true},
      {"decimal texts compare exactly", 3, "1.50", "", "", APMValue(std::string("1.5")), true},
      {"a word is not a number", 2, "10", "", "", APMValue(std::string("ten")), std::nullopt},
      // A double cannot tell these two apart; the decimal test can.
      {"integers are exact", 3, "9007199254740993", "", "", APMValue(int64_t{9007199254740993}), true},
      {"integers are exact, unequal", 3, "9007199254740992", "", "", APMValue(int64_t{9007199254740993}), false},
      {"less than a negative", 1, "-2.5", "", "", APMValue(int64_t{-3}), true},
      {"greater than on a double", 2, "2", "", "", APMValue(2.0), false},
      {"no comparison type", 0, "1", "", "", APMValue(int64_t{1}), std::nullopt},
      {"an unknown comparison type", 9, "1", "", "", APMValue(int64_t{1}), std::nullopt},
      {"between without a maximum", 4, "", "1", "", APMValue(int64_t{1}), std::nullopt},
      {"an exponent is no decimal text", 1, "1e5", "", "", APMValue(2.0), std::nullopt},
      {"not a number", 1, "5", "", "", APMValue(std::nan("")), std::nullopt},
      {"infinity", 2, "5", "", "", APMValue(std::numeric_limits<double>::infinity()), std::nullopt},
  };
  for (const Case& c : cases) {
    auto number = numberFilter(c.type, c.value, c.minimum, c.maximum);
    auto filter = valueFilter(number.get(), nullptr);
    EXPECT_EQ(show(APMEvaluateFilter(filter.get(), c.operand)), show(c.expected)) << c.what;
  }

  // The complement turns an answer round and leaves "not evaluated" alone.
  auto greater = numberFilter(2, "10");
  // Greater than 10 is false for 3 and true for 30, so the complement answers true and false. The
  // text "ten" has no answer to turn round.
  auto complement = valueFilter(greater.get(), nullptr, "", true);
  EXPECT_EQ(APMEvaluateFilter(complement.get(), APMValue(int64_t{3})), true);
  EXPECT_EQ(APMEvaluateFilter(complement.get(), APMValue(int64_t{30})), false);
  EXPECT_EQ(APMEvaluateFilter(complement.get(), APMValue(std::string("ten"))), std::nullopt);
}

TEST(APMAudienceFilterEvaluationTest, StringFilters) {
  struct Case {
    const char* what;
    // The table uses 1 for a regular expression, 2 for begins with, 3 for ends with, 4 for
    // contains, 5 for exact and 6 for in list.
    int32_t type;
    std::string expression;
    bool caseSensitive;
    std::vector<std::string> list;
    std::string text;
    APMFilterEvaluation expected;
  };
  // An unknown match type answers false, while an unknown number comparison gives no answer. The
  // text x\E+ holds the mark that ends a quoted stretch in a regular expression, so a literal put
  // between quote marks as it stands would break off there. A missing expression gives no answer,
  // although an empty prefix would fit any text.
  const std::vector<Case> cases = {
      {"begins with, any case", 2, "Sale", false, {}, "salesman", true},
      {"begins with, case sensitive", 2, "Sale", true, {}, "salesman", false},
      {"begins with, only at the start", 2, "man", false, {}, "salesman", false},
      {"ends with, any case", 3, "MAN", false, {}, "salesman", true},
      {"ends with, only at the end", 3, "sales", false, {}, "salesman", false},
      {"contains, any case", 4, "ESM", false, {}, "salesman", true},
      {"contains, case sensitive", 4, "ESM", true, {}, "salesman", false},
      {"exact, any case", 5, "SALESMAN", false, {}, "salesman", true},
      {"exact needs the whole text", 5, "sales", false, {}, "salesman", false},
      {"in list, any case", 6, "", false, {"a", "B"}, "b", true},
      {"in list compares whole entries", 6, "", false, {"a", "B"}, "ab", false},
      {"in list, case sensitive", 6, "", true, {"a", "B"}, "b", false},
      {"a regular expression ignores case", 1, "^a.c$", false, {}, "ABC", true},
      {"unless told not to", 1, "^a.c$", true, {}, "ABC", false},
      {"a regular expression searches anywhere", 1, "b+", false, {}, "abbbc", true},
      // Literal expressions keep their punctuation literal, even a quote end.
      {"a dot is a dot", 4, "a.b", false, {}, "axb", false},
      {"a dot matches a dot", 4, "a.b", false, {}, "xA.By", true},
      {"a quote end is text", 5, "x\\E+", false, {}, "X\\E+", true},
      {"letters beyond ASCII fold too", 2, "ÉTÉ", false, {}, "été indien", true},
      {"an unknown match type never matches", 9, "a", false, {}, "a", false},
      {"no match type", 0, "a", false, {}, "a", std::nullopt},
      {"an expression that does not compile", 1, "(", false, {}, "(", std::nullopt},
      {"no expression", 2, "", false, {}, "a", std::nullopt},
      {"an empty list", 6, "", false, {}, "a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto string = stringFilter(c.type, c.expression, c.caseSensitive, c.list);
    auto filter = valueFilter(nullptr, string.get());
    EXPECT_EQ(show(APMEvaluateFilter(filter.get(), APMValue(c.text))), show(c.expected)) << c.what;
  }

  // The digits would match if the number were turned into text first; a string filter takes text
  // alone.
  auto exact = stringFilter(5, "5");
  auto onNumber = valueFilter(nullptr, exact.get());
  EXPECT_EQ(APMEvaluateFilter(onNumber.get(), APMValue(int64_t{5})), std::nullopt) << "a string filter on a number";
  auto neither = valueFilter(nullptr, nullptr);
  EXPECT_EQ(APMEvaluateFilter(neither.get(), APMValue(std::string("a"))), std::nullopt);
  // The text "5.0" equals 5 as a number but differs from the string "5", so true can come only
  // from the number filter.
  auto number = numberFilter(3, "5");
  auto both = valueFilter(number.get(), exact.get());
  EXPECT_EQ(APMEvaluateFilter(both.get(), APMValue(std::string("5.0"))), true) << "the number filter wins";
}

TEST(APMAudienceFilterEvaluationTest, ARunawayRegularExpressionIsNotEvaluated) {
  test::LogCapture log;
  // Nested repetition on text that almost matches: exponential backtracking.
  auto runaway = stringFilter(1, "^(a+)+$");
  // A run of 48 letters can be cut into groups in 2 to the power 47 ways, and a backtracking
  // matcher may try them all before the final "!" rules out a match.
  std::string text(48, 'a');
  text += "!";
  // Timing out gives no answer rather than false, since a complement would turn a false into a
  // true.
  EXPECT_EQ(APMEvaluateStringFilter(runaway.get(), &text), std::nullopt);
  // The shared logger is drained before the log is read, or the message might not have arrived
  // yet.
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("[I-ACS009007] Regular expression timed out. Audience filter will not be evaluated"));

  // The next filter is evaluated as usual.
  auto plain = stringFilter(1, "^a+!$");
  // The same text and a pattern without nested repetition: the timeout has left nothing behind
  // that stops this filter.
  EXPECT_EQ(APMEvaluateStringFilter(plain.get(), &text), true);
}

TEST(APMAudienceFilterEvaluationTest, EventFilters) {
  auto aggregates = APMEventAggregates::create("TookPhoto", 5, 1, 1, 100);
  ASSERT_TRUE(aggregates);
  // The limit of 2 lies between the session count of 1 and the lifetime count of 5, so the answer
  // shows which count was compared.
  auto greaterThanTwo = numberFilter(2, "2");
  auto large = numberFilter(2, "10");
  auto scale = valueFilter(large.get(), nullptr, "PixelScale");
  auto hexagons = stringFilter(5, "hexagon");
  auto shape = valueFilter(nullptr, hexagons.get(), "PixelShape");
  // A number filter set on the text parameter: "Hexagon" is no number, so the condition has no
  // answer.
  auto shapeAsNumber = valueFilter(large.get(), nullptr, "PixelShape");

  APMParameters parameters = {{"PixelScale", APMValue(int64_t{12})},
                              {"PixelShape", APMValue(std::string("Hexagon"))}};
  struct Case {
    const char* what;
    // The owning pointer makes a case movable but not copyable, so the table is filled with
    // push_back; an initializer list would have to copy its elements.
    std::unique_ptr<measurement::APMPBEventFilter> filter;
    std::string eventName;
    APMFilterEvaluation expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no conditions", test::eventFilter(1, "TookPhoto"), "TookPhoto", true});
  cases.push_back({"another event", test::eventFilter(1, "TookVideo_Ended"), "TookPhoto", std::nullopt});
  cases.push_back({"lifetime count 5 > 2", test::eventFilter(1, "TookPhoto", {}, greaterThanTwo.get()), "TookPhoto",
                   true});
  cases.push_back({"session count 1 > 2",
                   test::eventFilter(1, "TookPhoto", {}, greaterThanTwo.get(), {.sessionScoped = true}),
                   "TookPhoto", false});
  cases.push_back({"every parameter passes", test::eventFilter(1, "TookPhoto", {scale.get(), shape.get()}),
                   "TookPhoto", true});
  // PixelScale passes, yet one parameter without an answer leaves the whole event filter without
  // one.
  auto missing = valueFilter(large.get(), nullptr, "VideoDuration");
  cases.push_back({"a missing parameter is not false",
                   test::eventFilter(1, "TookPhoto", {scale.get(), missing.get()}), "TookPhoto", std::nullopt});
  cases.push_back({"a string parameter needs a string filter", test::eventFilter(1, "TookPhoto", {shapeAsNumber.get()}),
                   "TookPhoto", std::nullopt});
  for (const Case& c : cases) {
    EXPECT_EQ(show(APMEvaluateEventFilter(c.filter.get(), c.eventName, parameters, &*aggregates)), show(c.expected))
        << c.what;
  }
  // The same condition passed above with the counts at hand; without them it has no answer, even
  // for the right event name.
  auto counted = test::eventFilter(1, "TookPhoto", {}, greaterThanTwo.get());
  EXPECT_EQ(APMEvaluateEventFilter(counted.get(), "TookPhoto", parameters, nullptr), std::nullopt)
      << "a count filter without the event's counts";
}

TEST(APMAudienceFilterEvaluationTest, PropertyFilters) {
  auto blue = stringFilter(5, "blue");
  auto isBlue = valueFilter(nullptr, blue.get());
  auto filter = test::propertyFilter(1, "colour", isBlue.get());
  auto attribute = [](const std::string& name, APMValue value) {
    return APMUserAttribute::create("app", name, value, 1);
  };
  auto blueColour = attribute("colour", APMValue(std::string("Blue")));
  auto redColour = attribute("colour", APMValue(std::string("red")));
  auto blueMood = attribute("mood", APMValue(std::string("blue")));
  EXPECT_EQ(APMEvaluatePropertyFilter(filter.get(), &*blueColour), true);
  EXPECT_EQ(APMEvaluatePropertyFilter(filter.get(), &*redColour), false);
  // The value is blue, so the name alone keeps this attribute from passing.
  EXPECT_EQ(APMEvaluatePropertyFilter(filter.get(), &*blueMood), std::nullopt) << "another property";
  EXPECT_EQ(APMEvaluatePropertyFilter(filter.get(), nullptr), std::nullopt);
  auto bare = test::propertyFilter(1, "colour", nullptr);
  // The name fits, but without a value filter there is nothing to compare.
  EXPECT_EQ(APMEvaluatePropertyFilter(bare.get(), &*blueColour), std::nullopt);
}

}  // namespace
}  // namespace tessera
