// Data tasks of a URL session (platform/net) awaited as promises:
// rul_dataTaskPromiseWithRequest runs one data task and hands back a promise
// of the HTTP response with its body. Any HTTP status is a response, so a
// 404 fulfils; only a failed transfer rejects, with the session's error.
//
// Thread safety: callable from any thread. The task is made and started on
// the promises' default queue; the promise settles from the session's
// delegate queue and its observers run where the promise library says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/promises/RPMPromise.h"

namespace tessera {

namespace net {
class HttpUrlResponse;
class UrlRequest;
class UrlSession;
}  // namespace net

// The outcome of a data task: the HTTP response and its body. Immutable.
class RULURLSessionDataResponse {
 public:
  using Data = std::vector<uint8_t>;

  RULURLSessionDataResponse(std::shared_ptr<const net::HttpUrlResponse> response, std::optional<Data> HTTPBody)
      : HTTPResponse_(std::move(response)), HTTPBody_(std::move(HTTPBody)) {}

  const std::shared_ptr<const net::HttpUrlResponse>& HTTPResponse() const { return HTTPResponse_; }
  // The body, or none.
  const std::optional<Data>& HTTPBody() const { return HTTPBody_; }

 private:
  std::shared_ptr<const net::HttpUrlResponse> HTTPResponse_;
  std::optional<Data> HTTPBody_;
};

// Starts a data task of session for the request. The promise fulfils with
// the response and body when the task completes without an error, and
// rejects with the task's error otherwise (kUrlErrorDomain). A session that
// can make no task (null, or invalidated) rejects with kUrlErrorCancelled
// rather than leaving the promise pending for ever.
std::shared_ptr<RPMPromise<RULURLSessionDataResponse>> rul_dataTaskPromiseWithRequest(
    const std::shared_ptr<net::UrlSession>& session, const net::UrlRequest& request);

}  // namespace tessera
