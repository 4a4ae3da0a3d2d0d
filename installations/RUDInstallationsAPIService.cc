/*
 * Talks to the installations server: registers an installation, fetches a new auth token for it
 * and deletes it. Each operation is a chain of promises: a request is built on a background queue,
 * sent with one possible retry, and the answer is turned into an installation item. An error at
 * one step skips the steps after it and reaches the caller as the promise's failure. The chains
 * copy the session, key and item they need, so they do not depend on the service object staying
 * alive.
 */
#include "installations/RUDInstallationsAPIService.h"

#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "core/RUDVevivideUserAgent.h"
#include "installations/RUDInstallationsErrors.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Json.h"
#include "platform/net/UrlSession.h"
#include "platform/net/UrlSessionConfiguration.h"
#include "platform/system/Bundle.h"
#include "support/promises/RULURLSessionPromises.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using Response = RUDInstallationsURLSessionResponse;

namespace {

// Used when RULServiceEndpoints names no address for the service.
constexpr const char* kDefaultServiceAddress = "https://installations.tessera-camera.org";

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The opening brace makes the size 1, so a size above 1 means a field is already there and a comma
// is due. Two fields give "{a: 1, b: 2}".
std::string headersText(const net::HttpHeaderFields& fields) {
  std::string result = "{";
  for (const auto& [name, value] : fields.fields()) result += (result.size() > 1 ? ", " : "") + name + ": " + value;
  return result + "}";
}

std::string requestText(const net::UrlRequest& request) {
  return "<" + request.HTTPMethod() + " " + request.url().absoluteString() + ">";
}

// Makes one attempt: sends the request, logs the outcome, and turns an answer outside the 2xx
// range into an error. Without that last step a 404 would go on to the parsers as if it had
// succeeded.
std::shared_ptr<RPMPromise<Response>> URLRequestPromise(const std::shared_ptr<net::UrlSession>& session,
                                                        const net::UrlRequest& request) {
  RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001001", "Sending request: %s, body:%s, headers: %s.",
                      requestText(request).c_str(), text(request.HTTPBody().value_or(net::UrlRequest::Data())).c_str(),
                      headersText(request.allHTTPHeaderFields()).c_str());
  // Taken by value now because the handlers run later, when the `request` reference may no longer
  // be valid.
  const std::string description = requestText(request);
  return rul_dataTaskPromiseWithRequest(session, request)
      ->recover([description](const Error& error) -> PromiseResult<RULURLSessionDataResponse> {
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001002", "Request failed: %s, error: %s.",
                            description.c_str(), error.description().c_str());
        return error;
      })
      ->then([description](const RULURLSessionDataResponse& answer) -> PromiseResult<Response> {
        Response response{answer.HTTPResponse(), answer.HTTPBody().value_or(std::vector<uint8_t>())};
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001003",
                            "Request response received: %s, error: (null), body: %s.", description.c_str(),
                            text(response.data).c_str());
        // An answer without an HTTP response gets status 0, which falls outside the range below
        // and so fails.
        const int64_t status = response.HTTPResponse ? response.HTTPResponse->statusCode() : 0;
        if (status >= 200 && status <= 299) return response;
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001004", "Unexpected API response: %s, body: %s.",
                            response.HTTPResponse ? response.HTTPResponse->url().absoluteString().c_str() : "(null)",
                            text(response.data).c_str());
        // The error is built from the response, which lets sendWithRetry() recognise a 500 by its
        // status.
        return RUDInstallationsErrorUtil::APIErrorWithHTTPResponse(response.HTTPResponse, response.data);
      });
}

std::string responseURL(const Response& response) {
  return response.HTTPResponse ? response.HTTPResponse->url().absoluteString() : std::string("(null)");
}

// An HTTP 500 is worth one more try a second later; every other failure, and
// a second 500, passes on.
std::shared_ptr<RPMPromise<Response>> sendWithRetry(const std::shared_ptr<net::UrlSession>& session,
                                                    const net::UrlRequest& request) {
  // The request is built once and captured, so a second try sends the same headers and body, while
  // the closure starts a new task for it. A 503 or a lost connection does not match the test and
  // fails at once.
  return RPMPromise<Response>::attempts(
      1, 1.0, [](int64_t, const Error& error) { return RUDInstallationsErrorUtil::isAPIError(error, 500); },
      [session, request] { return URLRequestPromise(session, request); });
}

}  // namespace

// Sent as "sdkVersion" in the bodies of the registration and token requests.
std::string RUDInstallationsSDKVersion() { return std::string("i:") + kRUDCoreVersionString; }

// Called anew for each request built, so a changed address applies from the next request on.
std::string RUDInstallationsServiceBaseAddress() {
  std::string address = RULServiceEndpoints::addressForService(RULServiceInstallations).value_or(kDefaultServiceAddress);
  // The services file names the versioned root ("<host>/v1"); the calls add
  // the version themselves.
  while (!address.empty() && address.back() == '/') address.pop_back();
  // The trailing slashes have to go first, as this compares just the last three characters:
  // "<host>/v1/" becomes "<host>/v1" and then "<host>". Left in, the version would appear twice in
  // the request's path.
  if (address.size() >= 3 && address.compare(address.size() - 3, 3, "/v1") == 0) address.resize(address.size() - 3);
  return address;
}

