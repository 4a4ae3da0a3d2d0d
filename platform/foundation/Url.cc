/*
 * Splits URL text into parts kept percent-encoded, puts parts back together as text, and resolves
 * a relative reference against a base. Url::parse() is the gate for outside text: both
 * fromString() families go through it, and it checks the characters of a part before accepting it.
 * A Url holds its text beside its parts, so code that changes the parts has to compose the text
 * again. UrlComponents holds parts alone; its setters store without a full check, and url()
 * composes and parses again to find out whether the result is valid. Getters decode when asked,
 * while the stored form stays encoded.
 */
#include "platform/foundation/Url.h"

#include <filesystem>
#include <system_error>

#include "platform/foundation/internal/Text.h"

namespace tessera::foundation {
namespace {

constexpr std::string_view kAlphaDigit = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character isHex() accepted: what is neither a digit nor a lower-case letter is
// computed as "A" to "F". "b" gives 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every byte is in allowed or starts a well-formed "%XX".
bool validPart(std::string_view text, const UrlCharacterSet& allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" at i = 0 has size 2 and is refused, "%41"
      // has size 3 and passes.
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      // Steps over the two digits; the loop's own increment takes the "%".
      i += 2;
    } else if (!allowed.contains(c)) {
      return false;
    }
  }
  return true;
}

