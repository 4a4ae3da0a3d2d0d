/*
 * Decides whether an event or a user property satisfies a stored filter. The event and property
 * entry points first check that the filter belongs to the given name, then hand the value to
 * APMEvaluateFilter, which picks the number or the string evaluator by the messages present. Those
 * evaluators validate the filter before reading its operands, so a filter that fails validation
 * ends as nullopt instead of false. That difference has to survive on the way up, because the
 * complement flag turns false into true but leaves nullopt alone. No state is kept between calls.
 */
#include "measurement/features/APMAudienceFilterEvaluation.h"

#include <cmath>
#include <string_view>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMNumericUtil.h"
#include "measurement/store/APMText.h"

namespace tessera {

using foundation::Decimal;
using foundation::RegularExpression;
using foundation::Value;
using namespace tessera::measurement;

namespace {

// Slots of the number and string filters.
constexpr int32_t kNumberType = 0;
constexpr int32_t kNumberValue = 2;
constexpr int32_t kNumberMin = 3;
constexpr int32_t kNumberMax = 4;
constexpr int32_t kStringType = 0;
constexpr int32_t kStringExpression = 1;
constexpr int32_t kStringCaseSensitive = 2;
constexpr int32_t kStringList = 3;

// A filter message as a log context: its encoding.
Value filterContext(const NANOMessageBase* message) { return message ? message->protoBuffer() : Value(); }

bool isNumericSlot(const NANOMessageBase* message, int32_t slot) {
  std::optional<std::string> text = NANOGetOptionalString(message, slot);
  return text && APMIsNumericString(*text);
}

// Both the server's own expressions and the literal patterns built below go through these options,
// so each search carries the same time and stack limits and its caller has to handle an unfinished
// search.
RegularExpression::Options searchOptions(bool caseInsensitive) {
  RegularExpression::Options options;
  options.caseInsensitive = caseInsensitive;
  options.timeLimit = kAPMAudienceRegularExpressionTimeLimit;
  options.stackLimit = kAPMAudienceRegularExpressionStackLimit;
  return options;
}

// The text as a pattern that matches it literally ("\E" inside it closes
// the quote, so each one is written outside it).
std::string literalPattern(std::string_view text) {
  // Quoting keeps characters such as '.' and '*' from acting as operators. For the text a\Eb the
  // loop appends a, closes the quote, adds an escaped backslash and a plain E, then reopens the
  // quote, giving \Qa\E\\E\Qb\E.
  std::string pattern = "\\Q";
  size_t start = 0;
  for (size_t at = text.find("\\E"); at != std::string_view::npos; at = text.find("\\E", start)) {
    pattern.append(text.substr(start, at - start));
    pattern.append("\\E\\\\E\\Q");
    start = at + 2;
  }
  pattern.append(text.substr(start));
  pattern.append("\\E");
  return pattern;
}

// A case-insensitive search of the literal expression, anchored as asked.
// nullopt when the search could not be made or did not finish.
APMFilterEvaluation searchIgnoringCase(std::string_view text, std::string_view expression, bool atStart,
                                       bool atEnd) {
  // The group keeps the anchors applied to the whole literal. \A and \z tie to the very ends of
  // the text, where $ could also match before a final newline. For the expression a.b with both
  // anchors the pattern is \A(?:\Qa.b\E)\z.
  std::string pattern = (atStart ? "\\A(?:" : "(?:") + literalPattern(expression) + (atEnd ? ")\\z" : ")");
  std::shared_ptr<const RegularExpression> compiled = RegularExpression::compile(pattern, searchOptions(true));
  if (!compiled) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9006,
                             "String filter is invalid. Audience filter will not be evaluated");
    return std::nullopt;
  }
  foundation::Error error;
  bool found = compiled->search(text, &error);
  // The error has to be read before found: a search stopped by a limit has proved neither a match
  // nor its absence, and returning false would let a complement filter turn it into true.
  if (error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9007,
                             "Regular expression timed out. Audience filter will not be evaluated");
    return std::nullopt;
  }
  return found;
}

APMFilterEvaluation exactMatch(std::string_view text, std::string_view expression, bool caseSensitive) {
  if (caseSensitive) return text == expression;
  APMFilterEvaluation found = searchIgnoringCase(text, expression, true, true);
  // Passes on both an unfinished search and a plain mismatch; the length test is reached only
  // after a match. "Tea" against "tea" has 3 characters on each side and is true, while a folded
  // match of "ß" with "ss" compares 1 with 2 and is false.
  if (!found || !*found) return found;
  // Case folding can match texts of different lengths ("ß" and "ss").
  return apm_UTF32Length(text) == apm_UTF32Length(expression);
}

