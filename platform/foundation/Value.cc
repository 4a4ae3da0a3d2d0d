/*
 * Implements a property-list value kept in one variant, with data, arrays and dictionaries held
 * through shared pointers. Copies share a container until one of them is written: the mutating
 * methods go through the mutable accessors, which detach first. Reading a value as the wrong kind
 * gives zero, false or a static empty object instead of failing. Numeric reads of a string parse
 * its leading number, and equality compares numbers across their kinds.
 */
#include "platform/foundation/Value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <time.h>

#include "platform/base/Environment.h"

namespace tessera::foundation {
namespace {

// Copy-on-write: a container shared with another Value is duplicated before
// the first write. use_count() == 1 means no other Value can see it, so no
// other thread can be reading it through a copy.
template <typename T>
T& detach(std::shared_ptr<T>& shared) {
  if (!shared) {
    shared = std::make_shared<T>();
  } else if (shared.use_count() != 1) {
    // The duplicate is one level deep: nested containers stay shared and are detached in turn when
    // they are written.
    shared = std::make_shared<T>(*shared);
  }
  return *shared;
}

const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

// Lookups return a reference, so a miss needs an object that outlives the call. It also lets
// lookups chain: v["a"]["b"] is null when "a" is absent.
const Value& nullValue() {
  static const Value null;
  return null;
}

// Converting an out-of-range double to an integer is undefined, so the range is checked first. The
// bounds are 2^63 and -2^63, both exact as doubles; the upper one uses >= because 2^63 itself does
// not fit, the lower one < because -2^63 does. NaN would pass both tests, hence its own check.
int64_t saturatingInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

size_t skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' ||
                          s[i] == '\v'))
    ++i;
  return i;
}

// The leading integer of a string ("  -42abc" -> -42), saturating; the
// digits after a decimal point are ignored.
int64_t leadingInt64(std::string_view s) {
  size_t i = skipSpace(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The limit leaves room for one more digit up to 9, so the multiplication cannot wrap. A
    // magnitude beyond it would exceed the int64_t range with the next digit anyway, so no
    // representable number is lost.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (negative) {
    if (overflow || magnitude > 9223372036854775808ull) return std::numeric_limits<int64_t>::min();
    // The magnitude 2^63 has no positive int64_t, so negating it after the cast would overflow;
    // the minimum is returned directly.
    return magnitude == 9223372036854775808ull ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// Parses the longest leading number: "  +1.5e3x" gives 1500, and text without a number gives 0.
// Space and sign are consumed here because from_chars skips no whitespace and rejects a leading
// plus.
double leadingDouble(std::string_view s) {
  size_t i = skipSpace(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  double d = 0;
  const char* start = s.data() + i;
  auto result = std::from_chars(start, s.data() + s.size(), d);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone when the number does not fit: decide between
    // underflow (0) and overflow (infinity) from the matched text.
    std::string_view token(start, static_cast<size_t>(result.ptr - start));
    size_t e = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, e);
    // Without an exponent, the number is tiny when its first nonzero digit comes after the point;
    // a long run of digits with no point counts as overflow. With an exponent, its sign decides:
    // "1e-400" gives 0, "1e400" infinity.
    bool tiny = mantissa.find_first_of("123456789") >= mantissa.find('.');
    if (e != std::string_view::npos && e + 1 < token.size()) tiny = token[e + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc()) {
    d = 0;
  }
  return negative ? -d : d;
}

// True for a first letter Y or T in either case, or for a nonzero digit after an optional sign and
// zeros: "yes", "-3" and "007" are true. The scan stops at a decimal point, so "0.5" is false.
bool leadingBool(std::string_view s) {
  size_t i = skipSpace(s);
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
  if (c == '+' || c == '-') ++i;
  while (i < s.size() && s[i] == '0') ++i;
  return i < s.size() && s[i] >= '1' && s[i] <= '9';
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, 0.1
  // as "0.1". It adds no terminator, so the string is built from result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

std::string formatDate(Date date) {
  // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, printed as
  // 23:59:59 on 1969-12-31.
  double seconds = std::floor(date.timeIntervalSince1970());
  // Written as a negated range so that NaN fails it too; such dates are printed as plain seconds,
  // and the cast below stays in range.
  if (!(seconds > -1e15 && seconds < 1e15)) return formatDouble(date.timeIntervalSince1970());
  time_t t = static_cast<time_t>(seconds);
  std::optional<struct tm> parts = base::universalTime(t);
  if (!parts) return formatDouble(date.timeIntervalSince1970());
  char buffer[64];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &*parts);
  return buffer;
}

// Bools count as the integers 0 and 1. In a mixed pair the double is converted to an integer, not
// the reverse, because large integers round as doubles: 9007199254740993 would otherwise equal
// 9007199254740992.0. A double with a fraction or outside the int64_t range equals no integer.
bool numbersEqual(const Value& a, const Value& b) {
  if (!a.isDouble() && !b.isDouble()) return a.asInt64() == b.asInt64();
  if (a.isDouble() && b.isDouble()) return a.asDouble() == b.asDouble();
  double d = a.isDouble() ? a.asDouble() : b.asDouble();
  int64_t i = a.isDouble() ? b.asInt64() : a.asInt64();
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<int64_t>(d) == i;
}

}  // namespace

// A null pointer becomes an empty string, since std::string must not be built from null.
Value::Value(const char* s) : storage_(std::string(s ? s : "")) {}
Value::Value(Data bytes) : storage_(std::make_shared<Data>(std::move(bytes))) {}
Value::Value(Array items) : storage_(std::make_shared<Array>(std::move(items))) {}
Value::Value(Dictionary entries) : storage_(std::make_shared<Dictionary>(std::move(entries))) {}

Value Value::dictionary(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return Value(Dictionary(entries.begin(), entries.end()));
}

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

Value Value::data(const void* bytes, size_t length) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  // A null pointer gives empty data whatever the length says.
  return Value(Data(begin, begin + (bytes ? length : 0)));
}

