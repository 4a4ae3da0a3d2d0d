// Error: a failure report with a string domain, an integer code and a
// user-info dictionary, optionally wrapping the error that caused it.
//
// How failures travel: a function that can fail returns a "nothing" result
// (false, std::nullopt, nullptr) and, when the caller passed a non-null
// `Error* error`, stores the failure there; on success it leaves *error
// untouched. Completions that hand over "an error or nothing" take a
// std::optional<Error>.
//
// The readable text lives in the user-info under kLocalizedDescriptionKey
// ("localizedDescription"); localizedDescription() falls back to a generic
// sentence naming the domain and code when that key is missing.
//
// A plain value type: copy freely; safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera::foundation {

// User-info keys with a meaning shared by every domain.
inline constexpr const char* kLocalizedDescriptionKey = "localizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "localizedFailureReason";
inline constexpr const char* kLocalizedRecoverySuggestionKey = "localizedRecoverySuggestion";
// The file path an error is about (file and property-list errors set it).
inline constexpr const char* kFilePathErrorKey = "filePath";

// The domain of the errors the foundation layer itself reports.
inline constexpr const char* kFoundationErrorDomain = "tessera.foundation.ErrorDomain";
// The domain of errors carrying an errno value as their code.
inline constexpr const char* kPosixErrorDomain = "tessera.posix.ErrorDomain";

// Codes of kFoundationErrorDomain.
enum FoundationErrorCode : int64_t {
  kFileNoSuchFileError = 1,
  kFileReadError = 2,
  kFileWriteError = 3,
  kFileExistsError = 4,
  // Another holder has a conflicting lock on the file (FileLock::tryLock).
  kFileLockedError = 5,
  kPropertyListReadCorruptError = 10,
  kPropertyListWriteInvalidError = 11,
  kJsonReadCorruptError = 20,
  kJsonWriteInvalidError = 21,
  kArchiveReadCorruptError = 30,
  kArchiveWriteInvalidError = 31,
  kArchiveClassNotAllowedError = 32,
  kInvalidArgumentError = 40,
};

class Error {
 public:
  // An empty error (domain "", code 0); only useful as an out-parameter slot.
  Error() = default;
  // REQUIRES: userInfo is a dictionary or null.
  Error(std::string domain, int64_t code, Value userInfo = Value());
  // Shorthand for an error whose user-info holds only the description.
  static Error withDescription(std::string domain, int64_t code, std::string description);

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  // Always a dictionary (empty when none was given).
  const Value& userInfo() const { return userInfo_; }

  // The user-info's kLocalizedDescriptionKey string, else
  // "The operation could not be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  // The user-info's kLocalizedFailureReasonKey string, or "".
  std::string localizedFailureReason() const;

  // The error that caused this one, or null.
  const std::shared_ptr<const Error>& underlyingError() const { return underlying_; }
  void setUnderlyingError(Error error);

  // True for any error but the empty one.
  bool isSet() const { return !domain_.empty() || code_ != 0; }

  // "<domain> <code>: <localized description>" plus the underlying error's
  // description in brackets, for logs. The bracket is left out when it would
  // only repeat the reason: a system error (kPosixErrorDomain) with no text
  // or cause of its own whose reason (strerror) the description already gives.
  std::string description() const;

  // Same domain, code, user-info and underlying chain.
  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string domain_;
  int64_t code_ = 0;
  Value userInfo_ = Value::dictionary();
  std::shared_ptr<const Error> underlying_;
};

// Stores error into *out when out is not null. Returns false, so a failing
// function can end with `return setError(error, Error(...));`.
bool setError(Error* out, Error error);

}  // namespace tessera::foundation
