/*
 * Builds the errors of URL loading: makeUrlError joins a fixed English description of the code,
 * the failing URL and an optional reason into one Error of kUrlErrorDomain. It keeps no state
 * between calls.
 */
#include "platform/net/UrlError.h"

#include <utility>

namespace tessera::net {
namespace {

// Takes a plain integer rather than the enum, so a code outside the list is accepted too. The
// texts are string literals and stay valid for the whole run.
const char* describe(int64_t code) {
  switch (code) {
    case kUrlErrorCancelled: return "The request was cancelled.";
    case kUrlErrorBadUrl: return "The URL is not valid.";
    case kUrlErrorTimedOut: return "The request timed out.";
    case kUrlErrorUnsupportedUrl: return "The URL's scheme is not supported.";
    case kUrlErrorCannotFindHost: return "A server with the specified host name could not be found.";
    case kUrlErrorCannotConnectToHost: return "Could not connect to the server.";
    case kUrlErrorNetworkConnectionLost: return "The network connection was lost.";
    case kUrlErrorHttpTooManyRedirects: return "Too many HTTP redirects.";
    case kUrlErrorNotConnectedToInternet: return "The network is not reachable.";
    case kUrlErrorBadServerResponse: return "The server's response could not be understood.";
    case kUrlErrorCannotDecodeContentData: return "The response body could not be decoded.";
    case kUrlErrorSecureConnectionRequired: return "A secure connection is required for this request.";
    case kUrlErrorFileDoesNotExist: return "The file to upload does not exist.";
    case kUrlErrorFileIsDirectory: return "The file to upload is a directory.";
    case kUrlErrorNoPermissionsToReadFile: return "The file to upload cannot be read.";
    case kUrlErrorDataLengthExceedsMaximum: return "The response is larger than the session accepts.";
    case kUrlErrorSecureConnectionFailed: return "A secure connection to the server could not be made.";
    case kUrlErrorServerCertificateHasBadDate: return "The server's certificate is expired or not yet valid.";
    case kUrlErrorServerCertificateUntrusted: return "The server's certificate is not trusted.";
    case kUrlErrorCannotCreateFile: return "The downloaded data could not be stored.";
    // Reached by kUrlErrorUnknown (-1), the one enumerator without a case, and by codes outside
    // the enum.
    default: return "The request failed.";
  }
}

}  // namespace

foundation::Error makeUrlError(int64_t code, const std::string& failingUrl, const std::string& detail) {
  foundation::Value info = foundation::Value::dictionary({
      {foundation::kLocalizedDescriptionKey, describe(code)},
      {kUrlErrorFailingUrlStringKey, failingUrl},
  });
  // With no detail the key is left out, not stored as an empty text. A redirect from https to
  // http, for example, gives code -1022, the description about a secure connection and the reason
  // "a redirect from https to http".
  if (!detail.empty()) info.set(foundation::kLocalizedFailureReasonKey, detail);
  return foundation::Error(kUrlErrorDomain, code, std::move(info));
}

}  // namespace tessera::net