// The first character must be a letter, so "1a" is refused though digits may follow later, as in
// "h2". An empty scheme is refused too, which makes text such as ":x" invalid.
bool validScheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  char first = scheme[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : scheme)
    if (kAlphaDigit.find(c) == std::string_view::npos && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A decoded form for display; text whose escapes do not decode to UTF-8 is
// returned as it stands.
std::string decodedOrRaw(std::string_view text) {
  auto decoded = percentDecode(text);
  return decoded ? *decoded : std::string(text);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  // Input is eaten from the front while finished segments collect in output. "/a/b/../c" moves
  // "/a" and "/b" over, then "/../c" becomes "/c" and takes "/b" back out, leaving "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Removes two characters, not three, so the slash that begins the next segment stays: "/./b"
      // becomes "/b".
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // A bare "/.." leaves "/" so the result still ends as a folder; "/../x" keeps its last slash
      // and becomes "/x".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      size_t slash = output.rfind('/');
      // Drops the last segment together with its slash. With nothing left to drop, output just
      // stays empty, so ".." cannot climb above the root.
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A leading slash moves with its segment, so the search for the next one starts after it;
      // starting at 0 would find that same slash and move nothing, and the loop would not end.
      size_t start = input[0] == '/' ? 1 : 0;
      size_t end = input.find('/', start);
      if (end == std::string_view::npos) end = input.size();
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

// queryItems() splits at "&" and "=", so inside a name or value they must be escaped: name "a&b"
// with value "1=2" is written "a%26b=1%3D2". "+" is escaped because form decoders commonly read it
// as a space.
const UrlCharacterSet& queryItemAllowed() {
  static const UrlCharacterSet set = UrlCharacterSet::queryAllowed().removing("&=+#");
  return set;
}

}  // namespace

// Bytes of 128 and up are passed over here and in adding(), so a set holds ASCII only and UTF-8
// text outside ASCII must be escaped. The cast matters because char may be signed, which would
// make such bytes negative.
UrlCharacterSet::UrlCharacterSet(std::string_view characters) {
  for (char c : characters)
    if (static_cast<unsigned char>(c) < 128) bits_.set(static_cast<unsigned char>(c));
}

// Works on a copy, which lets the shared static sets below serve as starting points without being
// changed.
UrlCharacterSet UrlCharacterSet::adding(std::string_view characters) const {
  UrlCharacterSet result = *this;
  for (char c : characters)
    if (static_cast<unsigned char>(c) < 128) result.bits_.set(static_cast<unsigned char>(c));
  return result;
}

UrlCharacterSet UrlCharacterSet::removing(std::string_view characters) const {
  UrlCharacterSet result = *this;
  for (char c : characters)
    if (static_cast<unsigned char>(c) < 128) result.bits_.reset(static_cast<unsigned char>(c));
  return result;
}

// Like the sets that follow, built on first use as a function-local static: initialization is
// thread-safe, and one set can build on another without depending on the order of globals.
const UrlCharacterSet& UrlCharacterSet::unreserved() {
  static const UrlCharacterSet set = UrlCharacterSet(kAlphaDigit).adding("-._~");
  return set;
}
// Leaves out ":", which ends the user name, and "@", which ends the user information.
const UrlCharacterSet& UrlCharacterSet::userAllowed() {
  static const UrlCharacterSet set = unreserved().adding(kSubDelimiters);
  return set;
}
// Leaves out ":" so that setPassword() writes it as "%3A"; parse() is more lenient and adds ":"
// back when reading.
const UrlCharacterSet& UrlCharacterSet::passwordAllowed() {
  static const UrlCharacterSet set = unreserved().adding(kSubDelimiters);
  return set;
}
// Wide enough for a bracketed address, for encoding in setHost(). parse() checks with narrower
// sets, so a ":" or bracket outside that form is still refused there.
const UrlCharacterSet& UrlCharacterSet::hostAllowed() {
  static const UrlCharacterSet set = unreserved().adding(kSubDelimiters).adding(":[]");
  return set;
}
// "/" stays as a separator, while "?" and "#" are left out because they would end the path.
const UrlCharacterSet& UrlCharacterSet::pathAllowed() {
  static const UrlCharacterSet set = unreserved().adding(kSubDelimiters).adding(":@/");
  return set;
}
// "?" is allowed since only the first one begins the query; "#" is not, as it would begin the
// fragment.
const UrlCharacterSet& UrlCharacterSet::queryAllowed() {
  static const UrlCharacterSet set = unreserved().adding(kSubDelimiters).adding(":@/?");
  return set;
}
const UrlCharacterSet& UrlCharacterSet::fragmentAllowed() {
  static const UrlCharacterSet set = unreserved().adding(kSubDelimiters).adding(":@/?");
  return set;
}

// "%" is in none of the sets defined here, so encoding with them is not idempotent: "%20" becomes
// "%2520". Pass text that is not yet encoded. "é" in UTF-8 becomes "%C3%A9", one escape for each
// byte.
std::string percentEncode(std::string_view text, const UrlCharacterSet& allowed) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (allowed.contains(byte)) {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // fewer than two characters follow the "%"
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    // The first digit fills the high four bits: "%4A" is 4 << 4 | 10, or 0x4A, "J".
    out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
    i += 2;
  }
  // Checked on the whole result, because one character can span several escapes: "%C3%A9" is valid
  // together though neither byte is alone. "+" is left as it stands, not turned into a space.
  if (!internal::isValidUtf8(out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------

std::optional<Url::Parts> Url::parse(std::string_view text) {
  Parts parts;
  // Scheme: letters etc. up to the first ":" that comes before any "/?#".
  size_t delimiter = text.find_first_of(":/?#");
  // Only a ":" that comes first counts: "a/b:c" has no scheme, as "/" is met before the colon. A
  // bad scheme fails the parse instead of being read as a path.
  if (delimiter != std::string_view::npos && text[delimiter] == ':') {
    if (!validScheme(text.substr(0, delimiter))) return std::nullopt;
    parts.scheme = std::string(text.substr(0, delimiter));
    text.remove_prefix(delimiter + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // The authority runs to the first "/", "?" or "#", or to the end of the text. That delimiter
    // stays in text for the steps below.
    size_t end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    parts.hasAuthority = true;
    // Splits at the last "@". In "a@b@h" the user would then be "a@b", which the character check
    // refuses, so a stray "@" cannot pass for part of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      // Splits at the first colon, so "u:p:q" gives user "u" and password "p:q".
      size_t colon = userinfo.find(':');
      // Set even for an empty user, as in "@h": the flag tells an empty part from an absent one
      // and lets compose() write the "@" back. The password, query and fragment flags work the
      // same way.
      parts.hasUser = true;
      parts.user = std::string(userinfo.substr(0, colon));
      if (!validPart(parts.user, UrlCharacterSet::userAllowed())) return std::nullopt;
      if (colon != std::string_view::npos) {
        parts.hasPassword = true;
        parts.password = std::string(userinfo.substr(colon + 1));
        if (!validPart(parts.password, UrlCharacterSet::passwordAllowed().adding(":"))) return std::nullopt;
      }
    }
    std::string_view host = authority, port;
    // A bracketed host is handled apart because its own colons must not be taken for the port
    // separator: "[::1]:80" gives host "[::1]" and port "80".
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view rest = authority.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        port = rest.substr(1);
      }
      static const UrlCharacterSet literal = UrlCharacterSet(kAlphaDigit).adding(":.-_~");
      // The inside is checked without its brackets; the size test refuses an empty "[]". Only the
      // characters are checked, not whether they form an address.
      if (!validPart(host.substr(1, host.size() - 2), literal) || host.size() < 3) return std::nullopt;
    } else {
      // The last colon begins the port. "a:b:80" leaves host "a:b", which is refused because ":"
      // is not in the set below.
      size_t colon = authority.rfind(':');
      if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
      }
      if (!validPart(host, UrlCharacterSet::unreserved().adding(kSubDelimiters))) return std::nullopt;
    }
    // At most five digits, checked before the conversion, keep std::stoi within int and from
    // throwing: the largest value it can meet is 99999, which the range test then refuses. An
    // empty port, as in "h:", is accepted and counts as none.
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
    parts.host = std::string(host);
    parts.port = std::string(port);
  }
  // The fragment is cut off before the query is looked for, since it may hold "?": "p#a?b" has
  // fragment "a?b" and no query. A second "#" fails the fragment's check.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    parts.hasFragment = true;
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
    if (!validPart(parts.fragment, UrlCharacterSet::fragmentAllowed())) return std::nullopt;
  }
  size_t question = text.find('?');
  if (question != std::string_view::npos) {
    parts.hasQuery = true;
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
    if (!validPart(parts.query, UrlCharacterSet::queryAllowed())) return std::nullopt;
  }
  if (!validPart(text, UrlCharacterSet::pathAllowed())) return std::nullopt;
  if (parts.hasAuthority && !text.empty() && text[0] != '/') return std::nullopt;
  // Without a scheme or authority, a first segment holding ":" would read as a scheme.
  if (parts.scheme.empty() && !parts.hasAuthority) {
    size_t firstSlash = text.find('/');
    if (text.substr(0, firstSlash).find(':') != std::string_view::npos) return std::nullopt;
  }
  parts.path = std::string(text);
  return parts;
}

