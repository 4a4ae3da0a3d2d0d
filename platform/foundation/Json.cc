/*
 * Converts between JSON text and Value trees in memory. Reading feeds the parser's events to a
 * builder that keeps the open containers on a stack, and the tree is handed out only once the
 * parser has accepted the whole text. Writing walks a Value recursively and appends to one string,
 * stopping at the first value JSON cannot express. In both directions the failing step leaves a
 * message, which the public functions turn into an Error, so callers get a complete result or
 * none.
 */
#include "platform/foundation/Json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "platform/foundation/internal/Text.h"

namespace tessera::foundation {
namespace {

Error jsonReadError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kJsonReadCorruptError, message);
}

Error jsonWriteError(const std::string& message) {
  return Error::withDescription(kFoundationErrorDomain, kJsonWriteInvalidError, message);
}

// Builds the Value straight from the parser's events with an explicit stack,
// so neither deep nesting nor a huge document recurses on the C++ stack.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value()); }
  bool boolean(bool value) override { return add(Value(value)); }
  bool number_integer(number_integer_t value) override { return add(Value(static_cast<int64_t>(value))); }
  // The parser picks the event by sign and size: -5 arrives at number_integer, 5 arrives here, and
  // 18446744073709551616, one past the 64-bit range, arrives at number_float and becomes a double.
  bool number_unsigned(number_unsigned_t value) override { return add(Value(static_cast<uint64_t>(value))); }
  bool number_float(number_float_t value, const string_t&) override { return add(Value(static_cast<double>(value))); }
  bool string(string_t& value) override { return add(Value(std::move(value))); }
  bool binary(binary_t&) override {
    message_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value::dictionary()); }
  bool key(string_t& value) override {
    keys_.push_back(std::move(value));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse fail. Only the last 32 bytes of the token are quoted, so a
  // huge string cannot swell the message.
  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception&) override {
    std::string near = lastToken.size() > 32 ? lastToken.substr(lastToken.size() - 32) : lastToken;
    message_ = "Malformed JSON at byte " + std::to_string(position) + " (near '" + near + "')";
    return false;
  }

  // Moves the tree out, so call it once. done_ tells a document that is just null from one that
  // produced no value.
  std::optional<Value> result() { return done_ ? std::optional<Value>(std::move(result_)) : std::nullopt; }
  const std::string& message() const { return message_; }

 private:
  // Puts a finished value where it belongs: into the innermost open container, or, with none open,
  // as the document itself. A repeated key keeps its last value, so {"a":1,"a":2} gives a = 2.
  bool add(Value value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    if (top.isDictionary()) {
      top.mutableDictionary().insert_or_assign(std::move(keys_.back()), std::move(value));
      keys_.pop_back();
    } else {
      top.mutableArray().push_back(std::move(value));
    }
    return true;
  }

  bool open(Value container) {
    // Checked before the push, so exactly kMaxDepth open containers are accepted and one more
    // stops the parse.
    if (stack_.size() >= Json::kMaxDepth) {
      message_ = "JSON nested deeper than " + std::to_string(Json::kMaxDepth) + " levels";
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    // The container must leave the stack before add() runs, so that add() sees its parent on top
    // rather than the container itself.
    Value finished = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(finished));
  }

  std::vector<Value> stack_;
  // Keys still waiting for their value, innermost last. In {"a":{"b":1}} it grows to a, b; the 1
  // takes b, and closing the inner object takes a.
  std::vector<std::string> keys_;
  Value result_;
  bool done_ = false;
  std::string message_;
};

bool writeString(std::string& out, const std::string& text) {
  // Checked before anything is appended, so a refused string adds nothing to out.
  if (!internal::isValidUtf8(text)) return false;
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<uint8_t>(c) < 0x20) {
          static const char* digits = "0123456789abcdef";
          out += "\\u00";
          out += digits[(c >> 4) & 0xF];
          out += digits[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

// Appends value to out; depth counts the containers around it and only sets the indentation. On
// false, *message says why and out may hold a partial document, which the caller must discard.
bool writeValue(std::string& out, const Value& value, bool pretty, int depth, std::string* message) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Value::Type::Null: out += "null"; return true;
    case Value::Type::Bool: out += value.asBool() ? "true" : "false"; return true;
    case Value::Type::Integer: out += std::to_string(value.asInt64()); return true;
    case Value::Type::Double: {
      double d = value.asDouble();
      if (!std::isfinite(d)) {
        *message = "JSON cannot hold NaN or infinity";
        return false;
      }
      char buffer[64];
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // well within the buffer. 3.0 comes out as "3" and gets ".0" below; 1e+100 already has an e
      // and stays.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
      std::string text(buffer, result.ptr);
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";  // keep it a double when read back
      out += text;
      return true;
    }
    case Value::Type::String:
      if (!writeString(out, value.asString())) {
        *message = "JSON strings must be valid UTF-8";
        return false;
      }
      return true;
    case Value::Type::Data:
      *message = "Data has no JSON form";
      return false;
    case Value::Type::Date:
      *message = "Dates have no JSON form";
      return false;
    case Value::Type::Array: {
      const auto& items = value.asArray();
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        if (!writeValue(out, items[i], pretty, depth + 1, message)) return false;
      }
      // An empty array skips this break and stays "[]" even when pretty; [1] puts the 1 on its own
      // line, indented two spaces.
      if (!items.empty()) newline(depth);
      out += ']';
      return true;
    }
    case Value::Type::Dictionary: {
      const auto& entries = value.asDictionary();
      out += '{';
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!writeString(out, key)) {
          *message = "JSON keys must be valid UTF-8";
          return false;
        }
        out += pretty ? ": " : ":";
        if (!writeValue(out, item, pretty, depth + 1, message)) return false;
      }
      if (!entries.empty()) newline(depth);
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Value> Json::parse(std::string_view text, Error* error) {
  ValueBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    // The parser reports through parse_error(); this only catches what it
    // throws on its own (allocation failures and the like).
    ok = false;
  }
  // ok is tested first because the builder may already hold a value when the parse fails: in "1 2"
  // the 1 is complete before the trailing 2 is rejected.
  auto result = ok ? builder.result() : std::nullopt;
  // The message is empty when the parser threw instead of reporting, hence the general text.
  if (!result) setError(error, jsonReadError(builder.message().empty() ? "Malformed JSON" : builder.message()));
  return result;
}

std::optional<Value> Json::parse(const Value::Data& bytes, Error* error) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

std::optional<std::string> Json::serialize(const Value& value, Error* error) {
  return serialize(value, WriteOptions{}, error);
}

std::optional<std::string> Json::serialize(const Value& value, WriteOptions options, Error* error) {
  std::string out;
  std::string message;
  if (!writeValue(out, value, options.prettyPrinted, 0, &message)) {
    setError(error, jsonWriteError(message));
    return std::nullopt;
  }
  return out;
}

}  // namespace tessera::foundation
