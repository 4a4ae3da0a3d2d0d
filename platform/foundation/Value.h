// Value: the dynamic value every layer passes around: null, bool, integer
// (int64_t), double, string (UTF-8), data (bytes), date, array and dictionary
// (string keys, kept sorted by byte order, so iteration order is stable).
// Property lists, JSON, user defaults, notifications and error user-info all
// carry Values.
//
// Value semantics: a copy behaves as a deep copy. Containers and data are
// shared between copies and duplicated on the first write (copy-on-write), so
// copies are cheap and moves cost nothing. A single Value is thread-compatible
// (like std::string): concurrent reads are safe, a write needs exclusive
// access; distinct Values that share storage may be used on different threads.
//
// Numbers: bool, integer and double are the three number kinds; isNumber() is
// true for all three, and asBool()/asInt64()/asDouble() convert between them.
// Equality compares numbers by numeric value across kinds, so Value(1),
// Value(1.0) and Value(true) are all equal; use type() when the kind matters
// (serialisers keep the kind: an integer stays an integer, a double a double).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Date.h"

namespace tessera::foundation {

class Value {
 public:
  enum class Type { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary };

  using Data = std::vector<uint8_t>;
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  // Null.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage_(b) {}
  // Any integer kind but bool. An unsigned value above INT64_MAX cannot be an
  // integer here and is stored as the nearest double.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (n > static_cast<T>(INT64_MAX)) {
        storage_ = static_cast<double>(n);
        return;
      }
    }
    storage_ = static_cast<int64_t>(n);
  }
  Value(double d) : storage_(d) {}
  Value(float f) : storage_(static_cast<double>(f)) {}
  Value(const char* s);
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Data bytes);
  Value(foundation::Date date) : storage_(date) {}
  Value(Array items);
  Value(Dictionary entries);
  // Any other pointer would silently become a bool: refuse it.
  template <typename T>
  Value(T*) = delete;

  // Builders: Value::dictionary({{"k", 1}, {"name", "x"}}), Value::array({1, "a"}).
  static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> entries = {});
  static Value array(std::initializer_list<Value> items = {});
  static Value data(const void* bytes, size_t length);

  Type type() const { return static_cast<Type>(storage_.index()); }
  // "null", "bool", "integer", "double", "string", "data", "date", "array", "dictionary".
  static const char* typeName(Type type);

  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isDouble() const { return type() == Type::Double; }
  // Bool, integer or double.
  bool isNumber() const;
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Numbers convert between kinds: a double to an integer truncates toward
  // zero and saturates at the int64 limits (NaN gives 0); any number is true
  // when it is not zero. A string is read from its leading characters the way
  // a user would write a number: "42abc" -> 42, " -3.5" -> -3.5; asBool() of a
  // string is true for "YES", "Y", "true", "T" (any case) or a leading non-zero
  // number. Any other kind gives 0 / false.
  bool asBool() const;
  int64_t asInt64() const;
  double asDouble() const;
  // The stored string, or "" for every other kind.
  const std::string& asString() const;
  // The stored bytes, or empty for every other kind.
  const Data& asData() const;
  // The stored date, or 1970-01-01 for every other kind.
  foundation::Date asDate() const;
  // The stored items / entries, or an empty container for every other kind.
  const Array& asArray() const;
  const Dictionary& asDictionary() const;

  // Dictionary lookup: the value under key, or a null Value when absent or
  // when this is not a dictionary.
  const Value& operator[](std::string_view key) const;
  // Array element, or a null Value when out of range or not an array.
  const Value& at(size_t index) const;
  // True when this is a dictionary holding key.
  bool contains(std::string_view key) const;
  // Items of an array, entries of a dictionary, bytes of data or a string; 0 otherwise.
  size_t size() const;
  bool empty() const { return size() == 0; }
  // The keys of a dictionary in order; empty for other kinds.
  std::vector<std::string> keys() const;

  // Writable access. Each turns a value of another kind (null included) into
  // an empty one of the requested kind first.
  Data& mutableData();
  Array& mutableArray();
  Dictionary& mutableDictionary();
  // Stores value under key (this becomes a dictionary when it is not one).
  void set(std::string key, Value value);
  // Removes key from a dictionary; no effect on other kinds or absent keys.
  void remove(std::string_view key);
  // Appends to an array (this becomes an array when it is not one).
  void append(Value value);

  // A readable one-line text for logs and "%@"-style formatting: strings as
  // they are, numbers in their shortest exact form (bool as "1"/"0"), dates as
  // "2024-01-31 12:00:00 +0000", data as "<0a1b2c>", arrays as "(a, b)",
  // dictionaries as "{k = v; ...}". Not meant to be parsed back.
  std::string description() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Data>,
                               foundation::Date, std::shared_ptr<Array>, std::shared_ptr<Dictionary>>;
  Storage storage_;
};

}  // namespace tessera::foundation
