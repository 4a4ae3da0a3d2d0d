/*
 * Compiles a UTF-8 pattern with ICU and tests whether it matches anywhere in a UTF-8 text. Both
 * pass through the same UTF-16 conversion, since ICU's C interface takes UTF-16. The compiled form
 * and its options stay unchanged after compile, and each search runs on its own clone, which it
 * closes before returning. Failures come back as a null pointer or false, with the ICU status as
 * the error code.
 */
#include "platform/foundation/RegularExpression.h"

#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace tessera::foundation {
namespace {

Error icuError(UErrorCode status, const std::string& what) {
  return Error::withDescription(kRegularExpressionErrorDomain, static_cast<int64_t>(status),
                                what + ": " + u_errorName(status));
}

// UTF-8 to UTF-16 as ICU wants it; false for text that is not UTF-8.
bool toUtf16(std::string_view text, std::vector<UChar>& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // UTF-16 never needs more units than UTF-8 has bytes: a 3-byte "€" becomes 1 unit, a 4-byte
  // emoji 2. The extra unit leaves room for the terminator, which the later resize cuts off.
  out.resize(text.size() + 1);
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

// Owns the ICU handle and closes it when the last shared reference to the expression goes.
struct RegularExpression::Impl {
  URegularExpression* compiled = nullptr;
  Options options;
  ~Impl() {
    if (compiled) uregex_close(compiled);
  }
};

RegularExpression::RegularExpression(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

RegularExpression::~RegularExpression() = default;

std::shared_ptr<const RegularExpression> RegularExpression::compile(std::string_view pattern, const Options& options,
                                                                    Error* error) {
  if (pattern.size() > INT32_MAX) {
    if (error) *error = icuError(U_ILLEGAL_ARGUMENT_ERROR, "Pattern too long");
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  uint32_t flags = options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
  std::vector<UChar> utf16;
  if (!toUtf16(pattern, utf16)) {
    if (error) *error = icuError(U_INVALID_CHAR_FOUND, "Pattern is not UTF-8");
    return nullptr;
  }
  URegularExpression* compiled =
      uregex_open(utf16.data(), static_cast<int32_t>(utf16.size()), flags, &parseError, &status);
  if (U_FAILURE(status) || !compiled) {
    if (compiled) uregex_close(compiled);
    if (error) *error = icuError(status, "Invalid pattern");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->compiled = compiled;
  impl->options = options;
  return std::shared_ptr<const RegularExpression>(new RegularExpression(std::string(pattern), std::move(impl)));
}

bool RegularExpression::search(std::string_view text, Error* error) const {
  std::vector<UChar> utf16;
  if (text.size() > INT32_MAX / 2 || !toUtf16(text, utf16)) {
    if (error) *error = icuError(U_INVALID_CHAR_FOUND, "Text is not UTF-8");
    return false;
  }
  // A matcher of its own per search: the compiled form is shared, the
  // matching state is not.
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression* matcher = uregex_clone(impl_->compiled, &status);
  if (U_FAILURE(status) || !matcher) {
    if (error) *error = icuError(status, "Cannot make a matcher");
    return false;
  }
  // ICU calls do nothing once status holds a failure, so the checks after the find cover these
  // setters too.
  uregex_setTimeLimit(matcher, impl_->options.timeLimit, &status);
  uregex_setStackLimit(matcher, impl_->options.stackLimit, &status);
  // ICU keeps a pointer to this text instead of copying it, so utf16 must outlive the matcher.
  uregex_setText(matcher, utf16.data(), static_cast<int32_t>(utf16.size()), &status);
  bool found = U_SUCCESS(status) && uregex_find(matcher, 0, &status);
  uregex_close(matcher);
  // A plain mismatch also returns false but leaves *error untouched; exceeding the time or stack
  // limit ends here.
  if (U_FAILURE(status)) {
    if (error) *error = icuError(status, "Search failed");
    return false;
  }
  return found;
}

}  // namespace tessera::foundation
