/*
 * Runs raw event parameters through APMSanitizedParameters and checks what is kept, what is
 * dropped and which error entries are added. One table drives most of it: each row gives the
 * input, the event and a check on the plain form of the result, and a row may also name a line the
 * log must hold. Two further tests call APMDropValueWithoutCurrency, which edits its parameters in
 * place, and APMErrorEventParameters, which builds the error entries. In the expected results
 * "_err" holds a code, "_ev" the name or text at fault and "_el" a length where one is recorded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/store/APMSanitizedParameters.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;

// Counts whole units, not bytes: 45 of a four-byte emoji give 180 bytes of text, which the
// character limits below rely on.
std::string repeated(std::string_view unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

Value item(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value::dictionary(entries); }

// The ids run from "i0" to "i249" for a count of 250. The items hold nothing else, so a row that
// wants an error inside an item has to add its own entry.
Value items(int count) {
  Value::Array array;
  for (int i = 0; i < count; ++i) array.push_back(item({{"item_id", "i" + std::to_string(i)}}));
  return Value(std::move(array));
}

// The plain form of sanitised parameters, for comparing whole results.
Value plain(const std::optional<APMParameters>& parameters) {
  // No result becomes a null Value, while a result without entries becomes an empty dictionary, so
  // a check can tell the two apart.
  if (!parameters) return Value();
  Value::Dictionary dictionary;
  for (const auto& [name, value] : *parameters) dictionary[name] = value.object();
  return Value(std::move(dictionary));
}

// Rows fill the fields by position. Most leave out the last one, and its empty default means that
// the log is not looked at.
struct SanitizingCase {
  std::string what;
  std::string event;
  bool isPublic;
  APMRawParameters raw;
  std::function<void(const Value& result)> check;
  // A line the monitor must print while sanitising, if any.
  std::string logged;
};

TEST(APMSanitizedParametersTest, Cases) {
  APMRawParameters thirty;
  // The zero keeps name order equal to number order. Without it "p10" would come before "p2", and
  // the limit would not fall between p24 and p25 as the checks expect.
  for (int i = 0; i < 30; ++i) thirty.emplace((i < 10 ? "p0" : "p") + std::to_string(i), Value(int64_t{i}));
  thirty.emplace("_o", Value("app"));

  const std::vector<SanitizingCase> cases = {
      // On a public event "_o" fails the public name rule, so the engine's
      // own event shows that internal names are neither counted nor trimmed.
      {"limit of 25 public parameters", "_e", false, thirty,
       [](const Value& r) {
         EXPECT_EQ(r.size(), 25u + 2u);  // p00-p24, "_o", "_err"
         EXPECT_TRUE(r.contains("p24"));
         EXPECT_FALSE(r.contains("p25"));
         EXPECT_EQ(r["_o"], Value("app"));
         EXPECT_EQ(r["_err"], Value(5));
         // Too many parameters is an error about the event as a whole, and no parameter is named
         // with it.
         EXPECT_FALSE(r.contains("_ev"));
       },
       "[I-ACS018017] Event cannot contain more than 25 parameters"},
      {"digit first, then reserved prefix: the first in name order wins",
       "level_up",
       true,
       {{"1abc", Value(1)}, {"ga_x", Value(2)}, {"ok", Value(3)}},
       [](const Value& r) {
         // A digit sorts before a letter, so "1abc" is met first and its code 3 stays. "ga_x"
         // alone gives 14, as the next row shows, yet here it is dropped without replacing the
         // first error.
         EXPECT_EQ(r["_err"], Value(3));
         EXPECT_EQ(r["_ev"], Value("1abc"));
         // The name has four characters and is shown whole, so no length is recorded.
         EXPECT_FALSE(r.contains("_el"));
         EXPECT_EQ(r["ok"], Value(3));
         EXPECT_FALSE(r.contains("ga_x"));
       }},
      {"reserved prefix",
       "level_up",
       true,
       {{"ga_x", Value(2)}, {"ok", Value(3)}},
       [](const Value& r) { EXPECT_EQ(r["_err"], Value(14)); }},
      {"long name recorded with its length",
       "level_up",
       true,
       {{repeated("n", 45), Value(1)}, {"ok", Value(1)}},
       [](const Value& r) {
         EXPECT_EQ(r["_err"], Value(3));
         // The 45 characters are cut to 40 and the dots come on top, 43 in all; "_el" keeps the
         // length before the cut.
         EXPECT_EQ(r["_ev"], Value(repeated("n", 40) + "..."));
         EXPECT_EQ(r["_el"], Value(45));
       }},
      {"public value of 150 dropped",
       "level_up",
       true,
       {{"long", Value(repeated("v", 150))}, {"ok", Value(1)}},
       [](const Value& r) {
         EXPECT_EQ(r["_err"], Value(4));
         // For a value that is too long "_ev" names the parameter, while "_el" measures the value
         // and not the name.
         EXPECT_EQ(r["_ev"], Value("long"));
         EXPECT_EQ(r["_el"], Value(150));
         EXPECT_FALSE(r.contains("long"));
       }},
      {"internal value of 150 kept",
       "_e",
       false,
       {{"long", Value(repeated("v", 150))}},
       [](const Value& r) { EXPECT_EQ(r["long"], Value(repeated("v", 150))); }},
      {"a date is dropped without an error",
       "level_up",
       true,
       {{"when", Value(foundation::Date::now())}, {"ok", Value(1)}},
       [](const Value& r) {
         EXPECT_FALSE(r.contains("when"));
         EXPECT_FALSE(r.contains("_err"));
       }},
      {"everything dropped leaves only the error",
       "level_up",
       true,
       {{"1a", Value(1)}},
       [](const Value& r) {
         EXPECT_EQ(r.size(), 2u);
         EXPECT_EQ(r["_err"], Value(3));
       }},
      {"250 items: 200 kept, error 17",
       "purchase",
       true,
       {{"items", items(250)}},
       [](const Value& r) {
         // The array is cut to its limit rather than dropped, and the event still carries the
         // error with the name of the array.
         EXPECT_EQ(r["items"].size(), 200u);
         EXPECT_EQ(r["_err"], Value(17));
         EXPECT_EQ(r["_ev"], Value("items"));
       }},
      {"an item that is not a dictionary",
       "purchase",
       true,
       {{"items", Value::array({item({{"item_id", "a"}}), Value("x"), Value("y")})}},
       [](const Value& r) {
         // Both texts are removed but only the first is reported. Its index is the zero-based
         // place in the raw array, so "x" is "items[1]".
         EXPECT_EQ(r["items"].size(), 1u);
         EXPECT_EQ(r["_err"], Value(4));
         EXPECT_EQ(r["_ev"], Value("items[1]"));
       }},
      {"custom parameter and nested array in an item",
       "purchase",
       true,
       {{"items",
         Value::array({item({{"item_id", "a"}, {"custom", 1}}), item({{"item_id", "b"}, {"items", items(1)}})})}},
       [](const Value& r) {
         // The next lines index both items, so the test stops here if one is gone.
         ASSERT_EQ(r["items"].size(), 2u);
         EXPECT_EQ(r["items"].at(0), item({{"item_id", "a"}, {"_err", 23}}));
         EXPECT_EQ(r["items"].at(1)["_err"], Value(22));
         EXPECT_FALSE(r["items"].at(1).contains("items"));
         // Errors found inside an item stay in that item; the event itself shows none.
         EXPECT_FALSE(r.contains("_err"));
       }},
      {"items on an event outside e-commerce",
       "level_up",
       true,
       {{"items", items(1)}},
       [](const Value& r) {
         EXPECT_EQ(r["_err"], Value(21));
         // Here "_ev" names the event, not the parameter that was refused.
         EXPECT_EQ(r["_ev"], Value("level_up"));
       }},
      {"_ev of 300 shortened",
       "_err",
       false,
       {{"_ev", Value(repeated("e", 300))}},
       [](const Value& r) {
         EXPECT_EQ(r["_ev"], Value(repeated("e", 256) + "..."));
         EXPECT_EQ(r["_el"], Value(300));
       }},
      {"_ev of 259 ending in ... kept",
       "_err",
       false,
       {{"_ev", Value(repeated("e", 256) + "...")}},
       [](const Value& r) {
         // The text is 259 characters, over the limit of 256, but it ends in the dots a cut
         // leaves. It counts as shortened already, so a second pass neither cuts it again nor
         // records 259 as its length.
         EXPECT_EQ(r["_ev"], Value(repeated("e", 256) + "..."));
         EXPECT_FALSE(r.contains("_el"));
       }},
  };
  for (const SanitizingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture has to exist before the call, since the line is printed while sanitising.
    test::LogCapture log;
    c.check(plain(APMSanitizedParameters(c.raw, c.event, c.isPublic, false)));
    if (c.logged.empty()) continue;
    // The shared logger is drained before the captured lines are read; a line still on its way
    // would look like a missing one.
    ASSERT_TRUE(test::drainSharedLogger(log));
    EXPECT_TRUE(log.contains(c.logged)) << testing::PrintToString(log.lines());
  }
  // Empty input gives no result at all, unlike input whose entries were all dropped, which still
  // yields the error.
  EXPECT_EQ(APMSanitizedParameters({}, "e", true, false), std::nullopt);
}

// The answer is true only when the pair may stay. On false the value is removed and an error takes
// its place: 9.99 without a currency leaves 19 and "currency", while the text "x" with a currency
// leaves 18, "value" and the untouched currency.
TEST(APMSanitizedParametersTest, ValueAndCurrency) {
  test::LogCapture log;
  APMParameters noCurrency{{"value", APMValue(9.99)}};
  EXPECT_FALSE(APMDropValueWithoutCurrency(noCurrency));
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_EQ(log.linesContaining("[I-ACS018014]").size(), 1u) << testing::PrintToString(log.lines());
  // Clears the expected warning, so that the last check sees only lines from the two later calls.
  log.clear();
  EXPECT_EQ(plain(noCurrency), Value::dictionary({{"_err", 19}, {"_ev", "currency"}}));
  APMParameters text{{"value", APMValue(std::string("x"))}, {"currency", APMValue(std::string("USD"))}};
  EXPECT_FALSE(APMDropValueWithoutCurrency(text));
  EXPECT_EQ(plain(text), Value::dictionary({{"currency", "USD"}, {"_err", 18}, {"_ev", "value"}}));
  APMParameters good{{"value", APMValue(int64_t{3})}, {"currency", APMValue(std::string("eur"))}};
  EXPECT_TRUE(APMDropValueWithoutCurrency(good));
  EXPECT_EQ(good.size(), 2u);
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_FALSE(log.contains("[I-ACS018014]"))
      << "a value that is not a number, or one with its currency, is no missing currency";
}

TEST(APMSanitizedParametersTest, ErrorEventParameters) {
  EXPECT_TRUE(APMErrorEventParameters(0, Value("x"), 40, nullptr).empty());
  // Each emoji is one character but four bytes in UTF-8. The limit of 40 and the length of 45 both
  // count characters, so no emoji is split.
  const Value name(repeated("😀", 45));
  EXPECT_EQ(Value(APMErrorEventParameters(2, name, 40, &name)),
            Value::dictionary({{"_err", 2}, {"_ev", repeated("😀", 40) + "..."}, {"_el", 45}}));
  // A short text names no length unless the code is about a value.
  const Value shortName("abc");
  EXPECT_EQ(Value(APMErrorEventParameters(2, shortName, 40, &shortName)),
            Value::dictionary({{"_err", 2}, {"_ev", "abc"}}));
  EXPECT_EQ(Value(APMErrorEventParameters(4, shortName, 40, &shortName)),
            Value::dictionary({{"_err", 4}, {"_ev", "abc"}, {"_el", 3}}));
  // A missing name is written as "(nil)", and with no value to measure there is no "_el".
  EXPECT_EQ(Value(APMErrorEventParameters(7, std::nullopt, 40, nullptr)),
            Value::dictionary({{"_err", 7}, {"_ev", "(nil)"}}));
}

}  // namespace
}  // namespace tessera
