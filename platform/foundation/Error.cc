/*
 * Builds, prints and compares errors that may form a chain of causes. Each error holds its cause
 * through a shared pointer to a constant, so copies share one chain, and both description() and
 * equality walk it recursively.
 */
#include "platform/foundation/Error.h"

#include <cstring>
#include <utility>

namespace tessera::foundation {
namespace {

// Any text or cause of the underlying error's own would be lost if its bracket were dropped, so
// only a bare errno error can count as a repeat.
bool repeatsTheReason(const std::string& text, const Error& underlying) {
  if (underlying.domain() != kPosixErrorDomain || underlying.underlyingError() ||
      underlying.userInfo()[kLocalizedDescriptionKey].isString()) {
    return false;
  }
  return text.find(std::strerror(static_cast<int>(underlying.code()))) != std::string::npos;
}

}  // namespace

Error::Error(std::string domain, int64_t code, Value userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {
  // Keeps user-info a dictionary whatever was passed, so the lookups by key below need no check of
  // their own.
  if (!userInfo_.isDictionary()) userInfo_ = Value::dictionary();
}

Error Error::withDescription(std::string domain, int64_t code, std::string description) {
  return Error(std::move(domain), code, Value::dictionary({{kLocalizedDescriptionKey, std::move(description)}}));
}

std::string Error::localizedDescription() const {
  const Value& text = userInfo_[kLocalizedDescriptionKey];
  if (text.isString()) return text.asString();
  return "The operation could not be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::localizedFailureReason() const { return userInfo_[kLocalizedFailureReasonKey].asString(); }

void Error::setUnderlyingError(Error error) { underlying_ = std::make_shared<const Error>(std::move(error)); }

std::string Error::description() const {
  std::string text = domain_ + " " + std::to_string(code_) + ": " + localizedDescription();
  // The test runs on the text built so far, so a reason given in this error's own description is
  // enough to drop the bracket.
  if (underlying_ && !repeatsTheReason(text, *underlying_)) text += " [" + underlying_->description() + "]";
  return text;
}

bool operator==(const Error& a, const Error& b) {
  if (a.domain_ != b.domain_ || a.code_ != b.code_ || !(a.userInfo_ == b.userInfo_)) return false;
  // Reached when at least one cause is missing: the errors are then equal only if both are.
  if (!a.underlying_ || !b.underlying_) return !a.underlying_ && !b.underlying_;
  return *a.underlying_ == *b.underlying_;
}

bool setError(Error* out, Error error) {
  if (out) *out = std::move(error);
  return false;
}

}  // namespace tessera::foundation
