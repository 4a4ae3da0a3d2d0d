// Text measures of the measurement engine: every length limit counts Unicode
// code points (UTF-32 units), not bytes.
//
// Thread-safety: plain functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera {

bool APMIsValidUTF8(std::string_view text);
// The number of code points of the UTF-8 text; a byte that starts no valid
// sequence counts as one (replacement) character.
size_t apm_UTF32Length(std::string_view text);
// Copies the text's UTF-32 little-endian bytes into buffer, whole characters
// only and at most maxBytes; answers the bytes written.
size_t apm_getUTF32Bytes(std::string_view text, uint8_t* buffer, size_t maxBytes);

}  // namespace tessera
