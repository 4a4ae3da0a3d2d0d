/*
 * Checks the rules that accept or refuse event names, parameter values, user properties, origins,
 * currency codes and array parameters, and the name tables beside them. The rules run from one
 * table of cases: each case wraps a single validator call, and one loop compares both its returned
 * bool and the failure code it writes. Many cases come in pairs on either side of a limit, so a
 * moved limit fails in a row that names it. A second test pins membership and sizes of the name
 * tables.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNameMaps.h"

namespace tessera {
namespace {

using V = APMDataTypeValidator;
using Code = APMValidationFailureCode;

// Appends the whole unit each time, so a letter of several bytes is never split; count is the
// number of units, not of bytes.
std::string repeat(std::string_view unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

// One call of a rule with the outcome it must have. The expected bool is not stored, since it
// follows from the code.
struct ValidationCase {
  std::string what;
  // Calls the validator with the given code pointer and passes its bool through.
  std::function<bool(Code*)> rule;
  Code expected;  // APMValidationFailureNone: valid
};

TEST(APMDataTypeValidatorTest, Rules) {
  // The accented letter takes two bytes in UTF-8, so s100 is 200 bytes long. That it passes a
  // limit of 100 shows that the limit counts characters and not bytes.
  const APMValue s100(repeat("é", 100)), s101(repeat("é", 101)), s256(repeat("a", 256)), s257(repeat("a", 257));
  // The 36 and 37 character texts lie on either side of the limit for public user property values.
  // The empty text is valid as a public event parameter but counts as missing for a user property.
  const APMValue empty{std::string()}, s36(repeat("a", 36)), s37(repeat("a", 37));
  const APMValue number(int64_t{3}), real(9.99);
  // Some cases keep references to the values above, so those must outlive the loop below. For
  // names, 40 letters outside the basic plane pass although they take 160 bytes in UTF-8. An
  // accented letter as one code point passes, but a plain e followed by U+0301 does not, because a
  // combining mark is no letter. Public names must start with a letter, while internal ones may
  // start with an underscore or a digit. An origin must end in the suffix and have something
  // before it.
  const std::vector<ValidationCase> cases = {
      {"purchase", [](Code* c) { return V::isValidPublicEventName("purchase", c); }, APMValidationFailureNone},
      {"level_up", [](Code* c) { return V::isValidPublicEventName("level_up", c); }, APMValidationFailureNone},
      {"first_open reserved", [](Code* c) { return V::isValidPublicEventName("first_open", c); },
       APMValidationFailureReserved},
      {"ad_impression", [](Code* c) { return V::isValidPublicEventName("ad_impression", c); },
       APMValidationFailureNone},
      {"screen_view", [](Code* c) { return V::isValidPublicEventName("screen_view", c); }, APMValidationFailureNone},
      {"vevivide_ prefix", [](Code* c) { return V::isValidPublicEventName("vevivide_x", c); },
       APMValidationFailureReserved},
      {"revavi_ prefix", [](Code* c) { return V::isValidPublicEventName("revavi_x", c); },
       APMValidationFailureReserved},
      {"ga_ prefix", [](Code* c) { return V::isValidPublicEventName("ga_x", c); }, APMValidationFailureReserved},
      {"prefix is case-sensitive", [](Code* c) { return V::isValidPublicEventName("Vevivide_x", c); },
       APMValidationFailureNone},
      {"public _name", [](Code* c) { return V::isValidPublicEventName("_f", c); },
       APMValidationFailureInvalidCharacters},
      {"public digit first", [](Code* c) { return V::isValidPublicEventName("1st", c); },
       APMValidationFailureInvalidCharacters},
      {"internal _name", [](Code* c) { return V::isValidInternalEventName("_f", c); }, APMValidationFailureNone},
      {"internal digit first", [](Code* c) { return V::isValidInternalEventName("1st", c); }, APMValidationFailureNone},
      {"40 letters", [](Code* c) { return V::isValidPublicEventName(repeat("a", 40), c); }, APMValidationFailureNone},
      {"41 letters", [](Code* c) { return V::isValidPublicEventName(repeat("a", 41), c); },
       APMValidationFailureTooLong},
      {"40 astral letters", [](Code* c) { return V::isValidPublicEventName(repeat("𐐀", 40), c); },
       APMValidationFailureNone},
      {"precomposed accent", [](Code* c) { return V::isValidPublicEventName("caf\u00e9", c); },
       APMValidationFailureNone},
      {"combining accent", [](Code* c) { return V::isValidPublicEventName("cafe\u0301", c); },
       APMValidationFailureInvalidCharacters},
      {"hyphen", [](Code* c) { return V::isValidPublicEventName("a-b", c); }, APMValidationFailureInvalidCharacters},
      {"space", [](Code* c) { return V::isValidPublicEventName("a b", c); }, APMValidationFailureInvalidCharacters},
      {"arabic-indic digit", [](Code* c) { return V::isValidInternalEventName("a\u0663", c); },
       APMValidationFailureNone},
      {"empty name", [](Code* c) { return V::isValidInternalEventName("", c); }, APMValidationFailureMissing},
      {"parameter prefix", [](Code* c) { return V::isValidPublicEventParameterName("ga_p", c); },
       APMValidationFailureReserved},
      {"public value 100", [&](Code* c) { return V::isValidPublicEventParameterValue(&s100, c); },
       APMValidationFailureNone},
      {"public value 101", [&](Code* c) { return V::isValidPublicEventParameterValue(&s101, c); },
       APMValidationFailureTooLong},
      {"public value empty", [&](Code* c) { return V::isValidPublicEventParameterValue(&empty, c); },
       APMValidationFailureNone},
      {"internal value 256", [&](Code* c) { return V::isValidInternalEventParameterValue(&s256, c); },
       APMValidationFailureNone},
      {"internal value 257", [&](Code* c) { return V::isValidInternalEventParameterValue(&s257, c); },
       APMValidationFailureTooLong},
      {"missing value", [](Code* c) { return V::isValidInternalEventParameterValue(nullptr, c); },
       APMValidationFailureMissing},
      {"user property empty", [&](Code* c) { return V::isValidPublicUserAttributeValue(&empty, c); },
       APMValidationFailureMissing},
      {"user property 37", [&](Code* c) { return V::isValidPublicUserAttributeValue(&s37, c); },
       APMValidationFailureTooLong},
      {"user property 36", [&](Code* c) { return V::isValidPublicUserAttributeValue(&s36, c); },
       APMValidationFailureNone},
      {"_id 256", [&](Code* c) { return V::isValidInternalUserAttributeValue(&s256, "_id", c); },
       APMValidationFailureNone},
      {"user_id reserved", [](Code* c) { return V::isValidPublicUserAttributeName("user_id", c); },
       APMValidationFailureReserved},
      {"forwarded origin", [](Code* c) { return V::isValidForwardedEventOrigin("clx+ziv", c); },
       APMValidationFailureNone},
      {"origin without suffix", [](Code* c) { return V::isValidForwardedEventOrigin("clx", c); },
       APMValidationFailureNotForwarded},
      {"suffix alone", [](Code* c) { return V::isValidForwardedEventOrigin("+ziv", c); }, APMValidationFailureMissing},
      {"currency USD",
       [](Code* c) {
         // The value is local to the lambda, which is enough because the pointer is used only
         // during the call.
         APMValue v(std::string("USD"));
         return V::isValidCurrencyCode(&v, c);
       },
       APMValidationFailureNone},
      {"currency eur",
       [](Code* c) {
         // Lower case is accepted just like upper case.
         APMValue v(std::string("eur"));
         return V::isValidCurrencyCode(&v, c);
       },
       APMValidationFailureNone},
      {"currency US",
       [](Code* c) {
         // Two letters are one too few; the USDX case below is one too many, so the length must be
         // exactly three.
         APMValue v(std::string("US"));
         return V::isValidCurrencyCode(&v, c);
       },
       APMValidationFailureInvalidCurrency},
      {"currency USDX",
       [](Code* c) {
         APMValue v(std::string("USDX"));
         return V::isValidCurrencyCode(&v, c);
       },
       APMValidationFailureInvalidCurrency},
      {"currency U1D",
       [](Code* c) {
         // The length is right here, so the refusal comes from the digit alone.
         APMValue v(std::string("U1D"));
         return V::isValidCurrencyCode(&v, c);
       },
       APMValidationFailureInvalidCurrency},
      {"currency number", [&](Code* c) { return V::isValidCurrencyCode(&number, c); },
       APMValidationFailureInvalidCurrency},
      {"numeric double", [&](Code* c) { return V::isValidNumericValue(&real, c); }, APMValidationFailureNone},
      {"numeric string", [&](Code* c) { return V::isValidNumericValue(&s36, c); }, APMValidationFailureNotNumeric},
      {"items 200 on purchase",
       [](Code* c) { return V::isValidArrayParamForEvent("purchase", "items", 200, false, c); },
       APMValidationFailureNone},
      {"items 201", [](Code* c) { return V::isValidArrayParamForEvent("purchase", "items", 201, false, c); },
       APMValidationFailureTooManyArrayItems},
      {"other array name", [](Code* c) { return V::isValidArrayParamForEvent("purchase", "things", 1, false, c); },
       APMValidationFailureInvalidArrayName},
      {"not e-commerce", [](Code* c) { return V::isValidArrayParamForEvent("level_up", "items", 1, false, c); },
       APMValidationFailureArrayNotAllowed},
      {"nested", [](Code* c) { return V::isValidArrayParamForEvent("purchase", "items", 1, true, c); },
       APMValidationFailureNestedArray},
      {"item not a dictionary", [](Code* c) { return V::isValidArrayParamItem(foundation::Value("x"), c); },
       APMValidationFailureArrayItemNotDictionary},
  };
  // For arrays the table holds the count at its limit, 200 passing and 201 failing, and then
  // breaks one condition at a time with a count of 1: the array's name, the event's name and the
  // nesting flag. Each failure can therefore be traced to a single cause.
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from -1 and not from APMValidationFailureNone, so that a rule that accepts without
    // writing a code is noticed; this needs -1 to stay unused as a code.
    Code code = static_cast<Code>(-1);
    // The rule must return true exactly when the expected code is APMValidationFailureNone, so
    // bool and code cannot drift apart.
    EXPECT_EQ(c.rule(&code), c.expected == APMValidationFailureNone);
    EXPECT_EQ(code, c.expected);
  }
}

TEST(APMNameMapsTest, SetsAndNames) {
  // The purchase set is not a part of the e-commerce set: refund is in both, but _f is only a
  // purchase name.
  EXPECT_TRUE(APMIsEcommerceEventName("refund"));
  EXPECT_TRUE(APMIsPurchaseEventName("refund"));
  EXPECT_TRUE(APMIsPurchaseEventName("_f"));
  EXPECT_FALSE(APMIsEcommerceEventName("_f"));
  // An empty name is not public, although it has no leading underscore.
  EXPECT_FALSE(APMIsPublicName(""));
  EXPECT_FALSE(APMIsPublicName("_o"));
  // The exact sizes catch an entry added, lost or merged with a duplicate key; a deliberate change
  // to a table has to change its number here as well.
  EXPECT_EQ(APMEventNameMap().size(), 33u);
  EXPECT_EQ(APMEventParameterNameMap().size(), 54u);
  EXPECT_EQ(APMUserPropertyNameMap().size(), 10u);
  EXPECT_EQ(APMErrorCodeNames().size(), 24u);
}

}  // namespace
}  // namespace tessera
