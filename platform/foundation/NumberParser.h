// NumberParser: reads a number the way one locale writes it (decimal style:
// digits, that locale's decimal and grouping separators, a sign), so that a
// value sent by a server reads the same whatever the user's own locale is.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace tessera::foundation {

// The locale that never changes with the user's settings: "." for the
// decimal point, "," for grouping.
inline constexpr const char* kPosixLocaleIdentifier = "en_US_POSIX";

// Parses the whole of text as a decimal-style number of the locale. An
// integer that fits int64_t is an integer Value, anything else a double.
// nullopt when text (all of it) is not such a number, or the locale is
// unknown.
std::optional<Value> parseLocalizedNumber(std::string_view text, const std::string& localeIdentifier);

}  // namespace tessera::foundation