std::optional<double> parseOperand(const NANOMessageBase* filter, int32_t slot) {
  std::optional<std::string> text = NANOGetOptionalString(filter, slot);
  if (!text) return std::nullopt;
  std::optional<Decimal> decimal = Decimal::fromString(*text);
  if (!decimal) return std::nullopt;
  return decimal->doubleValue();
}

}  // namespace

// Works as a conjunction that stops early: the guards reject a filter for another event, then the
// count and the parameters are tested in turn. A result that is false or nullopt is passed up as
// it is, so a new kind of test must return on both.
APMFilterEvaluation APMEvaluateEventFilter(const APMPBEventFilter* filter, const std::string& eventName,
                                           const APMParameters& parameters, const APMEventAggregates* aggregates) {
  if (!filter) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7004,
                             "Event filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (eventName.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7005,
                             "Event name is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  // The comparison is between an optional and a string, so a filter without a name differs from
  // the event name and takes this exit too.
  if (NANOGetOptionalString(filter, kEventFilterName) != eventName) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7006,
                             "Event filter name does not match event name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  bool hasCount = NANOHasField(filter, kEventFilterCount);
  std::vector<std::unique_ptr<APMPBFilter>> parameterFilters =
      NANOGetArray<APMPBFilter>(filter, kEventFilterParameters);
  if (!hasCount && parameterFilters.empty()) return true;

  if (hasCount) {
    if (!aggregates || aggregates->name() != eventName) {
      APMProcessMonitor()->log(
          APMLogLevel::ErrorSampled, 7007,
          "Event aggregates name does not match event name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    // The session flag chooses which counter is tested: with 2 occurrences in this session and 30
    // overall, a "greater than 5" filter is false when session scoped and true otherwise.
    int64_t count = NANOGetBool(filter, kEventFilterSessionScoped) ? aggregates->currentSessionCount()
                                                                   : aggregates->lifetimeCount();
    auto countFilter = NANOGetMessage<APMPBNumberFilter>(filter, kEventFilterCount);
    APMFilterEvaluation result = APMEvaluateNumberFilterWithInt64(countFilter.get(), count);
    if (result != true) return result;
  }

  for (const auto& parameterFilter : parameterFilters) {
    std::optional<std::string> name = NANOGetOptionalString(parameterFilter.get(), kFilterParameterName);
    if (!name || name->empty()) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7008,
                               "Event filter does not have parameter name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    auto parameter = parameters.find(*name);
    if (parameter == parameters.end()) {
      APMProcessMonitor()->log(
          APMLogLevel::Warning, 7009,
          "Event does not have parameter required by filter. Audience filter will not be evaluated");
      return std::nullopt;
    }
    // A string parameter is kept from a number-only filter here, even if its text is numeric.
    // APMEvaluateFilter would read "42" as a number, which is what happens for user properties,
    // since APMEvaluatePropertyFilter has no such test.
    if (parameter->second.isString() && !NANOHasField(parameterFilter.get(), kFilterString)) {
      APMProcessMonitor()->log(
          APMLogLevel::Warning, 7010,
          "Event param is a string and the filter does not have a string filter. Audience filter will not be "
          "evaluated. Event name, event params, filter",
          APMEventNameDescription(eventName), APMParametersDescription(parameters),
          filterContext(parameterFilter.get()));
      return std::nullopt;
    }
    APMFilterEvaluation result = APMEvaluateFilter(parameterFilter.get(), parameter->second);
    if (result != true) return result;
  }
  return true;
}

APMFilterEvaluation APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter, const APMUserAttribute* attribute) {
  if (!filter) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7011,
                             "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!attribute) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7012,
                             "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (NANOGetOptionalString(filter, kPropertyFilterName) != attribute->name()) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 7013,
        "User property name does not match property filter name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  auto valueFilter = NANOGetMessage<APMPBFilter>(filter, kPropertyFilterFilter);
  if (!valueFilter) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7014,
                             "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const APMValue& value = attribute->value();
  if (!value.isString() && !value.isInt64() && !value.isDouble()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7015,
                             "Unknown user property type. Audience filter will not be evaluated. Property Name",
                             APMUserPropertyNameDescription(attribute->name()));
    return std::nullopt;
  }
  return APMEvaluateFilter(valueFilter.get(), value);
}

