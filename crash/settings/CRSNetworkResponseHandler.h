// CRSNetworkResponseHandler: how the crash reporter reads the end of a
// request to its services: the class of the HTTP answer, whether the request
// is worth another try, and the errors of the domain "CRSNetworkError" that
// its callers receive. Both network clients (the settings download and the
// report upload) sort every finished request here.
//
//   class 0 success     200, 201, 202, 204, 304
//   class 1 unexpected  every other status, and a response without one
//   class 2 rejected    400, 401, 403, 404, 406, 410, 411, 413, 419, 422, 431
//   class 3 retry       408, 500-599
//   class 4 throttled   420, 429
//
// Errors (user info of -1, -4 and -5: "type" the class, "status_code",
// "request_id" from "X-Request-Id", "content_type"; both "" when absent):
//   -1 class 3 or 4        -2 the file to upload is unreadable ("path")
//   -3 no task was made    -4 class 1, or class 0 with the wrong content type
//   -5 class 2             -6 retries used up ("retryLimit", failing URL)
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/UrlRequest.h"

namespace tessera {

inline constexpr const char* CRSNetworkErrorDomain = "CRSNetworkError";

enum CRSNetworkErrorCode : int64_t {
  CRSNetworkErrorRetryable = -1,
  CRSNetworkErrorUnreadableFile = -2,
  CRSNetworkErrorNoTask = -3,
  CRSNetworkErrorUnexpectedResponse = -4,
  CRSNetworkErrorRejected = -5,
  CRSNetworkErrorRetryLimitReached = -6,
};

enum CRSResponseClass : int64_t {
  CRSResponseClassSuccess = 0,
  CRSResponseClassUnexpected = 1,
  CRSResponseClassRejected = 2,
  CRSResponseClassRetry = 3,
  CRSResponseClassThrottled = 4,
};

// User-info keys of the domain's errors.
inline constexpr const char* CRSNetworkErrorTypeKey = "type";
inline constexpr const char* CRSNetworkErrorStatusCodeKey = "status_code";
inline constexpr const char* CRSNetworkErrorRequestIdKey = "request_id";
inline constexpr const char* CRSNetworkErrorContentTypeKey = "content_type";
inline constexpr const char* CRSNetworkErrorPathKey = "path";
inline constexpr const char* CRSNetworkErrorRetryLimitKey = "retryLimit";
// The user-info key of a cancelled task's reason (none here: our sessions do
// not outlive the process, so no task is cancelled for the system's sake).
inline constexpr const char* CRSURLErrorBackgroundTaskCancelledReasonKey = "backgroundTaskCancelledReason";

class CRSNetworkResponseHandler {
 public:
  CRSNetworkResponseHandler() = delete;

  using Response = const net::HttpUrlResponse*;

  // The header's value, or none (also for no response).
  static std::optional<std::string> headerForResponse(Response response, const std::string& key);
  // "Retry-After" read as a number (its leading digits, so an HTTP date
  // reads 0); 2.0 when absent or negative.
  static double retryValueForResponse(Response response);
  static std::optional<std::string> requestIdForResponse(Response response);
  // True when the request has no "Accept"; otherwise the response's
  // "Content-Type" before "; charset=" must equal it and the charset the
  // request's "Accept-Charset" (when both exist), without regard to case.
  static bool contentTypeForResponse(Response response, const net::UrlRequest& request);
  // The cancel reason of a cancelled URL-loading error, else -1.
  static int64_t cancelReasonFromURLError(const foundation::Error& error);
  // Whether a transport error is worth another try (see the .cc for the
  // codes that are final).
  static bool retryableURLError(const foundation::Error& error);
  static foundation::Error errorForCode(int64_t code, foundation::Value userInfo = foundation::Value());
  // None for class 0; -5 for class 2, -4 for class 1, -1 otherwise.
  static std::optional<foundation::Error> errorForResponse(Response response, CRSResponseClass type, int64_t status);
  // Calls handler once with the class and status (0 without a response).
  static void clientResponseType(Response response, const std::function<void(CRSResponseClass, int64_t)>& handler);
  static CRSResponseClass responseClassForStatus(int64_t status);
  // Calls block once with whether to retry and the error (none on success).
  static void handleCompletedResponse(
      Response response, const net::UrlRequest& originalRequest, const std::optional<foundation::Error>& error,
      const std::function<void(bool retry, const std::optional<foundation::Error>& error)>& block);
};

}  // namespace tessera
