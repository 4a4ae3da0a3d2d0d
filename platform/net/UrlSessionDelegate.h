// UrlSessionDelegate: what a session tells the object it was made with. Every
// method is optional (the defaults do nothing, or answer so that the request
// goes on as a session without delegate would).
//
// Calls arrive on the session's delegate queue, one at a time and in the
// order the events happened, for each task: received data, then "finished
// downloading" (download tasks), then "completed". A task made with a
// completion handler reports its data and completion there instead; it still
// asks about redirects and server trust.
//
// The session holds its delegate strongly until it has told it that the
// session became invalid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/UrlRequest.h"

namespace tessera::net {

class UrlSession;
class UrlSessionTask;
class UrlSessionDataTask;
class UrlSessionDownloadTask;

class UrlSessionDelegate {
 public:
  using RedirectCompletion = std::function<void(std::optional<UrlRequest>)>;

  virtual ~UrlSessionDelegate() = default;

  // Last call of a session: after finishTasksAndInvalidate() once every task
  // completed, or after invalidateAndCancel(). The error is always none.
  virtual void URLSessionDidBecomeInvalidWithError(UrlSession& /*session*/,
                                                   const std::optional<foundation::Error>& /*error*/) {}
  // Background sessions only: every task has completed and every event of
  // theirs has been delivered.
  virtual void URLSessionDidFinishEventsForBackgroundURLSession(UrlSession& /*session*/) {}

  // Whether the session should ask URLSessionTaskDidReceiveChallenge. A
  // session whose delegate answers false evaluates the server's trust itself
  // (PerformDefaultHandling) without a trip to the delegate queue.
  virtual bool respondsToDidReceiveChallenge() const { return false; }
  // Asked during the TLS handshake with the server's trust. The handshake
  // waits (at most the request's timeout) for completionHandler, which may
  // be called from any thread, once.
  virtual void URLSessionTaskDidReceiveChallenge(UrlSession& /*session*/, UrlSessionTask& /*task*/,
                                                 const AuthenticationChallenge& /*challenge*/,
                                                 AuthChallengeCompletion completionHandler) {
    completionHandler(AuthChallengeDisposition::PerformDefaultHandling, nullptr);
  }

  // A response asks for a redirect to newRequest. Answer the request to send
  // (newRequest or another), or none to stop: the task then completes with
  // this response and its body. completionHandler may be called from any
  // thread, once; the task waits for it.
  virtual void URLSessionTaskWillPerformHTTPRedirection(UrlSession& /*session*/, UrlSessionTask& /*task*/,
                                                        const HttpUrlResponse& /*response*/,
                                                        const UrlRequest& newRequest,
                                                        RedirectCompletion completionHandler) {
    completionHandler(newRequest);
  }

  virtual void URLSessionTaskDidCompleteWithError(UrlSession& /*session*/, UrlSessionTask& /*task*/,
                                                  const std::optional<foundation::Error>& /*error*/) {}

  // A further piece of the response body of a data or upload task.
  virtual void URLSessionDataTaskDidReceiveData(UrlSession& /*session*/, UrlSessionDataTask& /*dataTask*/,
                                                const std::vector<uint8_t>& /*data*/) {}

  // The whole response body of a download task lies in the file at location,
  // which is removed when this call returns. Not called when the task fails.
  virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(UrlSession& /*session*/,
                                                               UrlSessionDownloadTask& /*downloadTask*/,
                                                               const foundation::Url& /*location*/) {}
};

}  // namespace tessera::net
