// Url, UrlComponents and percent-encoding.
//
// Url is an immutable, already-resolved reference of the generic form
// scheme://user:password@host:port/path?query#fragment (RFC 3986). It keeps
// the text it was made from; the accessors split it, percent-decoding where
// they say so. A string that is not a valid reference (spaces, non-ASCII,
// broken "%" escapes, a bad port...) gives no Url. A file URL is
// "file://" + the percent-encoded absolute path.
//
// UrlComponents takes a reference apart for editing (host, path, query items)
// and builds it again. Its plain accessors take and give decoded text; the
// percentEncoded... accessors give the text exactly as it appears in the URL.
//
// Query items: the query "a=1&b&c=x%20y" is the items {a, "1"}, {b, none},
// {c, "x y"}. Writing items percent-encodes each name and value with the query
// set minus "&", "=", "+" and "#", so a value can hold any text (a literal
// "+" is sent as "%2B", as servers read a bare "+" as a space).
//
// Plain value types: copy freely; safe to use from any thread.
#pragma once

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::foundation {

// The ASCII characters that may stay as they are when percent-encoding.
// Bytes outside ASCII are always encoded.
class UrlCharacterSet {
 public:
  UrlCharacterSet() = default;
  explicit UrlCharacterSet(std::string_view characters);

  // Letters, digits and "-._~".
  static const UrlCharacterSet& unreserved();
  // RFC 3986 sets of characters allowed unencoded in each part of a URL.
  static const UrlCharacterSet& userAllowed();
  static const UrlCharacterSet& passwordAllowed();
  static const UrlCharacterSet& hostAllowed();
  static const UrlCharacterSet& pathAllowed();
  // Unreserved, sub-delimiters, ":", "@", "/" and "?": "&", "=", "+", "?" and
  // "/" stay unencoded.
  static const UrlCharacterSet& queryAllowed();
  static const UrlCharacterSet& fragmentAllowed();

  bool contains(unsigned char c) const { return c < 128 && bits_.test(c); }
  UrlCharacterSet adding(std::string_view characters) const;
  UrlCharacterSet removing(std::string_view characters) const;

 private:
  std::bitset<128> bits_;
};

// Every byte of text outside allowed becomes "%XX" (upper-case hex).
std::string percentEncode(std::string_view text, const UrlCharacterSet& allowed);
// Replaces each "%XX" by its byte. A "%" not followed by two hex digits, or a
// result that is not valid UTF-8, gives nullopt.
std::optional<std::string> percentDecode(std::string_view text);

struct UrlQueryItem {
  std::string name;
  // None for an item written without "=".
  std::optional<std::string> value;

  friend bool operator==(const UrlQueryItem&, const UrlQueryItem&) = default;
};

class Url {
 public:
  // Parses text as a URL reference (absolute, or relative without a base).
  static std::optional<Url> fromString(std::string_view text);
  // Parses text and resolves it against base (RFC 3986 section 5): "../b?x"
  // against "http://h/a/c/d" is "http://h/a/b?x".
  static std::optional<Url> fromString(std::string_view text, const Url& base);
  // "file://" + path percent-encoded; a relative path is taken from the
  // current directory; isDirectory adds a trailing "/" when missing.
  static Url fileUrlWithPath(std::string_view path, bool isDirectory = false);

  // The full text of the URL.
  const std::string& absoluteString() const { return text_; }
  // Scheme as written, "" when absent (a relative reference).
  std::string scheme() const;
  // Host with percent-escapes decoded and IPv6 brackets removed; "" when absent.
  std::string host() const;
  // Port, or nullopt when the URL names none.
  std::optional<int> port() const;
  std::string user() const;
  std::string password() const;
  // Decoded path ("/a b/c" for ".../a%20b/c"); "" when empty.
  std::string path() const;
  const std::string& percentEncodedPath() const;
  // Query and fragment as they appear in the URL (still percent-encoded);
  // nullopt when absent, "" for a bare "?" or "#".
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;

  bool isFileUrl() const;
  // Last non-empty segment of the decoded path ("" for "/" or no path).
  std::string lastPathComponent() const;
  // Extension of the last path component without the dot ("" when none).
  std::string pathExtension() const;
  // The URL with component added to its path ("/" inserted when needed;
  // characters outside the path set are encoded). Query and fragment stay.
  Url appendingPathComponent(std::string_view component, bool isDirectory = false) const;
  // The URL with the last path segment removed (keeping the trailing "/").
  Url deletingLastPathComponent() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class UrlComponents;
  Url() = default;
  struct Parts {
    std::string scheme;
    bool hasAuthority = false;
    std::string user, password, host;
    bool hasUser = false, hasPassword = false;
    std::string port;  // digits, possibly empty
    std::string path;
    bool hasQuery = false, hasFragment = false;
    std::string query, fragment;
  };
  static std::optional<Parts> parse(std::string_view text);
  static std::string compose(const Parts& parts);
  static Parts resolve(const Parts& reference, const Parts& base);

  std::string text_;
  Parts parts_;
};

class UrlComponents {
 public:
  UrlComponents() = default;
  // nullopt when text is not a valid URL reference.
  static std::optional<UrlComponents> fromString(std::string_view text);
  explicit UrlComponents(const Url& url);

  // The URL the components spell, or nullopt when they do not make a valid
  // one (for example a path not starting with "/" after a host).
  std::optional<Url> url() const;
  // The text the components spell (even when url() would refuse it).
  std::string string() const;

  const std::string& scheme() const { return parts_.scheme; }
  void setScheme(std::string scheme);
  // Decoded user / password / host; setters encode with their sets.
  std::optional<std::string> user() const;
  void setUser(std::optional<std::string> user);
  std::optional<std::string> password() const;
  void setPassword(std::optional<std::string> password);
  std::optional<std::string> host() const;
  void setHost(std::optional<std::string> host);
  std::optional<int> port() const;
  // REQUIRES: port, when given, lies in [0, 65535].
  void setPort(std::optional<int> port);
  std::string path() const;
  void setPath(std::string_view path);
  const std::string& percentEncodedPath() const { return parts_.path; }
  void setPercentEncodedPath(std::string path);
  // Decoded query / fragment (nullopt when absent).
  std::optional<std::string> query() const;
  void setQuery(std::optional<std::string> query);
  std::optional<std::string> percentEncodedQuery() const;
  void setPercentEncodedQuery(std::optional<std::string> query);
  std::optional<std::string> fragment() const;
  void setFragment(std::optional<std::string> fragment);

  // The query split at "&" and "=" and decoded; nullopt when there is no
  // query, an empty list for an empty one. An item whose escapes cannot be
  // decoded keeps its raw text.
  std::optional<std::vector<UrlQueryItem>> queryItems() const;
  // Replaces the query with the encoded items; nullopt removes the query.
  void setQueryItems(std::optional<std::vector<UrlQueryItem>> items);

 private:
  Url::Parts parts_;
};

}  // namespace tessera::foundation
