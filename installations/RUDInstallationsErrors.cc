/*
 * Builds the client's error values and moves HTTP failures between three forms: an object holding
 * response and body, a plain error whose user info carries the main parts, and a keyed archive.
 * error() writes the user-info keys that fromError reads back, and isAPIError depends on that
 * round trip to see the status, so the two must change together. The same holds for
 * encodeWithCoder and the decoder in registerArchiveClass. The remaining functions build their
 * errors through errorWithReason, which fixes the domain and stores the text as the failure
 * reason.
 */
#include "installations/RUDInstallationsErrors.h"

#include <mutex>
#include <typeinfo>

#include "platform/net/UrlRequest.h"

namespace tessera {

using foundation::Error;
using foundation::Value;

namespace {

// Copies byte for byte without checking the encoding, so a body that is not text enters the
// failure reason unchanged, zero bytes included.
std::string bodyText(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

Error errorWithReason(int64_t code, const std::string& reason) {
  Value userInfo = Value::dictionary();
  userInfo.set(foundation::kLocalizedFailureReasonKey, reason);
  return Error(kRUDInstallationsErrorDomain, code, std::move(userInfo));
}

}  // namespace

RUDInstallationsHTTPError::RUDInstallationsHTTPError(std::shared_ptr<const net::HttpUrlResponse> response, Data data)
    : HTTPResponse_(std::move(response)), data_(std::move(data)) {}

Value RUDInstallationsHTTPError::userInfoWithHTTPResponse(const net::HttpUrlResponse& response, const Data& data) {
  Value userInfo = Value::dictionary();
  userInfo.set(foundation::kLocalizedFailureReasonKey,
               "The server responded with an error: \n - URL: " + response.url().absoluteString() +
                   " \n - HTTP status code: " + std::to_string(response.statusCode()) +
                   " \n - Response body: " + bodyText(data));
  return userInfo;
}

Error RUDInstallationsHTTPError::error() const {
  // Without a response the error carries just the body: no failure reason, status or URL.
  // fromError needs the last two, so it does not recognise such an error as an HTTP error.
  Value userInfo = HTTPResponse_ ? userInfoWithHTTPResponse(*HTTPResponse_, data_) : Value::dictionary();
  if (HTTPResponse_) {
    userInfo.set(kRUDInstallationsHTTPStatusCodeKey, HTTPResponse_->statusCode());
    userInfo.set(kRUDInstallationsHTTPURLKey, HTTPResponse_->url().absoluteString());
  }
  userInfo.set(kRUDInstallationsHTTPBodyKey, Value(data_));
  // A 404 and a 500 both get code 0 here, so code that must tell them apart has to read the status
  // from the user info, as isAPIError does.
  return Error(kRUDInstallationsErrorDomain,
               errorCodeWithHTTPCode(HTTPResponse_ ? HTTPResponse_->statusCode() : 0), std::move(userInfo));
}

std::shared_ptr<RUDInstallationsHTTPError> RUDInstallationsHTTPError::fromError(const Error& error) {
  if (error.domain() != kRUDInstallationsErrorDomain) return nullptr;
  const Value& info = error.userInfo();
  // The domain alone does not identify an HTTP error, since backoff and keychain errors share it.
  // Status and URL are both required, while a missing body is accepted further down as empty data.
  if (!info[kRUDInstallationsHTTPStatusCodeKey].isInteger() || !info[kRUDInstallationsHTTPURLKey].isString()) {
    return nullptr;
  }
  auto url = foundation::Url::fromString(info[kRUDInstallationsHTTPURLKey].asString());
  if (!url) return nullptr;
  // The rebuilt response is not a full copy: user info holds neither headers nor protocol version,
  // so the headers are empty and the version is always HTTP/1.1. Code that needs a response header
  // cannot get it this way.
  auto response = std::make_shared<net::HttpUrlResponse>(*url, info[kRUDInstallationsHTTPStatusCodeKey].asInt64(),
                                                          net::HttpHeaderFields(), "HTTP/1.1");
  Data body = info[kRUDInstallationsHTTPBodyKey].isData() ? info[kRUDInstallationsHTTPBodyKey].asData() : Data();
  return std::make_shared<RUDInstallationsHTTPError>(std::move(response), std::move(body));
}

// Unlike the user info, the archive keeps header fields and HTTP version. With a null response the
// "HTTPResponse" key is left out, while the body is still written.
void RUDInstallationsHTTPError::encodeWithCoder(foundation::KeyedArchiver& coder) const {
  if (HTTPResponse_) {
    Value headers = Value::dictionary();
    for (const auto& [name, value] : HTTPResponse_->allHeaderFields().fields()) headers.set(name, value);
    coder.encodeObject(Value::dictionary({{"URL", HTTPResponse_->url().absoluteString()},
                                          {"statusCode", HTTPResponse_->statusCode()},
                                          {"headerFields", headers},
                                          {"HTTPVersion", HTTPResponse_->httpVersion()}}),
                       "HTTPResponse");
  }
  coder.encodeObject(Value(data_), "data");
}

void RUDInstallationsHTTPError::registerArchiveClass() {
  // Makes repeated or concurrent calls register the decoder a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    foundation::registerArchivableClass(
        "RUDInstallationsHTTPError", [](foundation::KeyedUnarchiver& coder) -> std::shared_ptr<foundation::Archivable> {
          Value response = coder.decodeValueOfType(Value::Type::Dictionary, "HTTPResponse");
          // Without a response dictionary and a URL that parses there is no object to rebuild.
          // Softer gaps are tolerated: headers that are not strings are skipped, a missing version
          // becomes HTTP/1.1 and missing data becomes an empty body.
          if (!response.isDictionary() || !response["URL"].isString()) return nullptr;
          auto url = foundation::Url::fromString(response["URL"].asString());
          if (!url) return nullptr;
          net::HttpHeaderFields headers;
          if (response["headerFields"].isDictionary()) {
            for (const std::string& name : response["headerFields"].keys()) {
              if (response["headerFields"][name].isString()) {
                headers.setValue(response["headerFields"][name].asString(), name);
              }
            }
          }
          const std::string version =
              response["HTTPVersion"].isString() ? response["HTTPVersion"].asString() : std::string("HTTP/1.1");
          Value data = coder.decodeValueOfType(Value::Type::Data, "data");
          return std::make_shared<RUDInstallationsHTTPError>(
              std::make_shared<net::HttpUrlResponse>(*url, response["statusCode"].asInt64(), headers, version),
              data.isData() ? data.asData() : Data());
        });
  });
}

