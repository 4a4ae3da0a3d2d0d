// The per-filter tests of audience evaluation: does one event, or one user
// property, satisfy one stored filter of an audience definition? Plain
// functions over the configuration messages (event, property, value, number
// and string filters) and the engine's values. Every test answers true,
// false or "not evaluated" (nullopt); "not evaluated" always comes with a
// monitor line saying why, and the caller then leaves the filter's state as
// it was. The validity checks also serve the checking of a configuration
// before its audiences are stored (APMAudience.h).
//
// Regular expressions come from the server. Each is compiled at every
// evaluation and searched under a time and a stack limit, so a pattern that
// backtracks badly costs one bounded search and a "not evaluated", never a
// stalled worker queue.
//
// Thread-safety: pure functions; callable from any thread (the engine calls
// them on its worker queue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMValue.h"
#include "platform/foundation/Decimal.h"
#include "platform/foundation/RegularExpression.h"

namespace tessera {

// A filter's answer: true, false, or nullopt for "not evaluated".
using APMFilterEvaluation = std::optional<bool>;

// The time limit (match-engine steps, roughly milliseconds) of one search of
// a server's regular expression; the values searched are short texts.
inline constexpr int32_t kAPMAudienceRegularExpressionTimeLimit = 100;
// Bytes of backtracking stack such a search may use.
inline constexpr int32_t kAPMAudienceRegularExpressionStackLimit = 256 * 1024;

// Comparison types of a number filter and match types of a string filter.
enum APMNumberFilterComparison : int32_t {
  kAPMNumberFilterLessThan = 1,
  kAPMNumberFilterGreaterThan = 2,
  kAPMNumberFilterEqual = 3,
  kAPMNumberFilterBetween = 4,
};
enum APMStringFilterMatchType : int32_t {
  kAPMStringFilterRegularExpression = 1,
  kAPMStringFilterBeginsWith = 2,
  kAPMStringFilterEndsWith = 3,
  kAPMStringFilterContains = 4,
  kAPMStringFilterExact = 5,
  kAPMStringFilterInList = 6,
};

// The parsed operands of one decimal number-filter evaluation.
class APMAudienceComparisonValues {
 public:
  bool isValid() const { return valid_; }
  void setValid(bool valid) { valid_ = valid; }
  const std::optional<foundation::Decimal>& comparisonValue() const { return comparisonValue_; }
  void setComparisonValue(std::optional<foundation::Decimal> value) { comparisonValue_ = value; }
  const std::optional<foundation::Decimal>& maxComparisonValue() const { return maxComparisonValue_; }
  void setMaxComparisonValue(std::optional<foundation::Decimal> value) { maxComparisonValue_ = value; }
  const std::optional<foundation::Decimal>& minComparisonValue() const { return minComparisonValue_; }
  void setMinComparisonValue(std::optional<foundation::Decimal> value) { minComparisonValue_ = value; }

 private:
  bool valid_ = false;
  std::optional<foundation::Decimal> comparisonValue_;
  std::optional<foundation::Decimal> maxComparisonValue_;
  std::optional<foundation::Decimal> minComparisonValue_;
};

// The event-count filter, then each parameter filter in order; the first
// answer that is not true is the answer. A filter with neither is true.
// aggregates may be null (then a count filter is not evaluated).
APMFilterEvaluation APMEvaluateEventFilter(const measurement::APMPBEventFilter* filter, const std::string& eventName,
                                           const APMParameters& parameters, const APMEventAggregates* aggregates);
// The property's value (string, integer or double) under the filter's value
// filter; attribute may be null.
APMFilterEvaluation APMEvaluatePropertyFilter(const measurement::APMPBPropertyFilter* filter,
                                              const APMUserAttribute* attribute);
// A number filter wins over a string filter; the complement flag inverts a
// true or false answer.
APMFilterEvaluation APMEvaluateFilter(const measurement::APMPBFilter* filter, const APMValue& value);

// Whether the number filter has a known comparison with decimal-text
// operands (each failure logged).
bool APMIsValidNumberFilter(const measurement::APMPBNumberFilter* filter);
// x against the operands read as doubles; "equal" allows the two nearest
// doubles on either side.
APMFilterEvaluation APMEvaluateNumberFilterWithDouble(const measurement::APMPBNumberFilter* filter, double x);
// Exact: the integer is compared as a decimal.
APMFilterEvaluation APMEvaluateNumberFilterWithInt64(const measurement::APMPBNumberFilter* filter, int64_t value);
APMFilterEvaluation APMEvaluateNumberFilterWithDecimal(const measurement::APMPBNumberFilter* filter,
                                                       const foundation::Decimal& value);

// Whether the string filter has a match type and what that type needs; a
// regular expression must compile (case-insensitive unless the filter says
// case sensitive), and is handed out through compiled when asked.
bool APMValidateStringFilter(const measurement::APMPBStringFilter* filter,
                             std::shared_ptr<const foundation::RegularExpression>* compiled = nullptr);
bool APMIsValidStringFilter(const measurement::APMPBStringFilter* filter);
// text (may be null) under the string filter. A regular-expression search
// that runs out of its time or stack limit is not evaluated (9007).
APMFilterEvaluation APMEvaluateStringFilter(const measurement::APMPBStringFilter* filter, const std::string* text);

}  // namespace tessera