// Writes parts as stored, without encoding or checking them. A password is written only along with
// a user, and the ":" of an empty port is not reproduced.
std::string Url::compose(const Parts& parts) {
  std::string text;
  if (!parts.scheme.empty()) text += parts.scheme + ":";
  if (parts.hasAuthority) {
    text += "//";
    if (parts.hasUser) {
      text += parts.user;
      if (parts.hasPassword) text += ":" + parts.password;
      text += "@";
    }
    text += parts.host;
    if (!parts.port.empty()) text += ":" + parts.port;
  }
  text += parts.path;
  if (parts.hasQuery) text += "?" + parts.query;
  if (parts.hasFragment) text += "#" + parts.fragment;
  return text;
}

// Follows the order of RFC 3986 section 5.2.2: the first of scheme, authority and path that the
// reference has decides how much is taken from the base.
Url::Parts Url::resolve(const Parts& reference, const Parts& base) {
  Parts target;
  auto copyAuthority = [&target](const Parts& from) {
    target.hasAuthority = from.hasAuthority;
    target.hasUser = from.hasUser;
    target.hasPassword = from.hasPassword;
    target.user = from.user;
    target.password = from.password;
    target.host = from.host;
    target.port = from.port;
  };
  auto copyQuery = [&target](const Parts& from) {
    target.hasQuery = from.hasQuery;
    target.query = from.query;
  };
  if (!reference.scheme.empty()) {
    target.scheme = reference.scheme;
    copyAuthority(reference);
    target.path = removeDotSegments(reference.path);
    copyQuery(reference);
  } else {
    if (reference.hasAuthority) {
      copyAuthority(reference);
      target.path = removeDotSegments(reference.path);
      copyQuery(reference);
    } else {
      if (reference.path.empty()) {
        target.path = base.path;
        // An empty path keeps the base's query unless the reference has its own; a bare "?" counts
        // as one and replaces it with an empty query.
        copyQuery(reference.hasQuery ? reference : base);
      } else {
        if (reference.path[0] == '/') {
          target.path = removeDotSegments(reference.path);
        } else {
          std::string merged;
          if (base.hasAuthority && base.path.empty()) {
            merged = "/" + reference.path;
          } else {
            // The base's last segment is replaced, not extended: base "/a/b" and reference "../c"
            // merge to "/a/../c", which reduces to "/c".
            size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + reference.path;
          }
          target.path = removeDotSegments(merged);
        }
        copyQuery(reference);
      }
      copyAuthority(base);
    }
    target.scheme = base.scheme;
  }
  // The fragment comes from the reference alone; the base's is dropped even when the reference is
  // empty.
  target.hasFragment = reference.hasFragment;
  target.fragment = reference.fragment;
  // The result's text must read back as the same parts: without an authority
  // a path starting "//" would read as one, and without a scheme (a relative
  // base) a first segment holding ":" would read as a scheme. A dot segment
  // in front keeps the path's meaning and rules both out.
  if (!target.hasAuthority) {
    if (target.path.starts_with("//")) {
      target.path.insert(0, "/.");
    } else if (target.scheme.empty() &&
               target.path.substr(0, target.path.find('/')).find(':') != std::string::npos) {
      target.path.insert(0, "./");
    }
  }
  return target;
}

