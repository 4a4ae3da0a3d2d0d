// The measurement engine's error values and the one-line argument checks
// that set them. Every engine error has the domain
// "zoz.revavi.vad.measurement.ErrorDomain", a code (1 bad argument, 2 a
// missing precondition, 3 a failed operation; other parts of the engine add
// codes of their own) and a user-info with at most the description and the
// monitor context ("APMMonitorContext"), each only when not empty.
//
// Thread-safety: plain functions over values; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace tessera {

inline constexpr const char* kAPMErrorDomain = "zoz.revavi.vad.measurement.ErrorDomain";
inline constexpr const char* kAPMMonitorContextKey = "APMMonitorContext";

enum APMErrorCode : int64_t {
  kAPMErrorBadArgument = 1,
  kAPMErrorPrecondition = 2,
  kAPMErrorOperationFailed = 3,
};

// An engine error with the description and monitor context, each left out of
// the user-info when empty.
foundation::Error apm_errorWithCode(int64_t code, const std::string& description,
                                    const std::string& monitorContext = {});

// Store a new engine error into *error when error is not null.
void APMSetError(foundation::Error* error, int64_t code, const std::string& description);
void APMSetErrorWithContext(foundation::Error* error, int64_t code, const std::string& description,
                            const std::string& context);

// Each answers true and leaves *error alone when the condition holds; else
// stores the engine error (code, description) when error is not null and
// answers false.
bool APMCheckTrue(bool condition, foundation::Error* error, int64_t code, const std::string& description);
bool APMCheckNotNull(const void* pointer, foundation::Error* error, int64_t code, const std::string& description);
bool APMCheckNonZero(uint64_t count, foundation::Error* error, int64_t code, const std::string& description);

// The non-empty monitor contexts of the engine errors among errors, joined
// with ","; "" when none has one.
std::string APMMonitorContextFromErrors(const std::vector<foundation::Error>& errors);

}  // namespace tessera
