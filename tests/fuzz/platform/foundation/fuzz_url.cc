// Feeds arbitrary text to the URL parser (the remote help address and every
// service endpoint go through it). Whatever parses must keep its text, give a
// port a socket can take, and spell again through UrlComponents into a URL
// with the same parts; query items written back must read as the same items.
// A second reference, after the first newline, is resolved against the first:
// the text of the result must parse to the parts it was composed from.
// fuzz-sources: platform/foundation/Url.cc
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/foundation/Url.h"

using tessera::foundation::Url;
using tessera::foundation::UrlComponents;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameParts(const UrlComponents& a, const UrlComponents& b) {
  return a.scheme() == b.scheme() && a.user() == b.user() && a.password() == b.password() && a.host() == b.host() &&
         a.port() == b.port() && a.percentEncodedPath() == b.percentEncodedPath() &&
         a.percentEncodedQuery() == b.percentEncodedQuery() && a.fragment() == b.fragment();
}

void checkParsed(std::string_view text) {
  std::optional<Url> url = Url::fromString(text);
  std::optional<UrlComponents> components = UrlComponents::fromString(text);
  check(url.has_value() == components.has_value());
  if (!url) return;
  check(url->absoluteString() == text);
  if (std::optional<int> port = url->port()) check(*port >= 0 && *port <= 65535);
  (void)url->host();
  (void)url->path();
  (void)url->lastPathComponent();
  (void)url->pathExtension();
  (void)url->deletingLastPathComponent();
  (void)url->appendingPathComponent("a b/c");

  std::optional<Url> spelled = components->url();
  check(spelled.has_value());
  check(sameParts(UrlComponents(*spelled), *components));

  if (auto items = components->queryItems()) {
    UrlComponents rewritten = *components;
    rewritten.setQueryItems(items);
    check(rewritten.queryItems() == items);
    check(rewritten.url().has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string_view first = text.substr(0, newline);
  checkParsed(first);
  if (newline == std::string_view::npos) return 0;

  const std::string_view second = text.substr(newline + 1);
  checkParsed(second);
  std::optional<Url> base = Url::fromString(first);
  if (!base) return 0;
  std::optional<Url> resolved = Url::fromString(second, *base);
  if (!resolved) return 0;
  std::optional<UrlComponents> reread = UrlComponents::fromString(resolved->absoluteString());
  check(reread.has_value());
  check(sameParts(*reread, UrlComponents(*resolved)));
  return 0;
}
