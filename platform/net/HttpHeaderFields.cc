/*
 * Stores fields in a vector and looks them up by linear scan. The lookup, insertion, removal and
 * equality code goes through find, which matches names with equalsIgnoringCase. Since setValue and
 * addValue append only after find fails, no two entries have names differing only in case, and
 * removal and equality rely on that.
 */
#include "platform/net/HttpHeaderFields.h"

#include <algorithm>

namespace tessera::net {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A-Z is folded, independent of locale; bytes above 127 must match exactly.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HttpHeaderFields::HttpHeaderFields(std::initializer_list<Field> fields) {
  // A Field is (name, value), but setValue takes the value first. {"A","1"}, {"a","2"} leaves one
  // field, A: 2.
  for (const Field& field : fields) setValue(field.second, field.first);
}

std::vector<HttpHeaderFields::Field>::iterator HttpHeaderFields::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& field) { return equalsIgnoringCase(field.first, name); });
}

std::vector<HttpHeaderFields::Field>::const_iterator HttpHeaderFields::find(std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& field) { return equalsIgnoringCase(field.first, name); });
}

std::optional<std::string> HttpHeaderFields::valueForHTTPHeaderField(std::string_view name) const {
  auto it = find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

void HttpHeaderFields::setValue(std::string value, std::string_view forHTTPHeaderField) {
  auto it = find(forHTTPHeaderField);
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(forHTTPHeaderField), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

void HttpHeaderFields::addValue(std::string_view value, std::string_view forHTTPHeaderField) {
  auto it = find(forHTTPHeaderField);
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(forHTTPHeaderField), std::string(value));
  } else {
    // An existing empty value still gets the separator: adding "b" to "" gives ", b".
    it->second.append(", ").append(value);
  }
}

void HttpHeaderFields::removeValueForHTTPHeaderField(std::string_view name) {
  auto it = find(name);
  // One erase suffices because names are unique; setting the name again later puts it at the end.
  if (it != fields_.end()) fields_.erase(it);
}

void HttpHeaderFields::merge(const HttpHeaderFields& other) {
  // Merging an object into itself is harmless: each name is found, so the vector never grows
  // during the loop.
  for (const Field& field : other.fields_) setValue(field.second, field.first);
}

bool operator==(const HttpHeaderFields& a, const HttpHeaderFields& b) {
  // With equal sizes and unique names, checking a's fields against b is enough. Values compare
  // case-sensitively.
  if (a.fields_.size() != b.fields_.size()) return false;
  for (const auto& field : a.fields_) {
    auto value = b.valueForHTTPHeaderField(field.first);
    if (!value || *value != field.second) return false;
  }
  return true;
}

}  // namespace tessera::net
