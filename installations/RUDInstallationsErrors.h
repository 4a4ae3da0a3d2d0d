// The error domain of the installations client and the one place its failure
// texts are made. Inside the client foreign errors (transport, keychain
// storage, promise validation) travel unchanged; publicDomainErrorWithError
// wraps them at the public interface so callers only ever see this domain.
//
// An answer of the installations service outside 200-299 becomes an HTTP
// error: an error of this domain and code 0 that still carries the response's
// URL, status and body, so the ID controller can act on the status.
// foundation::Error is a plain value, so those travel in the user info under
// the kRUDInstallationsHTTP... keys beside the failure reason;
// RUDInstallationsHTTPError is the object form (archivable) rebuilt from them.
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedArchiver.h"
#include "support/promises/RPMPromise.h"

namespace tessera {

namespace net {
class HttpUrlResponse;
}

inline constexpr const char* kRUDInstallationsErrorDomain = "zoz.vevivide.installations";
// Also the name of the exceptions raised for misuse at set-up.
inline constexpr const char* kRUDInstallationsExceptionName = "zoz.vevivide.installations";
// The logger's service tag of the installations client.
inline constexpr const char* kRUDLoggerInstallations = "[Vevivide/Installations]";

enum RUDInstallationsErrorCode : int64_t {
  RUDInstallationsErrorCodeUnknown = 0,
  RUDInstallationsErrorCodeKeychain = 1,
  RUDInstallationsErrorCodeServerUnreachable = 2,
};

// User-info keys under which an HTTP error keeps its response.
inline constexpr const char* kRUDInstallationsHTTPStatusCodeKey = "RUDInstallationsHTTPStatusCode";
inline constexpr const char* kRUDInstallationsHTTPURLKey = "RUDInstallationsHTTPURL";
inline constexpr const char* kRUDInstallationsHTTPBodyKey = "RUDInstallationsHTTPBody";

// The object form of an HTTP error: the response and its body.
class RUDInstallationsHTTPError final : public foundation::Archivable {
 public:
  using Data = std::vector<uint8_t>;

  RUDInstallationsHTTPError(std::shared_ptr<const net::HttpUrlResponse> response, Data data);

  // The error value for the response and body (code 0, failure reason with
  // URL, status and body text).
  foundation::Error error() const;
  // The HTTP error that `error` carries, or null for any other error.
  static std::shared_ptr<RUDInstallationsHTTPError> fromError(const foundation::Error& error);

  static int64_t errorCodeWithHTTPCode(int64_t HTTPCode) { return (void)HTTPCode, RUDInstallationsErrorCodeUnknown; }
  static foundation::Value userInfoWithHTTPResponse(const net::HttpUrlResponse& response, const Data& data);

  const std::shared_ptr<const net::HttpUrlResponse>& HTTPResponse() const { return HTTPResponse_; }
  const Data& data() const { return data_; }

  // Archived under "RUDInstallationsHTTPError" with the keys "HTTPResponse"
  // (URL, status and header fields) and "data"; an archive without
  // "HTTPResponse" decodes as nothing.
  std::string archiveClassName() const override { return "RUDInstallationsHTTPError"; }
  void encodeWithCoder(foundation::KeyedArchiver& coder) const override;
  static void registerArchiveClass();

 private:
  std::shared_ptr<const net::HttpUrlResponse> HTTPResponse_;
  Data data_;
};

class RUDInstallationsErrorUtil {
 public:
  RUDInstallationsErrorUtil() = delete;

  // Code and reason as given; with no reason, "Underlying error: <its
  // localized description>".
  static foundation::Error installationsErrorWithCode(int64_t code, const std::optional<std::string>& failureReason,
                                                      const std::optional<foundation::Error>& underlyingError);
  static foundation::Error keyedArchiverErrorWithException(const std::exception& exception);
  static foundation::Error keychainErrorWithFunction(const std::string& function, int32_t status);
  static foundation::Error installationItemNotFoundForAppID(const std::string& appID, const std::string& appName);
  static foundation::Error corruptedIIDTokenData();
  static foundation::Error JSONSerializationError(const std::optional<foundation::Error>& error);
  static foundation::Error FIDRegistrationErrorWithResponseMissingField(const std::string& missingFieldName);
  static foundation::Error backoffIntervalWaitError();
  static foundation::Error APIErrorWithHTTPResponse(std::shared_ptr<const net::HttpUrlResponse> response,
                                                    std::vector<uint8_t> data);

  // Errors of this domain unchanged; any other wrapped as code 0.
  static foundation::Error publicDomainErrorWithError(const foundation::Error& error);
  // True exactly for an HTTP error whose response has the status.
  static bool isAPIError(const foundation::Error& error, int64_t withHTTPCode);
  template <class T>
  static std::shared_ptr<RPMPromise<T>> rejectedPromiseWithError(const foundation::Error& error) {
    return RPMPromise<T>::resolvedWith(error);
  }
};

}  // namespace tessera
