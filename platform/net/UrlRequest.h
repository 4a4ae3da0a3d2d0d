// UrlRequest: what one HTTP request asks for (URL, method, header fields,
// body, cache policy, timeout). HttpUrlResponse: what the server answered
// (final URL, status code, header fields).
//
// Header fields the session writes itself (Content-Length, Host,
// Connection, Transfer-Encoding, Expect...) are taken from what is really
// sent, whatever the request says; a field whose name or value holds a line
// break is not sent at all.
//
// The timeout is an idle limit: a request fails with kUrlErrorTimedOut when
// no byte moves in either direction for that many seconds (connecting
// included). Nothing is ever cached, so the cache policy is carried for the
// callers that set it and changes nothing in how a request is sent.
//
// Plain value types: copy freely; a single object is thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Url.h"
#include "platform/net/HttpHeaderFields.h"

namespace tessera::net {

enum class UrlRequestCachePolicy : int64_t {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

inline constexpr double kDefaultTimeoutInterval = 60.0;

class UrlRequest {
 public:
  using Data = std::vector<uint8_t>;

  explicit UrlRequest(foundation::Url url,
                      UrlRequestCachePolicy cachePolicy = UrlRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = kDefaultTimeoutInterval);

  const foundation::Url& url() const { return url_; }
  void setUrl(foundation::Url url) { url_ = std::move(url); }
  // "GET" unless set.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  const HttpHeaderFields& allHTTPHeaderFields() const { return headers_; }
  void setAllHTTPHeaderFields(HttpHeaderFields fields) { headers_ = std::move(fields); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return headers_.valueForHTTPHeaderField(name);
  }
  void setValue(std::string value, std::string_view forHTTPHeaderField) {
    headers_.setValue(std::move(value), forHTTPHeaderField);
  }
  void addValue(std::string_view value, std::string_view forHTTPHeaderField) {
    headers_.addValue(value, forHTTPHeaderField);
  }

  // The body sent with the request, or none.
  const std::optional<Data>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<Data> body) { body_ = std::move(body); }

  UrlRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(UrlRequestCachePolicy policy) { cachePolicy_ = policy; }
  // Seconds; see the header comment.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

 private:
  foundation::Url url_;
  std::string method_ = "GET";
  HttpHeaderFields headers_;
  std::optional<Data> body_;
  UrlRequestCachePolicy cachePolicy_;
  double timeoutInterval_;
};

class HttpUrlResponse {
 public:
  HttpUrlResponse(foundation::Url url, int64_t statusCode, HttpHeaderFields headerFields, std::string httpVersion);

  // The URL that gave this response (after any redirects followed).
  const foundation::Url& url() const { return url_; }
  int64_t statusCode() const { return statusCode_; }
  const HttpHeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return headers_.valueForHTTPHeaderField(name);
  }
  // "HTTP/1.1", "HTTP/2"...
  const std::string& httpVersion() const { return httpVersion_; }

 private:
  foundation::Url url_;
  int64_t statusCode_;
  HttpHeaderFields headers_;
  std::string httpVersion_;
};

}  // namespace tessera::net