const char* Value::typeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Integer: return "integer";
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::Data: return "data";
    case Type::Date: return "date";
    case Type::Array: return "array";
    case Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

bool Value::isNumber() const { return isBool() || isInteger() || isDouble(); }

bool Value::asBool() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_);
    case Type::Integer: return std::get<int64_t>(storage_) != 0;
    case Type::Double: return std::get<double>(storage_) != 0;
    case Type::String: return leadingBool(std::get<std::string>(storage_));
    default: return false;
  }
}

int64_t Value::asInt64() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case Type::Integer: return std::get<int64_t>(storage_);
    case Type::Double: return saturatingInt64(std::get<double>(storage_));
    case Type::String: return leadingInt64(std::get<std::string>(storage_));
    default: return 0;
  }
}

double Value::asDouble() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case Type::Integer: return static_cast<double>(std::get<int64_t>(storage_));
    case Type::Double: return std::get<double>(storage_);
    case Type::String: return leadingDouble(std::get<std::string>(storage_));
    default: return 0;
  }
}

const std::string& Value::asString() const {
  if (auto* s = std::get_if<std::string>(&storage_)) return *s;
  return emptyString();
}

// The reference points into the container and does not keep it alive, so it must not outlast this
// Value or a change to it.
const Value::Data& Value::asData() const {
  static const Data empty;
  if (auto* d = std::get_if<std::shared_ptr<Data>>(&storage_)) return **d;
  return empty;
}

Date Value::asDate() const {
  if (auto* d = std::get_if<Date>(&storage_)) return *d;
  return Date();
}

const Value::Array& Value::asArray() const {
  static const Array empty;
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&storage_)) return **a;
  return empty;
}

const Value::Dictionary& Value::asDictionary() const {
  static const Dictionary empty;
  if (auto* d = std::get_if<std::shared_ptr<Dictionary>>(&storage_)) return **d;
  return empty;
}

const Value& Value::operator[](std::string_view key) const {
  if (auto* d = std::get_if<std::shared_ptr<Dictionary>>(&storage_)) {
    auto it = (*d)->find(key);
    if (it != (*d)->end()) return it->second;
  }
  return nullValue();
}

const Value& Value::at(size_t index) const {
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&storage_)) {
    if (index < (*a)->size()) return (**a)[index];
  }
  return nullValue();
}

bool Value::contains(std::string_view key) const {
  if (auto* d = std::get_if<std::shared_ptr<Dictionary>>(&storage_)) return (*d)->find(key) != (*d)->end();
  return false;
}

