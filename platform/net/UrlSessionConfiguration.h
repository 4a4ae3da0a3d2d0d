// UrlSessionConfiguration: how a session sends its requests: the timeouts,
// header fields added to every request, the cache policy it reports, and, for
// a background session, its identifier.
//
// Every session runs its transfers to the end on its own thread, even when
// every object of the caller that started them has gone. A background
// session (one with an identifier) also tells its delegate each time it has
// delivered all its events (see UrlSessionDelegate). Transfers do not
// outlive the process: there is no daemon to hand them to.
//
// Ephemeral and default configurations behave alike here: sessions keep no
// cookies, cache or credentials anywhere.
//
// Plain value type: copy freely; a single object is thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/HttpHeaderFields.h"
#include "platform/net/UrlRequest.h"

namespace tessera::net {

inline constexpr int64_t kDefaultMaximumResponseBodySize = int64_t{16} << 20;  // 16 MiB

class UrlSessionConfiguration {
 public:
  static UrlSessionConfiguration defaultSessionConfiguration();
  static UrlSessionConfiguration ephemeralSessionConfiguration();
  static UrlSessionConfiguration backgroundSessionConfigurationWithIdentifier(std::string identifier);

  // The background identifier, none for other sessions.
  const std::optional<std::string>& identifier() const { return identifier_; }

  // Idle limit of each request, in seconds (default 60). A request's own
  // timeout applies too; the shorter one wins.
  double timeoutIntervalForRequest() const { return timeoutForRequest_; }
  void setTimeoutIntervalForRequest(double seconds) { timeoutForRequest_ = seconds; }
  // Limit on a whole transfer, redirects included, in seconds (default 7 days).
  double timeoutIntervalForResource() const { return timeoutForResource_; }
  void setTimeoutIntervalForResource(double seconds) { timeoutForResource_ = seconds; }

  // Sent with every request; a request's own field of the same name wins.
  const HttpHeaderFields& HTTPAdditionalHeaders() const { return additionalHeaders_; }
  void setHTTPAdditionalHeaders(HttpHeaderFields headers) { additionalHeaders_ = std::move(headers); }

  // The most bytes of (decoded) response body a task of the session takes,
  // redirect bodies included (default kDefaultMaximumResponseBodySize, far
  // above any answer the service clients expect). A body that grows past it
  // ends its task with kUrlErrorDataLengthExceedsMaximum as soon as the
  // excess arrives; the rest is never read. REQUIRES: bytes > 0.
  int64_t maximumResponseBodySize() const { return maximumResponseBodySize_; }
  void setMaximumResponseBodySize(int64_t bytes) { maximumResponseBodySize_ = bytes; }

  UrlRequestCachePolicy requestCachePolicy() const { return cachePolicy_; }
  void setRequestCachePolicy(UrlRequestCachePolicy policy) { cachePolicy_ = policy; }

 private:
  UrlSessionConfiguration() = default;
  std::optional<std::string> identifier_;
  double timeoutForRequest_ = kDefaultTimeoutInterval;
  double timeoutForResource_ = 7 * 24 * 3600.0;
  HttpHeaderFields additionalHeaders_;
  int64_t maximumResponseBodySize_ = kDefaultMaximumResponseBodySize;
  UrlRequestCachePolicy cachePolicy_ = UrlRequestCachePolicy::UseProtocolCachePolicy;
};

}  // namespace tessera::net
