// Text helpers shared by the foundation's codecs: UTF-8 checks and UTF-16
// conversion, base64. Not for use outside platform/foundation.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::foundation::internal {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);
// UTF-16 code units of well-formed UTF-8 text; nullopt when it is not.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// UTF-8 of UTF-16 code units; nullopt for unpaired surrogates.
std::optional<std::string> utf16ToUtf8(std::u16string_view units);
// Bytes 0x80-0xFF taken as Latin-1 characters.
std::string latin1ToUtf8(std::string_view text);

}  // namespace tessera::foundation::internal
