/*
 * Turns dictionaries into URL query text and reads such text back into string dictionaries, with
 * escaping and unescaping kept in two helpers that both directions go through.
 */
#include "measurement/store/APMQueryString.h"

#include <vector>

#include "platform/foundation/Url.h"

namespace tessera {

std::string APMQueryEscape(const foundation::Value& object) {
  return foundation::percentEncode(object.description(), foundation::UrlCharacterSet::queryAllowed());
}

std::string apm_queryString(const foundation::Value& dictionary) {
  std::string query;
  for (const auto& [key, value] : dictionary.asDictionary()) {
    if (!query.empty()) query += "&";
    query += APMQueryEscape(foundation::Value(key)) + "=" + APMQueryEscape(value);
  }
  return query;
}

std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string spaced(text);
  // Pluses go first: decoding first would turn "%2B" into "+" and this loop would then make it a
  // space.
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return foundation::percentDecode(spaced);
}

foundation::Value apm_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::vector<std::string_view> parts;
  // Cuts at each "&" and also stores the piece after the last one, so an empty text yields one
  // empty part, skipped below.
  for (size_t start = 0;;) {
    size_t end = text.find('&', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  foundation::Value result = foundation::Value::dictionary();
  // Backwards, so the first occurrence of a key is stored last and wins.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    size_t equals = it->find('=');
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c".
    std::string_view key = it->substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : it->substr(equals + 1);
    result.set(apm_stringByUnescapingFromURLArgument(key).value_or(""),
               apm_stringByUnescapingFromURLArgument(value).value_or(""));
  }
  return result;
}

}  // namespace tessera
