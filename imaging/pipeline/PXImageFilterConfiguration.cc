/*
 * Turns a filter-chain dictionary into configured filters in two stages. parse() resolves names to
 * registry entries and converts literals through parseAttributeValue(), parseLiteral(),
 * matchLiteral() and parseNumber(), so that when it succeeds each setter has already accepted its
 * argument. makeFilters() then runs the factories and replays the stored calls with no further
 * check of the arguments. The first error ends the parse: it travels up as nullopt, with the
 * reason written where the problem is found.
 */
#include "imaging/pipeline/PXImageFilterConfiguration.h"

#include <charconv>
#include <cmath>

#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

using foundation::Value;

namespace {

bool isLineBreak(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || isLineBreak(c); }

// `first` and `last` are views into the searched text and must not outlive it. `last` stays unset
// when there is no comma, but is set and empty for "CGPoint(1,)".
struct LiteralMatch {
  std::string_view type;
  std::string_view first;
  std::optional<std::string_view> last;
};

// The first match of (float|CGPoint|NSString)\((.*?)(?:,\s*(.*?))*\) in the
// text, by hand: a regular-expression engine recurses over its input, and
// these texts come from files. "." stops at line breaks; the values run to
// the next "," or ")"; the match ends at the first ")" reached that way.
std::optional<LiteralMatch> matchLiteral(std::string_view text) {
  static constexpr std::string_view kTypes[] = {"float", "CGPoint", "NSString"};
  auto valueEnd = [&](size_t p) {
    while (p < text.size() && text[p] != ',' && text[p] != ')' && !isLineBreak(text[p])) ++p;
    return p;
  };
  for (size_t start = 0; start < text.size(); ++start) {
    for (std::string_view type : kTypes) {
      if (text.compare(start, type.size(), type) != 0) continue;
      size_t p = start + type.size();
      if (p >= text.size() || text[p] != '(') continue;
      size_t firstStart = ++p;
      p = valueEnd(p);
      // An unterminated value rules out only this attempt, and the scan moves on: in "float(1", a
      // line break and "float(2)", the match is float(2).
      if (p >= text.size() || isLineBreak(text[p])) continue;
      LiteralMatch match{type, text.substr(firstStart, p - firstStart), std::nullopt};
      bool closed = true;
      // On each test p is in bounds and at a ',' or ')', which the checks before and inside the
      // loop ensure. Each pass overwrites match.last, so "CGPoint(1, 2, 3)" ends with first "1"
      // and last "3".
      while (text[p] == ',') {
        // White space after a comma may include line breaks, although a line break within a value
        // ends the attempt.
        ++p;
        while (p < text.size() && isSpace(text[p])) ++p;
        size_t lastStart = p;
        p = valueEnd(p);
        if (p >= text.size() || isLineBreak(text[p])) {
          closed = false;
          break;
        }
        match.last = text.substr(lastStart, p - lastStart);
      }
      if (closed) return match;
    }
  }
  return std::nullopt;
}

// A number as a single-precision float. Surrounding white space and a
// leading "+" are allowed; anything else that is not part of the number
// (and NaN or infinity) refuses it, where reading the leading digits would
// silently turn "abc" into 0.
std::optional<double> parseNumber(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // std::from_chars accepts a leading "-" but not a "+", so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0.0f;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses values out of float range (1e50), text left after the number ("1.5x"), and "inf" or
  // "nan", which from_chars reads without an error.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  // Widening keeps the single-precision rounding: "0.1" comes back as about 0.100000001.
  return static_cast<double>(value);
}

// The argument of an operation that takes one: a literal, or an array of
// literals that becomes a list.
std::optional<PXImageFilterArgument> parseAttributeValue(const Value& value, std::string* reason) {
  if (value.isString()) {
    std::optional<PXImageFilterArgument> argument = PXImageFilterConfiguration::parseLiteral(value.asString());
    if (!argument && reason) *reason = "unreadable literal \"" + value.asString() + "\"";
    return argument;
  }
  if (!value.isArray()) {
    if (reason) *reason = "an attribute value is neither a literal nor an array of literals";
    return std::nullopt;
  }
  std::vector<PXImageFilterListItem> list;
  // One unreadable item refuses the whole array, while an empty array gives an empty list.
  for (const Value& item : value.asArray()) {
    std::optional<PXImageFilterArgument> argument;
    if (item.isString()) argument = PXImageFilterConfiguration::parseLiteral(item.asString());
    if (!argument) {
      if (reason) *reason = "unreadable literal \"" + item.description() + "\" in an array";
      return std::nullopt;
    }
    if (const double* number = std::get_if<double>(&*argument)) list.emplace_back(*number);
    if (const ui::Point* point = std::get_if<ui::Point>(&*argument)) list.emplace_back(*point);
  }
  return PXImageFilterArgument(std::move(list));
}

bool fail(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

}  // namespace

std::optional<PXImageFilterArgument> PXImageFilterConfiguration::parseLiteral(std::string_view literal) {
  std::optional<LiteralMatch> match = matchLiteral(literal);
  if (!match) return std::nullopt;
  if (match->type == "float") {
    std::optional<double> number = parseNumber(match->first);
    if (!number) return std::nullopt;
    return PXImageFilterArgument(*number);
  }
  if (match->type == "CGPoint") {
    std::optional<double> x = parseNumber(match->first);
    // A point needs a comma: "CGPoint(0.3)" has no last value and is refused.
    std::optional<double> y = match->last ? parseNumber(*match->last) : std::nullopt;
    if (!x || !y) return std::nullopt;
    return PXImageFilterArgument(ui::Point{*x, *y});
  }
  // Copied, because the match only views the caller's text. Values after a comma are dropped.
  return PXImageFilterArgument(std::string(match->first));
}

std::optional<PXImageFilterConfiguration> PXImageFilterConfiguration::parse(const Value& configuration,
                                                                             std::string* reason) {
  const Value& filters = configuration["Filters"];
  if (!filters.isArray()) {
    fail(reason, "no \"Filters\" array");
    return std::nullopt;
  }
  PXImageFilterConfiguration parsed;
  for (const Value& description : filters.asArray()) {
    const Value& name = description["FilterName"];
    const PXImageFilterRegistry::FilterClass* filterClass =
        name.isString() ? PXImageFilterRegistry::filterClassNamed(name.asString()) : nullptr;
    if (filterClass == nullptr) {
      fail(reason, "no filter class named \"" + name.description() + "\"");
      return std::nullopt;
    }
    // Entries hold plain pointers to the registry's class and setters, which must therefore
    // outlive the configuration.
    Entry entry{filterClass, {}};
    const Value& attributes = description["Attributes"];
    // Null passes, since a filter may come without attributes.
    if (!attributes.isNull() && !attributes.isDictionary()) {
      fail(reason, "the attributes of " + filterClass->name + " are not a dictionary");
      return std::nullopt;
    }
    // Calls are stored in the order the dictionary yields them, and makeFilters() keeps that
    // order.
    for (const auto& [operation, value] : attributes.asDictionary()) {
      const PXImageFilterSetter* setter = filterClass->setterNamed(operation);
      if (setter == nullptr) {
        fail(reason, filterClass->name + " has no operation \"" + operation + "\"");
        return std::nullopt;
      }
      PXImageFilterArgument argument;
      // Without the colon the value is ignored and the default-constructed argument goes on to
      // accepts(). The empty() test comes first because back() needs a character.
      if (!operation.empty() && operation.back() == ':') {
        std::optional<PXImageFilterArgument> parsedArgument = parseAttributeValue(value, reason);
        // parseAttributeValue() has already written the reason.
        if (!parsedArgument) return std::nullopt;
        argument = std::move(*parsedArgument);
      }
      if (!setter->accepts(argument)) {
        fail(reason, "\"" + operation + "\" of " + filterClass->name + " does not take " + value.description());
        return std::nullopt;
      }
      entry.calls.push_back(Call{setter, std::move(argument)});
    }
    parsed.entries_.push_back(std::move(entry));
  }
  return parsed;
}

// Leaves the stored calls untouched, so each run makes a new set of filters. They are returned in
// chain order but not connected here; an empty configuration gives an empty vector, not nullopt.
std::optional<std::vector<std::shared_ptr<PXImageOutput>>> PXImageFilterConfiguration::makeFilters() const {
  std::vector<std::shared_ptr<PXImageOutput>> filters;
  for (const Entry& entry : entries_) {
    std::shared_ptr<PXImageOutput> filter = entry.filterClass->factory ? entry.filterClass->factory() : nullptr;
    // Returning here drops this function's references to the filters made so far, whose setters
    // have already run.
    if (!filter) return std::nullopt;
    for (const Call& call : entry.calls) call.setter->invoke(*filter, call.argument);
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace tessera