// Gives the service a session of its own with the ephemeral configuration; the other constructor
// takes one from the caller.
RUDInstallationsAPIService::RUDInstallationsAPIService(std::string APIKey, std::string projectID)
    : RUDInstallationsAPIService(net::UrlSession::create(net::UrlSessionConfiguration::ephemeralSessionConfiguration()),
                                 std::move(APIKey), std::move(projectID)) {}

RUDInstallationsAPIService::RUDInstallationsAPIService(std::shared_ptr<net::UrlSession> URLSession, std::string APIKey,
                                                       std::string projectID)
    : URLSession_(std::move(URLSession)), APIKey_(std::move(APIKey)), projectID_(std::move(projectID)) {}

void RUDInstallationsAPIService::setJSONHTTPBody(const Value& body, net::UrlRequest& forRequest) {
  forRequest.setValue("application/json", "Content-Type");
  if (std::optional<std::string> json = foundation::Json::serialize(body)) {
    forRequest.setHTTPBody(net::UrlRequest::Data(json->begin(), json->end()));
  }
}

// Common builder for the three requests. It returns at once; the URL is parsed and the headers are
// filled in on a low-priority queue. A refusal comes back as a failed promise, so nothing is
// thrown at the caller.
std::shared_ptr<RPMPromise<net::UrlRequest>> RUDInstallationsAPIService::requestWithURL(
    const std::string& URL, const std::string& HTTPMethod, const Value& bodyDict,
    const std::optional<std::string>& refreshToken, const std::map<std::string, std::string>& additionalHeaders) {
  // A local copy lets the queued block run without touching this object.
  const std::string APIKey = APIKey_;
  return RPMPromise<net::UrlRequest>::onQueueDo(
      dispatch::Queue::global(dispatch::Priority::Low),
      [URL, HTTPMethod, bodyDict, refreshToken, additionalHeaders, APIKey]() -> PromiseResult<net::UrlRequest> {
        // Refused before anything is sent, with the cause in the error's
        // text, which the token's lines print: a base the user set that no
        // request can go to, or an address that is no URL.
        std::optional<std::string> refusal = RULServiceEndpoints::servicesBaseProblem();
        std::optional<foundation::Url> url = foundation::Url::fromString(URL);
        // A problem with the services base takes precedence over a bad URL, as it is the likelier
        // cause of one. Either way `url` is dereferenced below only when it holds a value.
        if (!refusal && !url) refusal = "Invalid request URL: " + URL;
        if (refusal) {
          return RUDInstallationsErrorUtil::installationsErrorWithCode(
              RUDInstallationsErrorCodeUnknown, *refusal,
              foundation::Error::withDescription(kRUDInstallationsErrorDomain, RUDInstallationsErrorCodeUnknown,
                                                 *refusal));
        }
        net::UrlRequest request(*url);
        request.setHTTPMethod(HTTPMethod);
        request.setValue(APIKey, "X-Revavi-Api-Key");
        request.setValue(system::Bundle::main()->bundleIdentifier(), "X-Ios-Bundle-Identifier");
        setJSONHTTPBody(bodyDict, request);
        // Registration passes no refresh token and so sends no Authorization header; the API key
        // alone identifies it. The scheme name matches the "authVersion" that registration sends.
        if (refreshToken) request.setValue("RIS_v2 " + *refreshToken, "Authorization");
        request.setValue(RUDApp::vevivideUserAgent(), "X-vevivide-client");
        // The header carries the numeric code as text, hence the cast to an integer before the
        // conversion.
        request.setValue(std::to_string(static_cast<int64_t>(RUDHeartbeatInfo::heartbeatCodeForTag("rud-installations"))),
                         "X-vevivide-client-log-type");
        // Applied after the common headers. Registration uses this for its migration token.
        for (const auto& [name, value] : additionalHeaders) request.setValue(value, name);
        return request;
      });
}

// Asks the server to register the ID the item already carries, rather than to pick one.
std::shared_ptr<RPMPromise<net::UrlRequest>> RUDInstallationsAPIService::registerRequestWithInstallation(
    const RUDInstallationsItem& item) {
  const std::string URL = RUDInstallationsServiceBaseAddress() + "/v1/projects/" + projectID_ + "/installations/";
  Value body = Value::dictionary({{"fid", item.vevivideInstallationID.value_or("")},
                                  {"authVersion", "RIS_v2"},
                                  {"appId", item.appID()},
                                  {"sdkVersion", RUDInstallationsSDKVersion()}});
  std::map<std::string, std::string> headers;
  // Present only when the item holds a token of the earlier identity; otherwise the header is left
  // out, not sent empty.
  if (item.IIDDefaultToken) headers["x-revavi-ris-ios-iid-migration-auth"] = *item.IIDDefaultToken;
  return requestWithURL(URL, "POST", body, std::nullopt, headers);
}

