/*
 * Turns the end of a request into two facts: whether to try again, and which error to report. A
 * transport error is judged by its code alone; otherwise the HTTP status gives a class, and the
 * class gives the retry flag and the error. A success must also carry the content type the request
 * asked for. No state is kept, and callbacks run on the caller's stack before the function
 * returns.
 */
#include "crash/settings/CRSNetworkResponseHandler.h"

#include <cmath>

#include "crash/report/CRSReportUtilities.h"
#include "platform/net/UrlError.h"

namespace tessera {

namespace {

// Both header lookups fall back to "", so the four keys are present even when the response is
// null.
foundation::Value responseUserInfo(CRSNetworkResponseHandler::Response response, CRSResponseClass type,
                                   int64_t status) {
  return foundation::Value::dictionary({
      {CRSNetworkErrorTypeKey, static_cast<int64_t>(type)},
      {CRSNetworkErrorStatusCodeKey, status},
      {CRSNetworkErrorRequestIdKey, CRSNetworkResponseHandler::requestIdForResponse(response).value_or("")},
      {CRSNetworkErrorContentTypeKey,
       CRSNetworkResponseHandler::headerForResponse(response, "Content-Type").value_or("")},
  });
}

}  // namespace

std::optional<std::string> CRSNetworkResponseHandler::headerForResponse(Response response, const std::string& key) {
  if (!response) return std::nullopt;
  return response->valueForHTTPHeaderField(key);
}

// "120" gives 120.0 and "-5" gives 2.0. A result of 0 is passed on as it is; the client's back-off
// takes the larger of this value and 2.
double CRSNetworkResponseHandler::retryValueForResponse(Response response) {
  std::optional<std::string> header = headerForResponse(response, "Retry-After");
  if (!header) return 2.0;
  // Read the way the platform reads a number from text: its leading digits,
  // so "Wed, 21 Oct 2026 07:28:00 GMT" is 0.
  double value = foundation::Value(*header).asDouble();
  // The text reader also takes "nan" and "inf": no wait can be made of
  // those (a NaN delay has no time point), so they read as no value.
  if (!std::isfinite(value) || value < 0) return 2.0;
  return value;
}

std::optional<std::string> CRSNetworkResponseHandler::requestIdForResponse(Response response) {
  return headerForResponse(response, "X-Request-Id");
}

bool CRSNetworkResponseHandler::contentTypeForResponse(Response response, const net::UrlRequest& request) {
  std::optional<std::string> accept = request.valueForHTTPHeaderField("Accept");
  // Without an "Accept" there is nothing to compare; with one, a response lacking "Content-Type"
  // fails.
  if (!accept) return true;
  std::optional<std::string> contentType = headerForResponse(response, "Content-Type");
  if (!contentType) return false;

  static const std::string kSeparator = "; charset=";
  std::vector<std::string> pieces;
  std::string rest = *contentType;
  // "application/json; charset=utf-8" becomes "application/json" and "utf-8". The remainder is
  // pushed after the loop, so pieces[0] exists even for an empty header.
  for (size_t at; (at = rest.find(kSeparator)) != std::string::npos;) {
    pieces.push_back(rest.substr(0, at));
    rest = rest.substr(at + kSeparator.size());
  }
  pieces.push_back(rest);

  if (CRSLowercased(pieces[0]) != CRSLowercased(*accept)) return false;
  std::optional<std::string> charset = request.valueForHTTPHeaderField("Accept-Charset");
  // A response that names no charset passes on its type alone.
  if (charset && pieces.size() > 1) return CRSLowercased(pieces[1]) == CRSLowercased(*charset);
  return true;
}

// -1 also stands for a cancelled error whose reason is missing or not a number.
int64_t CRSNetworkResponseHandler::cancelReasonFromURLError(const foundation::Error& error) {
  if (error.domain() == net::kUrlErrorDomain && error.code() == net::kUrlErrorCancelled) {
    const foundation::Value& reason = error.userInfo()[CRSURLErrorBackgroundTaskCancelledReasonKey];
    if (reason.isNumber()) return reason.asInt64();
  }
  return -1;
}

bool CRSNetworkResponseHandler::retryableURLError(const foundation::Error& error) {
  // The codes below have meaning only within the URL domain, so errors of other domains are final.
  if (error.domain() != net::kUrlErrorDomain) return false;
  switch (error.code()) {
    case -1022:  // secure connection required
    case -1013:  // authentication required
    case -1012:  // authentication cancelled
    case -1010:  // redirect to a missing location
    case -1007:  // too many redirects
    case -1002:  // unsupported URL
    case -1000:  // bad URL
    case -995:   // background session needs a shared container
    case -1103:  // response too large
    case -1101:  // file is a directory
    case -1100:  // file does not exist
      return false;
    // Codes not listed are retried, apart from this range: -1202 lies inside it and is final,
    // while -1199 and -1207 lie outside and are retried.
    default:
      // -1200 to -1206: the secure-connection and certificate failures.
      return !(error.code() >= -1206 && error.code() <= -1200);
  }
}

foundation::Error CRSNetworkResponseHandler::errorForCode(int64_t code, foundation::Value userInfo) {
  // User info that is not a dictionary is replaced by a null value.
  return foundation::Error(CRSNetworkErrorDomain, code, userInfo.isDictionary() ? userInfo : foundation::Value());
}

std::optional<foundation::Error> CRSNetworkResponseHandler::errorForResponse(Response response,
                                                                             CRSResponseClass type, int64_t status) {
  int64_t code;
  switch (type) {
    case CRSResponseClassSuccess:
      return std::nullopt;
    case CRSResponseClassRejected:
      code = CRSNetworkErrorRejected;
      break;
    case CRSResponseClassUnexpected:
      code = CRSNetworkErrorUnexpectedResponse;
      break;
    // Retry and throttled share one code; the "type" entry still tells them apart. Status 503
    // gives code -1 with type 3, and 429 gives code -1 with type 4.
    default:
      code = CRSNetworkErrorRetryable;
      break;
  }
  return errorForCode(code, responseUserInfo(response, type, status));
}

CRSResponseClass CRSNetworkResponseHandler::responseClassForStatus(int64_t status) {
  if (status >= 400 && status <= 431) {
    switch (status) {
      case 400: case 401: case 403: case 404: case 406: case 410: case 411: case 413: case 419: case 422:
      case 431:
        return CRSResponseClassRejected;
      case 420: case 429:
        return CRSResponseClassThrottled;
      case 408:
        return CRSResponseClassRetry;
      // A status in the range but not listed, such as 402, leaves this switch, matches neither
      // test below and ends as unexpected.
      default:
        break;
    }
  }
  switch (status) {
    case 200: case 201: case 202: case 204: case 304:
      return CRSResponseClassSuccess;
    default:
      break;
  }
  if (status >= 500 && status <= 599) return CRSResponseClassRetry;
  return CRSResponseClassUnexpected;
}

void CRSNetworkResponseHandler::clientResponseType(Response response,
                                                   const std::function<void(CRSResponseClass, int64_t)>& handler) {
  if (!response) {
    handler(CRSResponseClassUnexpected, 0);
    return;
  }
  handler(responseClassForStatus(response->statusCode()), response->statusCode());
}

void CRSNetworkResponseHandler::handleCompletedResponse(
    Response response, const net::UrlRequest& originalRequest, const std::optional<foundation::Error>& error,
    const std::function<void(bool retry, const std::optional<foundation::Error>& error)>& block) {
  // A transport error takes precedence: the response is not looked at, and the error reaches the
  // block unchanged.
  if (error) {
    block(retryableURLError(*error), error);
    return;
  }
  // Capturing by reference holds only because clientResponseType calls the handler before it
  // returns; a deferred call would leave the references dangling.
  clientResponseType(response, [&](CRSResponseClass type, int64_t status) {
    switch (type) {
      case CRSResponseClassSuccess:
        if (contentTypeForResponse(response, originalRequest)) {
          block(false, std::nullopt);
        } else {
          // The class is given as unexpected, not as type, because errorForResponse returns no
          // error for success. A 200 with the wrong content type thus yields code -4 with
          // status_code 200, and no retry.
          block(false, errorForResponse(response, CRSResponseClassUnexpected, status));
        }
        break;
      case CRSResponseClassUnexpected:
      case CRSResponseClassRejected:
        block(false, errorForResponse(response, type, status));
        break;
      case CRSResponseClassRetry:
      case CRSResponseClassThrottled:
        block(true, errorForResponse(response, type, status));
        break;
    }
  });
}

}  // namespace tessera