Error RUDInstallationsErrorUtil::installationsErrorWithCode(int64_t code,
                                                            const std::optional<std::string>& failureReason,
                                                            const std::optional<Error>& underlyingError) {
  std::string reason;
  if (failureReason) {
    reason = *failureReason;
  } else {
    // With neither a reason nor an underlying error the text reads "Underlying error: (null)", so
    // the failure reason is never absent.
    reason = "Underlying error: " + (underlyingError ? underlyingError->localizedDescription() : std::string("(null)"));
  }
  Error error = errorWithReason(code, reason);
  // The cause is attached as an error too, not just quoted, so its domain and code stay available
  // even when an explicit reason hides its description.
  if (underlyingError) error.setUnderlyingError(*underlyingError);
  return error;
}

Error RUDInstallationsErrorUtil::keyedArchiverErrorWithException(const std::exception& exception) {
  // typeid on the reference yields the dynamic type of the exception, so a derived class shows up
  // under its own name; the spelling of that name depends on the compiler.
  return errorWithReason(RUDInstallationsErrorCodeUnknown,
                         std::string("NSKeyedArchiver exception with name: ") + typeid(exception).name() +
                             ", reason: " + exception.what() + ", userInfo: (null)");
}

Error RUDInstallationsErrorUtil::keychainErrorWithFunction(const std::string& function, int32_t status) {
  // The status is kept only inside the text: function "f" with status -50 gives "f (-50)", while
  // the error code stays the keychain one.
  return errorWithReason(RUDInstallationsErrorCodeKeychain, function + " (" + std::to_string(status) + ")");
}

Error RUDInstallationsErrorUtil::installationItemNotFoundForAppID(const std::string& appID,
                                                                  const std::string& appName) {
  return errorWithReason(RUDInstallationsErrorCodeUnknown,
                         "Installation for appID " + appID + " appName " + appName + " not found");
}

Error RUDInstallationsErrorUtil::corruptedIIDTokenData() {
  return errorWithReason(RUDInstallationsErrorCodeUnknown,
                         "IID token data stored in Keychain is corrupted or in an incompatible format.");
}

Error RUDInstallationsErrorUtil::JSONSerializationError(const std::optional<Error>& error) {
  // Because a reason is passed, the description of the given error does not appear in the text;
  // that error is reachable only as the underlying error.
  return installationsErrorWithCode(RUDInstallationsErrorCodeUnknown, std::string("Failed to serialize JSON data."),
                                    error);
}

Error RUDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(const std::string& missingFieldName) {
  return errorWithReason(RUDInstallationsErrorCodeUnknown,
                         "A required response field with name " + missingFieldName + " is missing");
}

Error RUDInstallationsErrorUtil::backoffIntervalWaitError() {
  // Has a code of its own, so callers can tell being held back from the failures reported under
  // code 0.
  return errorWithReason(RUDInstallationsErrorCodeServerUnreachable, "Too many server requests.");
}

Error RUDInstallationsErrorUtil::APIErrorWithHTTPResponse(std::shared_ptr<const net::HttpUrlResponse> response,
                                                          std::vector<uint8_t> data) {
  // The object lives only for this expression; what travels on is the error value with status, URL
  // and body.
  return RUDInstallationsHTTPError(std::move(response), std::move(data)).error();
}

Error RUDInstallationsErrorUtil::publicDomainErrorWithError(const Error& error) {
  // Returning own errors untouched keeps the HTTP keys in their user info and makes a second call
  // harmless, as nothing gets wrapped twice.
  if (error.domain() == kRUDInstallationsErrorDomain) return error;
  return installationsErrorWithCode(RUDInstallationsErrorCodeUnknown, std::nullopt, error);
}

bool RUDInstallationsErrorUtil::isAPIError(const Error& error, int64_t withHTTPCode) {
  auto httpError = RUDInstallationsHTTPError::fromError(error);
  // The null check on httpError is enough, since fromError always gives its result a response.
  return httpError && httpError->HTTPResponse()->statusCode() == withHTTPCode;
}

}  // namespace tessera