// The installation is named in the path and proved by the refresh token, so the body needs only
// the SDK version.
std::shared_ptr<RPMPromise<net::UrlRequest>> RUDInstallationsAPIService::authTokenRequestWithInstallation(
    const RUDInstallationsItem& item) {
  const std::string URL = RUDInstallationsServiceBaseAddress() + "/v1/projects/" + projectID_ + "/installations/" +
                          item.vevivideInstallationID.value_or("") + "/authTokens:generate";
  Value body = Value::dictionary({{"installation", Value::dictionary({{"sdkVersion", RUDInstallationsSDKVersion()}})}});
  return requestWithURL(URL, "POST", body, item.refreshToken.value_or(""));
}

// Has nothing to say beyond the path and the refresh token, so the body is an empty dictionary.
std::shared_ptr<RPMPromise<net::UrlRequest>> RUDInstallationsAPIService::deleteInstallationRequestWithInstallation(
    const RUDInstallationsItem& item) {
  const std::string URL = RUDInstallationsServiceBaseAddress() + "/v1/projects/" + projectID_ + "/installations/" +
                          item.vevivideInstallationID.value_or("") + "/";
  return requestWithURL(URL, "DELETE", Value::dictionary(), item.refreshToken.value_or(""));
}

// Sends a request that is already built, with the same single retry as the operations below.
std::shared_ptr<RPMPromise<Response>> RUDInstallationsAPIService::sendURLRequest(const net::UrlRequest& request) {
  return sendWithRetry(URLSession_, request);
}

std::shared_ptr<RPMPromise<RUDInstallationsItem>> RUDInstallationsAPIService::registerInstallation(
    const RUDInstallationsItem& installation) {
  Error invalid;
  // An item that fails its own check ends here as a failed promise, before a request is built.
  if (!installation.isValid(&invalid)) return RPMPromise<RUDInstallationsItem>::resolvedWith(invalid);
  // The handlers capture this copy instead of the member, which keeps the session alive until the
  // chain ends.
  auto session = URLSession_;
  return registerRequestWithInstallation(installation)
      ->then([session](const net::UrlRequest& request) { return sendWithRetry(session, request); })
      ->then([installation](const Response& response) -> PromiseResult<RUDInstallationsItem> {
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001005", "Parsing server response for %s.",
                            responseURL(response).c_str());
        Error error;
        // The clock is read when the answer is parsed, not when the request was sent, so waiting
        // and a retry do not make the time passed in stale.
        std::optional<RUDInstallationsItem> registered =
            installation.registeredInstallationWithJSONData(response.data, foundation::Date::now(), &error);
        if (!registered) {
          RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001006", "Failed to parse RUDInstallationsItem: %s.",
                              error.description().c_str());
          // Turns a 2xx answer that cannot be read into a failure, so a caller that gets an item
          // knows it was parsed.
          return error;
        }
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001007", "RUDInstallationsItem parsed successfully.");
        return *registered;
      });
}

// Follows the same path as registerInstallation(), but parses only a token from the answer and
// makes no validity check of the item beforehand.
std::shared_ptr<RPMPromise<RUDInstallationsItem>> RUDInstallationsAPIService::refreshAuthTokenForInstallation(
    const RUDInstallationsItem& installation) {
  auto session = URLSession_;
  return authTokenRequestWithInstallation(installation)
      ->then([session](const net::UrlRequest& request) { return sendWithRetry(session, request); })
      ->then([installation](const Response& response) -> PromiseResult<RUDInstallationsItem> {
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001005", "Parsing server response for %s.",
                            responseURL(response).c_str());
        Error error;
        std::optional<RUDInstallationsStoredAuthToken> token =
            RUDInstallationsItem::authTokenWithGenerateTokenAPIJSONData(response.data, foundation::Date::now(),
                                                                        &error);
        if (!token) {
          RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001008",
                              "Failed to parse RUDInstallationsStoredAuthToken: %s.", error.description().c_str());
          return error;
        }
        RUDLoggerWriteDebug(kRUDLoggerInstallations, "I-RIS001009",
                            "RUDInstallationsStoredAuthToken parsed successfully.");
        // Works on a copy and replaces only the token, so the ID and refresh token carry over and
        // the caller's item stays as it was. The caller has to store the returned item to keep the
        // new token.
        RUDInstallationsItem updated = installation;
        updated.authToken = token;
        return updated;
      });
}

// The answer's body is ignored: a 2xx status is enough, since other statuses have already failed
// in URLRequestPromise(). The item comes back unchanged, telling the caller which installation was
// deleted.
std::shared_ptr<RPMPromise<RUDInstallationsItem>> RUDInstallationsAPIService::deleteInstallation(
    const RUDInstallationsItem& installation) {
  auto session = URLSession_;
  return deleteInstallationRequestWithInstallation(installation)
      ->then([session](const net::UrlRequest& request) { return sendWithRetry(session, request); })
      ->then([installation](const Response&) { return installation; });
}

}  // namespace tessera