// Strings are measured in bytes, dictionaries in entries; null, numbers and dates have size 0.
size_t Value::size() const {
  switch (type()) {
    case Type::String: return std::get<std::string>(storage_).size();
    case Type::Data: return asData().size();
    case Type::Array: return asArray().size();
    case Type::Dictionary: return asDictionary().size();
    default: return 0;
  }
}

std::vector<std::string> Value::keys() const {
  std::vector<std::string> result;
  for (const auto& entry : asDictionary()) result.push_back(entry.first);
  return result;
}

// A value of another kind is discarded and replaced by empty data. Don't hold the returned
// reference across a copy of this Value: the copy shares the container, so later writes through
// the reference would show in both.
Value::Data& Value::mutableData() {
  if (!isData()) storage_ = std::make_shared<Data>();
  return detach(std::get<std::shared_ptr<Data>>(storage_));
}

Value::Array& Value::mutableArray() {
  if (!isArray()) storage_ = std::make_shared<Array>();
  return detach(std::get<std::shared_ptr<Array>>(storage_));
}

Value::Dictionary& Value::mutableDictionary() {
  if (!isDictionary()) storage_ = std::make_shared<Dictionary>();
  return detach(std::get<std::shared_ptr<Dictionary>>(storage_));
}

// Turns a value that is not a dictionary into one, dropping what it held. Because value is taken
// by value, storing a dictionary in itself puts in its earlier contents and makes no cycle.
void Value::set(std::string key, Value value) { mutableDictionary()[std::move(key)] = std::move(value); }

void Value::remove(std::string_view key) {
  // Checked before detaching, so a missing key neither duplicates a shared container nor turns
  // another kind into a dictionary. The key is then looked up again, because detaching may have
  // moved the entries to a new container.
  if (!contains(key)) return;
  auto& entries = mutableDictionary();
  auto it = entries.find(key);
  if (it != entries.end()) entries.erase(it);
}

void Value::append(Value value) { mutableArray().push_back(std::move(value)); }

// Builds text for people to read, recursing into containers. Strings are neither quoted nor
// escaped, so the text can't be parsed back reliably. An array looks like "(1, 2)"; in a
// dictionary the last entry keeps its separator too: "{a = 1; b = 2; }".
std::string Value::description() const {
  switch (type()) {
    case Type::Null: return "<null>";
    case Type::Bool: return std::get<bool>(storage_) ? "1" : "0";
    case Type::Integer: return std::to_string(std::get<int64_t>(storage_));
    case Type::Double: return formatDouble(std::get<double>(storage_));
    case Type::String: return std::get<std::string>(storage_);
    case Type::Date: return formatDate(std::get<Date>(storage_));
    case Type::Data: {
      static const char* digits = "0123456789abcdef";
      std::string text = "<";
      for (uint8_t byte : asData()) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
      }
      return text + ">";
    }
    case Type::Array: {
      std::string text = "(";
      bool first = true;
      for (const Value& item : asArray()) {
        if (!first) text += ", ";
        first = false;
        text += item.description();
      }
      return text + ")";
    }
    case Type::Dictionary: {
      std::string text = "{";
      for (const auto& [key, item] : asDictionary()) text += key + " = " + item.description() + "; ";
      return text + "}";
    }
  }
  return {};
}

bool operator==(const Value& a, const Value& b) {
  // Numbers come before the type check so that true, 1 and 1.0 are equal; other kinds must match
  // exactly.
  if (a.isNumber() && b.isNumber()) return numbersEqual(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null: return true;
    case Value::Type::String: return a.asString() == b.asString();
    case Value::Type::Date: return a.asDate() == b.asDate();
    case Value::Type::Data: return a.asData() == b.asData();
    case Value::Type::Array: {
      const auto& x = a.asArray();
      const auto& y = b.asArray();
      // Copies that still share a container compare equal without a walk, even if it holds a NaN,
      // which does not equal itself as a number.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case Value::Type::Dictionary: {
      const auto& x = a.asDictionary();
      const auto& y = b.asDictionary();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      // The sizes are equal, so checking i alone bounds both iterators. Walking in step relies on
      // equal dictionaries listing their keys in the same order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !(i->second == j->second)) return false;
      return true;
    }
    default: return false;
  }
}

}  // namespace tessera::foundation