APMFilterEvaluation APMEvaluateFilter(const APMPBFilter* filter, const APMValue& value) {
  auto numberFilter = filter ? NANOGetMessage<APMPBNumberFilter>(filter, kFilterNumber) : nullptr;
  auto stringFilter = filter ? NANOGetMessage<APMPBStringFilter>(filter, kFilterString) : nullptr;
  APMFilterEvaluation result;
  // A null filter also lands here, because both messages are then null; past this point filter can
  // be dereferenced.
  if (!numberFilter && !stringFilter) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 7000,
                             "Filter has neither a number nor string filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (numberFilter) {
    // Text under a number filter is accepted when it is numeric, and it is compared as a decimal
    // so that its digits don't pass through a double first.
    if (const std::string* text = value.stringValue()) {
      if (!APMIsNumericString(*text)) {
        APMProcessMonitor()->log(
            APMLogLevel::Warning, 7001,
            "String value is not a numeric value. Audience filter will not be evaluated. Value, filter", *text,
            filterContext(numberFilter.get()));
        return std::nullopt;
      }
      std::optional<Decimal> decimal = APMDecimalNumberFromString(*text);
      if (!decimal) return std::nullopt;
      result = APMEvaluateNumberFilterWithDecimal(numberFilter.get(), *decimal);
    } else if (value.isDouble()) {
      // NaN compares false with every operand, and a complement filter would then report true for
      // it. Infinities are turned away by the same test.
      if (!std::isfinite(value.doubleValue())) {
        APMProcessMonitor()->log(APMLogLevel::Warning, 7002,
                                 "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      result = APMEvaluateNumberFilterWithDouble(numberFilter.get(), value.doubleValue());
    } else if (value.isInt64()) {
      result = APMEvaluateNumberFilterWithInt64(numberFilter.get(), value.int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    const std::string* text = value.stringValue();
    if (!text) {
      APMProcessMonitor()->log(APMLogLevel::Warning, 7003,
                               "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    result = APMEvaluateStringFilter(stringFilter.get(), text);
  }
  // Runs last and only on a real answer. A "less than 10" filter gives false for 12 and its
  // complement gives true; for the text "abc" either form ends in nullopt.
  if (result && NANOHasField(filter, kFilterComplement) && NANOGetBool(filter, kFilterComplement)) {
    result = !*result;
  }
  return result;
}

// The gate for both number evaluators: after it returns true, the filter is not null, the type is
// one of the four known comparisons, and the operand slots that type uses hold numeric text.
bool APMIsValidNumberFilter(const APMPBNumberFilter* filter) {
  if (!filter || !NANOHasField(filter, kNumberType)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8006, "Number filter has no comparison type");
    return false;
  }
  switch (NANOGetInt32(filter, kNumberType)) {
    case kAPMNumberFilterLessThan:
    case kAPMNumberFilterGreaterThan:
    case kAPMNumberFilterEqual:
      if (!isNumericSlot(filter, kNumberValue)) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8008,
                                 "Numeric filter does not have a valid comparison value. Filter",
                                 filterContext(filter));
        return false;
      }
      return true;
    case kAPMNumberFilterBetween: {
      // Both bounds are tested without an early return, so a filter with two bad bounds logs each
      // of them.
      bool valid = true;
      if (!isNumericSlot(filter, kNumberMin)) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8009,
                                 "Numeric filter does not have a valid min comparison value. Filter",
                                 filterContext(filter));
        valid = false;
      }
      if (!isNumericSlot(filter, kNumberMax)) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8010,
                                 "Numeric filter does not have a valid max comparison value. Filter",
                                 filterContext(filter));
        valid = false;
      }
      return valid;
    }
    case 0:
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8007, "Number filter has unknown comparison type");
      return false;
    default:
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8011, "Number filter has a real unknown comparison type");
      return false;
  }
}

// Going through Decimal keeps large integers that a double would round: 9007199254740993, for one,
// would become 9007199254740992.
APMFilterEvaluation APMEvaluateNumberFilterWithInt64(const APMPBNumberFilter* filter, int64_t value) {
  return APMEvaluateNumberFilterWithDecimal(filter, Decimal(value));
}

