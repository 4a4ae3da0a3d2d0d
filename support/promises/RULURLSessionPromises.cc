/*
 * Wraps a callback-style data task in a promise: the task's completion handler settles it, or the
 * block itself rejects when no task could be made.
 */
#include "support/promises/RULURLSessionPromises.h"

#include "platform/net/UrlError.h"
#include "platform/net/UrlRequest.h"
#include "platform/net/UrlSession.h"

namespace tessera {

std::shared_ptr<RPMPromise<RULURLSessionDataResponse>> rul_dataTaskPromiseWithRequest(
    const std::shared_ptr<net::UrlSession>& session, const net::UrlRequest& request) {
  using Promise = RPMPromise<RULURLSessionDataResponse>;
  // Session and request are captured by value because the block runs later on a queue, when the
  // caller's references may no longer be valid.
  return Promise::async([session, request](Promise::FulfillBlock fulfill, Promise::RejectBlock reject) {
    std::shared_ptr<net::UrlSessionDataTask> task;
    if (session) {
      task = session->dataTaskWithRequest(
          request, [fulfill, reject](std::optional<net::UrlSession::Data> data,
                                     std::shared_ptr<const net::HttpUrlResponse> response,
                                     std::optional<foundation::Error> error) {
            // The error is tested first, so a response or partial body arriving with one is
            // dropped.
            if (error) {
              reject(*error);
            } else {
              fulfill(RULURLSessionDataResponse(std::move(response), std::move(data)));
            }
          });
    }
    // Covers both a null session and one that returned no task; the return below keeps resume from
    // dereferencing null.
    if (!task) {
      reject(net::makeUrlError(net::kUrlErrorCancelled, request.url().absoluteString(),
                               "the session can make no more tasks"));
      return;
    }
    task->resume();
  });
}

}  // namespace tessera
