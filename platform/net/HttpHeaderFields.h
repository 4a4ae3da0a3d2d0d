// HttpHeaderFields: the header fields of a request or response. Names compare
// without regard to case ("content-type" finds "Content-Type"); the fields
// keep the order in which they were first set, and the spelling of the name
// first used. A name holds one value; a field received twice is kept as the
// values joined by ", ", as HTTP allows.
//
// A plain value type: copy freely; a single object is thread-compatible.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::net {

class HttpHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaderFields() = default;
  // Later fields of the list replace earlier ones of the same name.
  HttpHeaderFields(std::initializer_list<Field> fields);

  // The value of the field, or nothing.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
  // Replaces the field's value (or adds the field).
  void setValue(std::string value, std::string_view forHTTPHeaderField);
  // Appends to the field's value with ", " (or adds the field).
  void addValue(std::string_view value, std::string_view forHTTPHeaderField);
  void removeValueForHTTPHeaderField(std::string_view name);
  // Sets every field of other over this one's.
  void merge(const HttpHeaderFields& other);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  // Same fields, names compared without case, in any order.
  friend bool operator==(const HttpHeaderFields& a, const HttpHeaderFields& b);

 private:
  std::vector<Field>::iterator find(std::string_view name);
  std::vector<Field>::const_iterator find(std::string_view name) const;
  std::vector<Field> fields_;
};

// True when a and b are equal ignoring ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tessera::net