std::optional<Url> Url::fromString(std::string_view text) {
  auto parts = parse(text);
  if (!parts) return std::nullopt;
  Url url;
  url.text_ = std::string(text);
  url.parts_ = std::move(*parts);
  return url;
}

// The text is composed from the resolved parts, so unlike the form without a base it is not the
// caller's own spelling.
std::optional<Url> Url::fromString(std::string_view text, const Url& base) {
  auto parts = parse(text);
  if (!parts) return std::nullopt;
  Url url;
  url.parts_ = resolve(*parts, base.parts_);
  url.text_ = compose(url.parts_);
  return url;
}

Url Url::fileUrlWithPath(std::string_view path, bool isDirectory) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    // The error_code form reports failure without a filesystem exception; cwd is then empty and
    // the path is placed under "/".
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    // No second slash is added when the working directory is itself "/".
    absolute = cwd + (cwd.ends_with("/") ? "" : "/") + absolute;
  }
  if (isDirectory && !absolute.ends_with("/")) absolute += '/';
  Url url;
  url.parts_.scheme = "file";
  url.parts_.hasAuthority = true;
  url.parts_.path = percentEncode(absolute, UrlCharacterSet::pathAllowed());
  url.text_ = compose(url.parts_);
  return url;
}

std::string Url::scheme() const { return parts_.scheme; }

std::string Url::host() const {
  std::string host = decodedOrRaw(parts_.host);
  // Brackets belong to the URL's syntax, not to the address, so "[::1]" is returned as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<int> Url::port() const {
  if (parts_.port.empty()) return std::nullopt;
  // std::stoi cannot fail here: parse() let through only digits up to 65535.
  return std::stoi(parts_.port);
}

std::string Url::user() const { return decodedOrRaw(parts_.user); }
std::string Url::password() const { return decodedOrRaw(parts_.password); }
std::string Url::path() const { return decodedOrRaw(parts_.path); }
const std::string& Url::percentEncodedPath() const { return parts_.path; }

// Returned still encoded, unlike UrlComponents::query(), so an escaped "&" can be told from a
// separator.
std::optional<std::string> Url::query() const {
  if (!parts_.hasQuery) return std::nullopt;
  return parts_.query;
}

std::optional<std::string> Url::fragment() const {
  if (!parts_.hasFragment) return std::nullopt;
  return parts_.fragment;
}

// The scheme keeps the case it was written in. Setting bit 0x20 folds ASCII upper case to lower,
// so "FILE" matches as well.
bool Url::isFileUrl() const {
  const std::string& s = parts_.scheme;
  return s.size() == 4 && (s[0] | 0x20) == 'f' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'l' &&
         (s[3] | 0x20) == 'e';
}

