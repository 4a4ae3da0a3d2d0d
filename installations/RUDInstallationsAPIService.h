// RUDInstallationsAPIService: the three calls of the installations service
// (create installation, generate auth token, delete installation) as
// promises. It builds each request with its JSON body and headers, sends it
// through a URL session (retrying once, after 1 s, an HTTP 500), turns any
// status outside 200-299 into an HTTP error (RUDInstallationsErrors.h) and
// parses successful bodies into records. A transport failure reaches the
// caller as the session's own error.
//
// The service's base address is the "Installations" entry of the services
// file (RULServiceEndpoints, so TESSERA_SERVICES_BASE moves it) without its
// trailing "/v1", read at every request.
//
// Thread safety: holds no mutable state after creation; any thread may call.
// Requests are built on the global utility-priority queue, the chained steps
// run on the promises' default queue (the main queue).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installations/RUDInstallationsItem.h"
#include "platform/net/UrlRequest.h"
#include "support/promises/RPMPromise.h"

namespace tessera {

namespace net {
class UrlSession;
}

// "i:" followed by the core version.
std::string RUDInstallationsSDKVersion();
// The service's base address: scheme, host and port, no trailing slash.
std::string RUDInstallationsServiceBaseAddress();

struct RUDInstallationsURLSessionResponse {
  std::shared_ptr<const net::HttpUrlResponse> HTTPResponse;
  std::vector<uint8_t> data;
};

class RUDInstallationsAPIService {
 public:
  // A service on a new ephemeral session.
  RUDInstallationsAPIService(std::string APIKey, std::string projectID);
  RUDInstallationsAPIService(std::shared_ptr<net::UrlSession> URLSession, std::string APIKey, std::string projectID);
  RUDInstallationsAPIService(const RUDInstallationsAPIService&) = delete;
  RUDInstallationsAPIService& operator=(const RUDInstallationsAPIService&) = delete;

  // The registered record (status 2); an invalid record is refused with its
  // validation error before anything is sent.
  std::shared_ptr<RPMPromise<RUDInstallationsItem>> registerInstallation(const RUDInstallationsItem& installation);
  // A copy of the record carrying the new auth token.
  std::shared_ptr<RPMPromise<RUDInstallationsItem>> refreshAuthTokenForInstallation(
      const RUDInstallationsItem& installation);
  // The record given, once the service answered with success.
  std::shared_ptr<RPMPromise<RUDInstallationsItem>> deleteInstallation(const RUDInstallationsItem& installation);

  // Steps, public for their tests.
  std::shared_ptr<RPMPromise<net::UrlRequest>> registerRequestWithInstallation(const RUDInstallationsItem& item);
  std::shared_ptr<RPMPromise<net::UrlRequest>> authTokenRequestWithInstallation(const RUDInstallationsItem& item);
  std::shared_ptr<RPMPromise<net::UrlRequest>> deleteInstallationRequestWithInstallation(
      const RUDInstallationsItem& item);
  std::shared_ptr<RPMPromise<net::UrlRequest>> requestWithURL(
      const std::string& URL, const std::string& HTTPMethod, const foundation::Value& bodyDict,
      const std::optional<std::string>& refreshToken,
      const std::map<std::string, std::string>& additionalHeaders = {});
  std::shared_ptr<RPMPromise<RUDInstallationsURLSessionResponse>> sendURLRequest(const net::UrlRequest& request);
  static void setJSONHTTPBody(const foundation::Value& body, net::UrlRequest& forRequest);

  const std::shared_ptr<net::UrlSession>& URLSession() const { return URLSession_; }
  const std::string& APIKey() const { return APIKey_; }
  const std::string& projectID() const { return projectID_; }

 private:
  std::shared_ptr<net::UrlSession> URLSession_;
  std::string APIKey_;
  std::string projectID_;
};

}  // namespace tessera