APMFilterEvaluation APMEvaluateNumberFilterWithDecimal(const APMPBNumberFilter* filter, const Decimal& value) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  int32_t type = NANOGetInt32(filter, kNumberType);
  APMAudienceComparisonValues operands;
  // The holder starts out invalid. It is marked valid up front and each failing branch takes that
  // back, so that one check after the parsing covers them all.
  operands.setValid(true);
  // The range test relies on less-than, greater-than and equal being the consecutive values 1, 2
  // and 3; a new single-operand type numbered outside them would skip this parsing.
  if (type >= kAPMNumberFilterLessThan && type <= kAPMNumberFilterEqual) {
    std::optional<std::string> text = NANOGetOptionalString(filter, kNumberValue);
    if (!text) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8001, "Number filter has no comparison value");
      operands.setValid(false);
    } else if (std::optional<Decimal> decimal = APMDecimalNumberFromString(*text)) {
      operands.setComparisonValue(decimal);
    } else {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8002, "Number filter comparison value is not a number");
      operands.setValid(false);
    }
  } else if (type == kAPMNumberFilterBetween) {
    std::optional<std::string> minimum = NANOGetOptionalString(filter, kNumberMin);
    std::optional<std::string> maximum = NANOGetOptionalString(filter, kNumberMax);
    // Names declared in one condition of this chain stay in scope in the branches after it, which
    // is how the last branch can still use low and high. Splitting the chain breaks that.
    if (!minimum || !maximum) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8003,
                               "Number filter does not have both min and max comparison values");
      operands.setValid(false);
    } else if (std::optional<Decimal> low = APMDecimalNumberFromString(*minimum); !low) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8004, "Number filter min comparison value is not a number");
      operands.setValid(false);
    } else if (std::optional<Decimal> high = APMDecimalNumberFromString(*maximum); !high) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 8005, "Number filter max comparison value is not a number");
      operands.setValid(false);
    } else {
      operands.setMinComparisonValue(low);
      operands.setMaxComparisonValue(high);
    }
  }
  if (!operands.isValid()) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 8015,
        "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter",
        filterContext(filter));
    return std::nullopt;
  }
  switch (type) {
    case kAPMNumberFilterLessThan:
      return value < *operands.comparisonValue();
    case kAPMNumberFilterGreaterThan:
      return value > *operands.comparisonValue();
    case kAPMNumberFilterEqual:
      return value == *operands.comparisonValue();
    case kAPMNumberFilterBetween:
      // Both bounds are included: with 5 and 10, the values 5 and 10 match. If the minimum is
      // above the maximum, no value does.
      return *operands.minComparisonValue() <= value && value <= *operands.maxComparisonValue();
    default:
      return false;
  }
}

APMFilterEvaluation APMEvaluateNumberFilterWithDouble(const APMPBNumberFilter* filter, double x) {
  if (!APMIsValidNumberFilter(filter)) return std::nullopt;
  int32_t type = NANOGetInt32(filter, kNumberType);
  std::optional<double> comparison, minimum, maximum;
  bool parsed = true;
  if (type == kAPMNumberFilterBetween) {
    minimum = parseOperand(filter, kNumberMin);
    maximum = parseOperand(filter, kNumberMax);
    parsed = minimum && maximum;
  } else {
    comparison = parseOperand(filter, kNumberValue);
    parsed = comparison.has_value();
  }
  if (!parsed) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 8012,
        "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated");
    return std::nullopt;
  }
  switch (type) {
    case kAPMNumberFilterLessThan:
      return x < *comparison;
    case kAPMNumberFilterGreaterThan:
      return x > *comparison;
    case kAPMNumberFilterEqual: {
      // A decimal text rarely lands on a double: its neighbours match too.
      double low = std::nextafter(std::nextafter(*comparison, -INFINITY), -INFINITY);
      double high = std::nextafter(std::nextafter(*comparison, INFINITY), INFINITY);
      // The bounds lie two steps from the operand and are excluded, so the operand and one
      // neighbour on each side match. Between 2^52 and 2^53, where doubles are 1 apart, the
      // operand 4503599627370506 gives bounds ending in 504 and 508 and accepts the values ending
      // in 505, 506 and 507.
      return low < x && x < high;
    }
    case kAPMNumberFilterBetween:
      return *minimum <= x && x <= *maximum;
    default:
      return false;
  }
}