// Trailing slashes are ignored: "/a/b/" gives "b". The root gives an empty string.
std::string Url::lastPathComponent() const {
  std::string p = path();
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Url::pathExtension() const {
  std::string last = lastPathComponent();
  size_t dot = last.rfind('.');
  // No extension for a name that only begins with a dot (".profile") or ends with one ("a.");
  // "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot + 1);
}

// The component is encoded, so it must not be escaped already; its slashes remain separators. The
// query and fragment are carried over from this URL.
Url Url::appendingPathComponent(std::string_view component, bool isDirectory) const {
  Url url = *this;
  std::string encoded = percentEncode(component, UrlCharacterSet::pathAllowed());
  std::string& path = url.parts_.path;
  if (!encoded.empty()) {
    // An empty path gets a slash only after an authority, where the component would otherwise run
    // into the host; without one it stays relative.
    if (path.empty() ? url.parts_.hasAuthority : path.back() != '/') path += '/';
    // Avoids a doubled slash: "/a" with "/b" gives "/a/b".
    if (encoded[0] == '/' && !path.empty() && path.back() == '/') encoded.erase(0, 1);
    path += encoded;
  }
  if (isDirectory && !path.ends_with("/")) path += '/';
  url.text_ = compose(url.parts_);
  return url;
}

// The result keeps its final slash: "/a/b/" gives "/a/", and "a" gives an empty path. Trimming
// stops at one character, so "/" stays "/". The query and fragment are kept.
Url Url::deletingLastPathComponent() const {
  Url url = *this;
  std::string& path = url.parts_.path;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  path = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
  url.text_ = compose(url.parts_);
  return url;
}

// ---------------------------------------------------------------------------

std::optional<UrlComponents> UrlComponents::fromString(std::string_view text) {
  auto parts = Url::parse(text);
  if (!parts) return std::nullopt;
  UrlComponents components;
  components.parts_ = std::move(*parts);
  return components;
}

UrlComponents::UrlComponents(const Url& url) : parts_(url.parts_) {}

// Returns nullopt when the composed text does not parse, for example after setScheme("1a") or
// setPort(70000).
std::optional<Url> UrlComponents::url() const { return Url::fromString(string()); }

std::string UrlComponents::string() const { return Url::compose(parts_); }

void UrlComponents::setScheme(std::string scheme) { parts_.scheme = std::move(scheme); }

std::optional<std::string> UrlComponents::user() const {
  if (!parts_.hasUser) return std::nullopt;
  return decodedOrRaw(parts_.user);
}

void UrlComponents::setUser(std::optional<std::string> user) {
  parts_.hasUser = user.has_value();
  parts_.user = user ? percentEncode(*user, UrlCharacterSet::userAllowed()) : std::string();
  // A user can only be written inside an authority, so setting one creates it. Clearing the user
  // leaves the authority as it was.
  if (user) parts_.hasAuthority = true;
}

std::optional<std::string> UrlComponents::password() const {
  if (!parts_.hasPassword) return std::nullopt;
  return decodedOrRaw(parts_.password);
}

void UrlComponents::setPassword(std::optional<std::string> password) {
  parts_.hasPassword = password.has_value();
  parts_.password = password ? percentEncode(*password, UrlCharacterSet::passwordAllowed()) : std::string();
  if (password) {
    // compose() writes a password only with a user, so an empty user is made present if there was
    // none: ":secret@".
    parts_.hasUser = true;
    parts_.hasAuthority = true;
  }
}

std::optional<std::string> UrlComponents::host() const {
  if (!parts_.hasAuthority) return std::nullopt;
  std::string host = decodedOrRaw(parts_.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

void UrlComponents::setHost(std::optional<std::string> host) {
  if (!host) {
    parts_.host.clear();
    // Without a host the authority stays only while a user or port still needs it.
    parts_.hasAuthority = parts_.hasUser || !parts_.port.empty();
    return;
  }
  parts_.hasAuthority = true;
  // A colon marks an address that lacks its brackets: "::1" is stored as "[::1]", its colons
  // unescaped. Text already starting with "[" goes through the encoder, which leaves brackets and
  // colons alone.
  if (host->find(':') != std::string::npos && !host->starts_with("[")) {
    parts_.host = "[" + *host + "]";  // an IPv6 address
  } else {
    parts_.host = percentEncode(*host, UrlCharacterSet::hostAllowed());
  }
}

std::optional<int> UrlComponents::port() const {
  if (parts_.port.empty()) return std::nullopt;
  return std::stoi(parts_.port);
}

// The number is stored without a range check; url() applies the limit when it parses.
void UrlComponents::setPort(std::optional<int> port) {
  parts_.port = port ? std::to_string(*port) : std::string();
  if (port) parts_.hasAuthority = true;
}

std::string UrlComponents::path() const { return decodedOrRaw(parts_.path); }

void UrlComponents::setPath(std::string_view path) { parts_.path = percentEncode(path, UrlCharacterSet::pathAllowed()); }

// Stored as given, for a path whose escapes must be kept: setPath() would turn its "%2F" into
// "%252F".
void UrlComponents::setPercentEncodedPath(std::string path) { parts_.path = std::move(path); }

// Decodes the query as a whole, so "%26" and a separating "&" look alike in the result; use
// queryItems() to tell pairs apart.
std::optional<std::string> UrlComponents::query() const {
  if (!parts_.hasQuery) return std::nullopt;
  return decodedOrRaw(parts_.query);
}

// "&" and "=" pass unescaped, so "a=1&b=2" remains two pairs. A value holding those characters
// needs setQueryItems().
void UrlComponents::setQuery(std::optional<std::string> query) {
  parts_.hasQuery = query.has_value();
  parts_.query = query ? percentEncode(*query, UrlCharacterSet::queryAllowed()) : std::string();
}

std::optional<std::string> UrlComponents::percentEncodedQuery() const {
  if (!parts_.hasQuery) return std::nullopt;
  return parts_.query;
}

void UrlComponents::setPercentEncodedQuery(std::optional<std::string> query) {
  parts_.hasQuery = query.has_value();
  parts_.query = query ? std::move(*query) : std::string();
}

std::optional<std::string> UrlComponents::fragment() const {
  if (!parts_.hasFragment) return std::nullopt;
  return decodedOrRaw(parts_.fragment);
}

void UrlComponents::setFragment(std::optional<std::string> fragment) {
  parts_.hasFragment = fragment.has_value();
  parts_.fragment = fragment ? percentEncode(*fragment, UrlCharacterSet::fragmentAllowed()) : std::string();
}

std::optional<std::vector<UrlQueryItem>> UrlComponents::queryItems() const {
  if (!parts_.hasQuery) return std::nullopt;
  std::vector<UrlQueryItem> items;
  // A present but empty query ("?") has no items; the loop below would make one with an empty
  // name.
  if (parts_.query.empty()) return items;
  std::string_view rest = parts_.query;
  for (;;) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    UrlQueryItem item;
    size_t equals = piece.find('=');
    // Decoding comes after the split, so an escaped "&" or "=" stays inside its name or value.
    item.name = decodedOrRaw(piece.substr(0, equals));
    // The value stays unset without an "=": "a" has none, "a=" has an empty one. In "a=1&&b" the
    // empty middle piece becomes an item with an empty name.
    if (equals != std::string_view::npos) item.value = decodedOrRaw(piece.substr(equals + 1));
    items.push_back(std::move(item));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return items;
}

void UrlComponents::setQueryItems(std::optional<std::vector<UrlQueryItem>> items) {
  if (!items) {
    // No list removes the query altogether, whereas an empty list leaves a present, empty one and
    // the text keeps its "?".
    setPercentEncodedQuery(std::nullopt);
    return;
  }
  std::string query;
  for (size_t i = 0; i < items->size(); ++i) {
    const UrlQueryItem& item = (*items)[i];
    if (i) query += '&';
    query += percentEncode(item.name, queryItemAllowed());
    if (item.value) query += "=" + percentEncode(*item.value, queryItemAllowed());
  }
  // The names and values are already encoded; setQuery() would escape their "%" a second time.
  setPercentEncodedQuery(std::move(query));
}

}  // namespace tessera::foundation
