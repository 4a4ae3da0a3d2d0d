/*
 * Runs tables of URL text through parsing, relative resolution, percent coding and assembly from
 * parts, and compares the results with written-out expectations. Url keeps the text it was given
 * and hands out decoded parts, while UrlComponents is the mutable side that takes plain parts and
 * encodes them into text. Text or parts that cannot form a URL give an empty result, which the
 * refusal checks look for.
 */
#include "platform/foundation/Url.h"

#include <gtest/gtest.h>


namespace tessera::foundation {
namespace {

TEST(UrlTest, ParsesEveryPart) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<int> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", {}, "", {}, {}},
      {"https://user:pw@example.com:8443/a/b%20c?x=1&y#frag", "https", "example.com", 8443, "/a/b c", "x=1&y",
       "frag"},
      {"http://[::1]:80/", "http", "::1", 80, "/", {}, {}},
      {"http://127.0.0.1:0/?", "http", "127.0.0.1", 0, "/", "", {}},
      {"file:///tmp/a%20b.txt", "file", "", {}, "/tmp/a b.txt", {}, {}},
      {"mailto:someone@example.com", "mailto", "", {}, "someone@example.com", {}, {}},
      {"relative/path?q#f", "", "", {}, "relative/path", "q", "f"},
      {"//host.only/x", "", "host.only", {}, "/x", {}, {}},
      {"HTTP://Example.COM/", "HTTP", "Example.COM", {}, "/", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::fromString(c.text);
    ASSERT_TRUE(url);
    // Parsing must not normalise: escapes, brackets and upper case come back exactly as they were
    // given.
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
  // The text is split at the bare ":" and "@" before the parts are decoded. Decoding first would
  // turn "a%40b:p%3Aw@h" into "a@b:p:w@h" and cut it in the wrong places.
  auto withUser = Url::fromString("ftp://a%40b:p%3Aw@h/");
  EXPECT_EQ(withUser->user(), "a@b");
  EXPECT_EQ(withUser->password(), "p:w");
}

TEST(UrlTest, RefusesInvalidText) {
  // Nothing is repaired on the way in: a raw space or "ä" fails instead of being encoded, and port
  // 99999 fails because a port ends at 65535.
  const char* cases[] = {
      "http://exa mple.com/",  "http://example.com/ä", "http://example.com/%zz", "http://example.com/%4",
      "http://host:99999/",    "http://host:12a/",     "1http://x",              "http://[::1/",
      "http://a@b@c/",         "http://host/a#b#c",    "http://h:/x y",          "http://h/<script>",
  };
  for (const char* text : cases) EXPECT_FALSE(Url::fromString(text)) << text;
}

TEST(UrlTest, ResolvesRelativeReferences) {
  // The reference resolution examples of RFC 3986 section 5.4.
  auto base = Url::fromString("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // A relative path replaces what follows the last slash of the base path, then dot segments are
  // removed: "../g" becomes "/b/c/../g" and so "/b/g". Surplus ".." segments stop at the root,
  // which is why "../../../g" gives "/g". The base query survives just where the reference brings
  // neither a path nor a query, as with "#s".
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& [reference, expected] : cases) {
    auto resolved = Url::fromString(reference, *base);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->absoluteString(), expected) << reference;
  }
}

TEST(UrlTest, AResolvedReferenceReadsBackAsTheSameParts) {
  // Dot segments that vanish could leave a path that reads as an authority
  // ("//x") or, against a relative base, a first segment that reads as a
  // scheme ("a:b"); the resolved text keeps a dot segment in front instead.
  const struct {
    const char* base;
    const char* reference;
    const char* expected;
  } cases[] = {
      {"s:b", "/.//x", "s:/.//x"},
      {"e", "/.//x", "/.//x"},
      {"e", "./a:b", "./a:b"},
  };
  for (const auto& c : cases) {
    auto base = Url::fromString(c.base);
    ASSERT_TRUE(base) << c.base;
    auto resolved = Url::fromString(c.reference, *base);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
    auto reread = Url::fromString(resolved->absoluteString());
    ASSERT_TRUE(reread) << c.reference;
    EXPECT_EQ(reread->scheme(), resolved->scheme()) << c.reference;
    EXPECT_EQ(reread->host(), "") << c.reference;
    EXPECT_EQ(reread->path(), resolved->path()) << c.reference;
  }
}

TEST(UrlTest, PercentEncodingTable) {
  struct Case {
    const char* plain;
    const UrlCharacterSet& set;
    const char* encoded;
  };
  // Each row is checked in both directions. The set decides what stays bare: "?" is kept in a
  // query but becomes %3F in a path, where it would start the query. Characters outside ASCII are
  // escaped per UTF-8 byte, so "ü" takes two escapes.
  const Case cases[] = {
      {"a b&c=d+e/f?g", UrlCharacterSet::queryAllowed(), "a%20b&c=d+e/f?g"},
      {"a b&c=d+e/f?g#", UrlCharacterSet::pathAllowed(), "a%20b&c=d+e/f%3Fg%23"},
      {"Grüße", UrlCharacterSet::queryAllowed(), "Gr%C3%BC%C3%9Fe"},
      {"100%", UrlCharacterSet::unreserved(), "100%25"},
      {"-._~", UrlCharacterSet::unreserved(), "-._~"},
      {"", UrlCharacterSet::unreserved(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncode(c.plain, c.set), c.encoded) << c.plain;
    EXPECT_EQ(percentDecode(c.encoded), c.plain) << c.encoded;
  }
  EXPECT_EQ(percentDecode("%e2%82%ac"), "€");  // lower-case hex decodes too
  // The last two are well-formed escapes, but the bytes they yield are not complete UTF-8, so
  // decoding fails as well.
  for (const char* bad : {"%", "%4", "%zz", "%ff", "%c3"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

TEST(UrlTest, QueryItemsRoundTripAnyText) {
  auto components = UrlComponents::fromString("https://example.com/help?version=1.0&empty=&bare&enc=a%20b%26c");
  ASSERT_TRUE(components);
  auto items = components->queryItems();
  ASSERT_TRUE(items);
  std::vector<UrlQueryItem> expected = {
      {"version", "1.0"}, {"empty", ""}, {"bare", std::nullopt}, {"enc", "a b&c"}};
  EXPECT_EQ(*items, expected);

  std::vector<UrlQueryItem> written = {{"time", "1700000000"}, {"q", "a+b=c&d #ä"}, {"flag", std::nullopt}};
  components->setQueryItems(written);
  // Separators inside a value are escaped so they cannot split it, and "+" becomes %2B because
  // form decoders read a bare plus as a space.
  EXPECT_EQ(components->percentEncodedQuery(), "time=1700000000&q=a%2Bb%3Dc%26d%20%23%C3%A4&flag");
  auto url = components->url();
  ASSERT_TRUE(url);
  EXPECT_EQ(UrlComponents(*url).queryItems(), written);

  components->setQueryItems(std::nullopt);
  EXPECT_EQ(components->string(), "https://example.com/help");
  EXPECT_FALSE(components->queryItems());
}

TEST(UrlTest, ComponentsBuildUrls) {
  UrlComponents components;
  components.setScheme("https");
  components.setHost("example.com");
  components.setPort(8080);
  components.setPath("/a b/c");
  components.setFragment("top part");
  EXPECT_EQ(components.string(), "https://example.com:8080/a%20b/c#top%20part");
  EXPECT_EQ(components.path(), "/a b/c");

  // With a host set, this path would run straight on from the port as "8080no-leading-slash", so
  // url() gives nothing until the path is changed.
  components.setPath("no-leading-slash");  // cannot follow a host
  EXPECT_FALSE(components.url());

  UrlComponents ipv6;
  ipv6.setScheme("http");
  ipv6.setHost("::1");
  EXPECT_EQ(ipv6.string(), "http://[::1]");
  EXPECT_EQ(ipv6.host(), "::1");
}

TEST(UrlTest, FileUrlsAndPathComponents) {
  Url file = Url::fileUrlWithPath("/tmp/my folder/a#1.txt");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/my%20folder/a%231.txt");
  EXPECT_TRUE(file.isFileUrl());
  EXPECT_EQ(file.path(), "/tmp/my folder/a#1.txt");
  EXPECT_EQ(file.lastPathComponent(), "a#1.txt");
  EXPECT_EQ(file.pathExtension(), "txt");
  EXPECT_EQ(file.deletingLastPathComponent().path(), "/tmp/my folder/");

  // The second argument marks a folder, which adds the trailing slash. Appending to such a path
  // must not double that slash.
  Url dir = Url::fileUrlWithPath("/tmp", true);
  EXPECT_EQ(dir.absoluteString(), "file:///tmp/");
  EXPECT_EQ(dir.appendingPathComponent("x y").path(), "/tmp/x y");

  auto web = Url::fromString("https://h.example/v1?k=v#f");
  // The new component goes into the path, ahead of the query and fragment, which stay as they
  // were.
  EXPECT_EQ(web->appendingPathComponent("items").absoluteString(), "https://h.example/v1/items?k=v#f");
  EXPECT_EQ(Url::fromString("https://h.example")->appendingPathComponent("a", true).absoluteString(),
            "https://h.example/a/");
  EXPECT_FALSE(Url::fromString("https://h.example/x")->isFileUrl());
}

}  // namespace
}  // namespace tessera::foundation
