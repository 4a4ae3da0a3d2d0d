// Base64: bytes as text and back (RFC 4648), in the standard alphabet
// ("+" and "/") or the URL-safe one ("-" and "_"). Encoding always pads
// with "=" to a multiple of four characters; a caller that wants no padding
// drops it.
//
// Plain functions; safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::foundation {

enum class Base64Alphabet {
  kStandard,  // ...0-9, "+", "/"
  kUrlSafe,   // ...0-9, "-", "_"
};

// What base64Decode() accepts besides the symbols of its alphabet.
enum class Base64Input {
  // Exactly what base64Encode() writes: no other character, the padding in
  // place (a multiple of four characters).
  kPadded,
  // Text as people and property lists write it: white space (space, tab,
  // line breaks) is skipped and the padding may be left off.
  kLenient,
};

std::string base64Encode(const uint8_t* bytes, size_t length, Base64Alphabet alphabet = Base64Alphabet::kStandard);
std::string base64Encode(const std::vector<uint8_t>& bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard);

// The bytes, or nullopt for a character outside the alphabet (or the input
// rule), more than two padding characters, a symbol after the padding, or a
// length no encoding has.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, Base64Input input = Base64Input::kPadded,
                                                 Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace tessera::foundation