// Checks run from the type to what that type needs, and each failure is logged with its own code.
// The caller's pointer is written only after a regular expression has compiled; for the other
// types and on failure it is left as it was.
bool APMValidateStringFilter(const APMPBStringFilter* filter, std::shared_ptr<const RegularExpression>* compiled) {
  if (!filter || !NANOHasField(filter, kStringType)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9000, "String filter has no match type");
    return false;
  }
  int32_t type = NANOGetInt32(filter, kStringType);
  // Handled before the expression check, because a list filter has no need of that slot. Only the
  // list's presence and size are tested here; entries that aren't strings pass and are skipped
  // during evaluation.
  if (type == kAPMStringFilterInList) {
    Value list = NANOGetArray(filter, kStringList);
    if (!list.isArray() || list.asArray().empty()) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9003, "String filter has no expression list");
      return false;
    }
    return true;
  }
  if (type == 0) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9001, "String filter has unknown match type");
    return false;
  }
  std::optional<std::string> expression = NANOGetOptionalString(filter, kStringExpression);
  if (!expression) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9002, "String filter has no expression");
    return false;
  }
  if (type == kAPMStringFilterRegularExpression) {
    bool caseSensitive = NANOGetBool(filter, kStringCaseSensitive);
    auto regex = RegularExpression::compile(*expression, searchOptions(!caseSensitive));
    if (!regex) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9004, "Unable to parse regular expression");
      return false;
    }
    if (compiled) *compiled = std::move(regex);
  }
  return true;
}

bool APMIsValidStringFilter(const APMPBStringFilter* filter) { return APMValidateStringFilter(filter, nullptr); }

APMFilterEvaluation APMEvaluateStringFilter(const APMPBStringFilter* filter, const std::string* text) {
  if (!text) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9005,
                             "Evaluation string is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::shared_ptr<const RegularExpression> regex;
  // The expression compiled during validation is taken over here, so one evaluation compiles it
  // once. A failure is logged twice, first with its specific reason and then with this general
  // line.
  if (!APMValidateStringFilter(filter, &regex)) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9006,
                             "String filter is invalid. Audience filter will not be evaluated");
    return std::nullopt;
  }
  int32_t type = NANOGetInt32(filter, kStringType);
  bool caseSensitive = NANOGetBool(filter, kStringCaseSensitive);
  // The fallback is for list filters, which validation lets through without an expression; that
  // case doesn't use the variable.
  std::string expression = NANOGetOptionalString(filter, kStringExpression).value_or("");
  const std::string& s = *text;
  switch (type) {
    case kAPMStringFilterRegularExpression: {
      if (!regex) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9008,
                                 "Parsed regex is nil. Audience filter will not be evaluated");
        return std::nullopt;
      }
      foundation::Error error;
      bool found = regex->search(s, &error);
      if (error.isSet()) {
        APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 9007,
                                 "Regular expression timed out. Audience filter will not be evaluated");
        return std::nullopt;
      }
      return found;
    }
    case kAPMStringFilterBeginsWith:
      // In this and the next two cases the case-sensitive form is a plain byte comparison with a
      // definite answer, while the other form is a bounded search that can end in nullopt.
      if (caseSensitive) return s.starts_with(expression);
      return searchIgnoringCase(s, expression, true, false);
    case kAPMStringFilterEndsWith:
      if (caseSensitive) return s.ends_with(expression);
      return searchIgnoringCase(s, expression, false, true);
    case kAPMStringFilterContains:
      if (caseSensitive) return s.find(expression) != std::string::npos;
      return searchIgnoringCase(s, expression, false, false);
    case kAPMStringFilterExact:
      return exactMatch(s, expression, caseSensitive);
    case kAPMStringFilterInList: {
      Value list = NANOGetArray(filter, kStringList);
      // Entries are tried in list order and the first match ends the loop. With the list "tea",
      // "Milk" and the text "milk", a case-insensitive filter fails on the first entry and returns
      // true on the second; a case-sensitive one returns false.
      for (const Value& entry : list.asArray()) {
        if (!entry.isString()) continue;
        APMFilterEvaluation match = exactMatch(s, entry.asString(), caseSensitive);
        // An unfinished comparison ends the whole list instead of counting as a mismatch: going on
        // could give false although this entry might have matched.
        if (!match) return std::nullopt;
        if (*match) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace tessera
