/*
 * Builds the request and response value objects by moving the caller's parts into them; a new
 * request starts with the method GET, no header fields and no body.
 */
#include "platform/net/UrlRequest.h"

#include <utility>

namespace tessera::net {

UrlRequest::UrlRequest(foundation::Url url, UrlRequestCachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

HttpUrlResponse::HttpUrlResponse(foundation::Url url, int64_t statusCode, HttpHeaderFields headerFields,
                                 std::string httpVersion)
    : url_(std::move(url)),
      statusCode_(statusCode),
      headers_(std::move(headerFields)),
      httpVersion_(std::move(httpVersion)) {}

}  // namespace tessera::net
