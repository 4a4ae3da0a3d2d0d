// CRSURLBuilder: assembles the crash reporter's service addresses piece by
// piece: a base, path components (escaped or as given) and query parameters
// ("?" before the first, "&" before the others). Values are percent-encoded
// with the query set of RFC 3986, so "&" and "=" inside a value stay as they
// are.
//
// Thread-safety: a builder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

namespace tessera {

class CRSURLBuilder {
 public:
  static CRSURLBuilder URLWithBase(std::string base);

  const std::string& URLString() const { return URLString_; }
  size_t queryParams() const { return queryParams_; }

  // Appends component unchanged; an empty one appends nothing and logs
  // "URLBuilder parameter component must not be empty".
  void appendComponent(const std::string& component);
  static std::string escapeString(const std::string& text);
  void escapeAndAppendComponent(const std::string& component);
  // Null value: nothing. Otherwise "?"/"&", name, "=", the escaped value (a
  // string's text, any other value's description).
  void appendValue(const foundation::Value& value, const std::string& forQueryParam);
  // The URL parsed from the string; none when it does not parse.
  std::optional<foundation::Url> URL() const;

 private:
  explicit CRSURLBuilder(std::string base) : URLString_(std::move(base)) {}
  std::string URLString_;
  size_t queryParams_ = 0;
};

}  // namespace tessera
