// The errors of URL loading: one domain and the numeric codes the service
// clients test for (they treat, for example, -1009 "not connected" as worth a
// retry and -1202 "untrusted certificate" as final). A transfer that fails
// reaches its task's completion with one of these; an HTTP status, whatever
// its value, is a response and never an error.
//
// Every error made here carries the failing URL's text under
// kUrlErrorFailingUrlStringKey and a readable description.
//
// Plain constants and a stateless helper: usable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"

namespace tessera::net {

inline constexpr const char* kUrlErrorDomain = "tessera.net.UrlErrorDomain";
// The absolute text of the URL whose load failed.
inline constexpr const char* kUrlErrorFailingUrlStringKey = "failingURLString";

enum UrlErrorCode : int64_t {
  kUrlErrorUnknown = -1,
  kUrlErrorCancelled = -999,
  kUrlErrorBadUrl = -1000,
  kUrlErrorTimedOut = -1001,
  kUrlErrorUnsupportedUrl = -1002,
  kUrlErrorCannotFindHost = -1003,
  kUrlErrorCannotConnectToHost = -1004,
  kUrlErrorNetworkConnectionLost = -1005,
  kUrlErrorHttpTooManyRedirects = -1007,
  kUrlErrorNotConnectedToInternet = -1009,
  kUrlErrorBadServerResponse = -1011,
  kUrlErrorCannotDecodeContentData = -1016,
  kUrlErrorSecureConnectionRequired = -1022,
  kUrlErrorFileDoesNotExist = -1100,
  kUrlErrorFileIsDirectory = -1101,
  kUrlErrorNoPermissionsToReadFile = -1102,
  // The response body grew past the session's maximumResponseBodySize.
  kUrlErrorDataLengthExceedsMaximum = -1103,
  kUrlErrorSecureConnectionFailed = -1200,
  kUrlErrorServerCertificateHasBadDate = -1201,
  kUrlErrorServerCertificateUntrusted = -1202,
  kUrlErrorCannotCreateFile = -3000,
};

// An error of kUrlErrorDomain for the URL text, with the code's standard
// description; detail, when given, becomes the failure reason.
foundation::Error makeUrlError(int64_t code, const std::string& failingUrl, const std::string& detail = {});

}  // namespace tessera::net
