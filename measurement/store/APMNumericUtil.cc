/*
 * Decides whether text is a plain decimal number, converts such text to a decimal without silent
 * rounding, and draws random integers. Conversion runs in stages, pattern match, parse and
 * precision check, and each failure logs its own code and gives nullopt.
 */
#include "measurement/store/APMNumericUtil.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/security/Random.h"

namespace tessera {
namespace {

// Takes "12", "12.", ".5" and "-3.25"; refuses ".", a sign alone, exponents such as "1e5" and
// grouping such as "1,000".
constexpr const char* kNumericPattern = "^[+-]?(([0-9]+\\.?)|([0-9]*\\.[0-9]+))$";

// The compiled expression, made once; a failed compilation is not kept, so
// the next call tries again.
std::shared_ptr<const foundation::RegularExpression> numericExpression() {
  static std::mutex mutex;
  static std::shared_ptr<const foundation::RegularExpression>* compiled = nullptr;
  std::lock_guard lock(mutex);
  if (compiled) return *compiled;
  foundation::RegularExpression::Options options;
  options.caseInsensitive = true;
  foundation::Error error;
  auto expression = foundation::RegularExpression::compile(kNumericPattern, options, &error);
  if (!expression) {
    APMProcessMonitor()->log(2, 26000, "Unable to initialize decimal number regexp. Regex, error",
                             kNumericPattern, error);
    return nullptr;
  }
  // Never deleted, so no destructor ends it at process exit while another thread may still match.
  compiled = new std::shared_ptr<const foundation::RegularExpression>(std::move(expression));
  return *compiled;
}

}  // namespace

bool APMIsNumericString(std::string_view text) {
  if (text.empty()) return false;
  // Without a compiled expression every text counts as not numeric.
  auto expression = numericExpression();
  return expression && expression->search(text);
}

std::optional<foundation::Decimal> APMDecimalNumberFromString(std::string_view text) {
  const auto& monitor = APMProcessMonitor();
  if (!APMIsNumericString(text)) {
    monitor->log(2, 26001, "String value does not represent a numeric value. Value", std::string(text));
    return std::nullopt;
  }
  std::optional<foundation::Decimal> number = foundation::Decimal::fromString(text);
  if (!number) {
    monitor->log(2, 26002, "Unable to create a NSDecimalNumber from string value. Value", std::string(text));
    return std::nullopt;
  }
  // The number's own text must be found in what was written: digits rounded
  // away (more than a decimal holds) would otherwise pass unnoticed.
  std::string written(text);
  // Gives the text the leading zero that the number's own text has: "-.5" becomes "-0.5", in which
  // "0.5" is found.
  if (written.starts_with("+.") || written.starts_with("-.") || written.starts_with(".")) {
    written.replace(written.find('.'), 1, "0.");
  }
  // The sign is taken off because leading zeros may follow it in the input: "-7" does not occur in
  // "-007", but "7" does.
  std::string own = (number->isNegative() ? number->negated() : *number).description();
  if (written.find(own) == std::string::npos) {
    monitor->log(2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
                 std::string(text));
    return std::nullopt;
  }
  return number;
}

// Fills all 64 bits, so negative results are normal. The 0 returned on failure cannot be told from
// a drawn 0 except by the log.
int64_t APMNumericUtil::randomInt64() {
  int64_t value = 0;
  if (!security::randomBytes(&value, sizeof value)) {
    APMProcessMonitor()->log(5, 26004, "Unable to generate random integer", std::string(std::strerror(errno)));
    return 0;
  }
  return value;
}

}  // namespace tessera
