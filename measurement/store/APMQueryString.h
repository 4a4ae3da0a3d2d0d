// Query strings of the measurement engine's URLs: encoding a dictionary as
// "key=value&..." and reading such a text back.
//
// Thread-safety: plain functions; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace tessera {

// The object's text, with every byte outside the URL-query characters
// percent-encoded; "&", "=", "+", "?" and "/" stay as they are.
std::string APMQueryEscape(const foundation::Value& object);
// "key=value" for each entry in the dictionary's order, both escaped, joined
// with "&".
std::string apm_queryString(const foundation::Value& dictionary);
// "+" becomes a space, then percent-escapes are decoded; nullopt for a bad
// escape or a result that is not UTF-8.
std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text);
// A dictionary of strings from "a=1&b=2": a part without "=" is a key with an
// empty value, a part that cannot be decoded gives the empty string, and the
// first occurrence of a key wins.
foundation::Value apm_dictionaryWithHttpArgumentsString(std::string_view text);

}  // namespace tessera
