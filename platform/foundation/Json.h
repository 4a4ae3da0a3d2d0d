// Json: parses JSON text into Values and serialises Values as JSON.
//
// Mapping: null, true/false, numbers, strings, arrays and objects map to the
// Value kinds of the same name. A number written without a fraction or an
// exponent that fits int64 is read as an integer; every other number is read
// as a double (so 1.0 stays a double, 10000000000000000000 becomes a double).
// When writing, integers are written without a fraction and doubles always
// with one ("1.0"), so a round trip keeps each number's kind. Data and dates
// have no JSON form and make writing fail, as do NaN and infinities. Object
// keys come out sorted (Value dictionaries are ordered).
//
// Malformed text, invalid UTF-8 or nesting deeper than kMaxDepth gives an
// Error (kFoundationErrorDomain / kJsonReadCorruptError) naming the position,
// never a crash.
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera::foundation {

class Json {
 public:
  // Deepest nesting of arrays and objects that parse() accepts.
  static constexpr size_t kMaxDepth = 512;

  struct WriteOptions {
    // Newlines and two-space indentation instead of the compact form.
    bool prettyPrinted = false;
  };

  // The Value of the JSON text (any JSON value may be the top level), or
  // nullopt with *error set.
  static std::optional<Value> parse(std::string_view text, Error* error = nullptr);
  static std::optional<Value> parse(const Value::Data& bytes, Error* error = nullptr);

  // The JSON text of value, or nullopt with *error set
  // (kJsonWriteInvalidError) when value holds data, a date, NaN or infinity.
  static std::optional<std::string> serialize(const Value& value, Error* error = nullptr);
  static std::optional<std::string> serialize(const Value& value, WriteOptions options, Error* error = nullptr);
};

}  // namespace tessera::foundation
