/*
 * Runs one config fetch from the decision to start it to the report of its outcome. A request
 * passes the interval, in-progress and throttle checks, then collects an installations token, an
 * identifier and the user properties, posts a gzipped JSON body and applies the answer to content,
 * experiments and settings. The steps are chained callbacks that hold the object weakly and return
 * to lockQueue_ before going on. The in-progress flag in the settings is raised before the first
 * step and must be lowered on each way out, or later requests would be treated as duplicates.
 * Outcomes are delivered on the main queue.
 */
#include "remoteconfig/RCNConfigFetch.h"

#include <cstdio>

#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "core/RUDOptions.h"
#include "installations/RUDInstallations.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Json.h"
#include "platform/net/UrlRequest.h"
#include "platform/net/UrlSession.h"
#include "platform/net/UrlSessionConfiguration.h"
#include "platform/net/UrlSessionTask.h"
#include "remoteconfig/RCNConfigContent.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNConfigExperiment.h"
#include "remoteconfig/RCNConfigSettings.h"
#include "remoteconfig/RCNDevice.h"
#include "support/utilities/RULGzip.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {
namespace {

using foundation::Value;

constexpr const char* kDuplicateRequestDescription = "FetchError: Duplicate request while the previous one is pending";

foundation::Error remoteConfigError(int64_t code, const std::string& description) {
  return foundation::Error::withDescription(kRUDRemoteConfigErrorDomain, code, description);
}

std::string describe(const std::optional<foundation::Error>& error) {
  return error ? error->description() : std::string("(null)");
}

// Strings are taken as they are; other values use their description, so a numeric code and a
// textual one can both be put into the message.
std::string textOf(const Value& value) {
  if (value.isString()) return value.asString();
  if (value.isNull()) return "(null)";
  return value.description();
}

}  // namespace

std::string RUDAppNameFromFullyQualifiedNamespace(const std::string& namespaceName) {
  // The last colon separates the app name: "ns:app" gives "app", and "a:b:c" gives "c". Text
  // without a colon is returned whole. constructServerURL() cuts at the first colon instead, to
  // get the namespace.
  const size_t colon = namespaceName.rfind(':');
  return colon == std::string::npos ? namespaceName : namespaceName.substr(colon + 1);
}

std::shared_ptr<RCNConfigFetch> RCNConfigFetch::create(std::shared_ptr<RCNConfigContent> content,
                                                       std::shared_ptr<RCNConfigSettings> settings,
                                                       std::shared_ptr<RUDAnalyticsInterop> analytics,
                                                       std::shared_ptr<RCNConfigExperiment> experiment,
                                                       std::shared_ptr<dispatch::Queue> queue,
                                                       std::string namespaceName, std::shared_ptr<RUDOptions> options) {
  std::shared_ptr<RCNConfigFetch> fetch(new RCNConfigFetch());
  fetch->content_ = std::move(content);
  fetch->settings_ = std::move(settings);
  fetch->analytics_ = std::move(analytics);
  fetch->experiment_ = std::move(experiment);
  fetch->lockQueue_ = std::move(queue);
  fetch->RUDNamespace_ = std::move(namespaceName);
  fetch->options_ = std::move(options);
  // newFetchSession() reads the timeout from settings_, so this must come after settings_ is
  // assigned.
  std::shared_ptr<net::UrlSession> session = fetch->newFetchSession();
  base::MutexLock lock(fetch->sessionMutex_);
  fetch->fetchSession_ = std::move(session);
  return fetch;
}

RCNConfigFetch::~RCNConfigFetch() {
  // Unfinished transfers are cancelled. Their callbacks hold only a weak pointer, so one that
  // arrives later finds no object and returns.
  if (fetchSession_) fetchSession_->invalidateAndCancel();
}

std::shared_ptr<net::UrlSession> RCNConfigFetch::newFetchSession() const {
  net::UrlSessionConfiguration configuration = net::UrlSessionConfiguration::defaultSessionConfiguration();
  // The timeout is read once, when the session is built. A later change of fetchTimeout() has no
  // effect on the current session; recreateNetworkSession() has to replace it.
  configuration.setTimeoutIntervalForRequest(settings_->fetchTimeout());
  configuration.setTimeoutIntervalForResource(settings_->fetchTimeout());
  return net::UrlSession::create(std::move(configuration));
}

void RCNConfigFetch::recreateNetworkSession() {
  std::shared_ptr<net::UrlSession> old;
  {
    // Both steps happen under one lock, so currentNetworkSession() cannot see the moment when
    // fetchSession_ is empty. newFetchSession() takes no lock itself. The old session is cancelled
    // after the lock is released, so the mutex is not held during that work.
    base::MutexLock lock(sessionMutex_);
    old = std::move(fetchSession_);
    fetchSession_ = newFetchSession();
  }
  if (old) old->invalidateAndCancel();
}

std::shared_ptr<net::UrlSession> RCNConfigFetch::currentNetworkSession() const {
  base::MutexLock lock(sessionMutex_);
  return fetchSession_;
}

void RCNConfigFetch::reportCompletionOnHandler(const RCNConfigFetchCompletion& completionHandler, int64_t status,
                                               std::optional<foundation::Error> error) {
  if (!completionHandler) return;
  // The handler is always posted, never called directly, so it cannot run inside the fetch step
  // that reports. A null handler is allowed and ignored.
  dispatch::Queue::main()->async([completionHandler, status, error] { completionHandler(status, error); });
}

foundation::Error RCNConfigFetch::throttledError() const {
  // The error carries the end of the backoff period as user info, read at the time of the call, so
  // that the application can tell when a new fetch makes sense.
  return foundation::Error(
      kRUDRemoteConfigErrorDomain, RUDRemoteConfigErrorThrottled,
      Value::dictionary({{kRUDRemoteConfigThrottledEndTimeInSecondsKey, settings_->exponentialBackoffThrottleEndTime()}}));
}

void RCNConfigFetch::fetchConfigWithExpirationDuration(double expirationDuration,
                                                      RCNConfigFetchCompletion completionHandler) {
  // True when the device context differs from the one kept in the settings. It overrides the
  // interval check and the throttle below, but not the check for a fetch already under way.
  const bool changed = RCNDeviceContextChanged(settings_->deviceContext(), options_->revaviAppID());
  std::weak_ptr<RCNConfigFetch> weakSelf = weak_from_this();
  lockQueue_->async([weakSelf, changed, expirationDuration, completionHandler] {
    std::shared_ptr<RCNConfigFetch> self = weakSelf.lock();
    if (!self) return;
    RCNConfigSettings& settings = *self->settings_;
    // Within the interval and with an unchanged device, the request succeeds without any network
    // traffic, and neither the last status nor the last error is touched.
    if (!settings.hasMinimumFetchIntervalElapsed(expirationDuration) && !changed) {
      RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000051", "Returning cached data.");
      self->reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusSuccess, std::nullopt);
      return;
    }
    if (settings.isFetchInProgress()) {
      // A second request does not wait for the first. If an earlier fetch time is recorded, it
      // gets that fetch's status, which need not be success, and no error; otherwise there is no
      // result to give, and it fails with code -114.
      if (settings.lastFetchTimeInterval() > 0) {
        RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000052",
                            "A fetch is already in progress. Using previous fetch results.");
        self->reportCompletionOnHandler(completionHandler, settings.lastFetchStatus(), std::nullopt);
      } else {
        RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000053",
                            "A fetch is already in progress. Ignoring duplicate request.");
        self->reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                                        remoteConfigError(-114, kDuplicateRequestDescription));
      }
      return;
    }
    if (!settings.shouldThrottle() || changed) {
      // Raised on the queue in the same block that tested it, so two queued requests cannot both
      // pass the test. From here on, each path that ends the fetch has to lower it.
      settings.setIsFetchInProgress(true);
      self->refreshInstallationsTokenWithCompletionHandler(completionHandler);
      return;
    }
    // Nothing was started, so the in-progress flag stays down; only the throttled status and error
    // are recorded before the report.
    settings.setLastFetchStatus(RUDRemoteConfigFetchStatusThrottled);
    settings.setLastFetchError(RUDRemoteConfigErrorThrottled);
    self->reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusThrottled, self->throttledError());
  });
}

void RCNConfigFetch::refreshInstallationsTokenWithCompletionHandler(RCNConfigFetchCompletion completionHandler) {
  std::shared_ptr<RUDApp> app = RUDApp::appNamed(RUDAppNameFromFullyQualifiedNamespace(RUDNamespace_));
  std::shared_ptr<RUDInstallations> installations = app ? RUDInstallations::installationsWithApp(*app) : nullptr;
  const std::optional<std::string> sender = options_->RCMSenderID();
  // A missing app also leaves installations null, so this one test covers a missing app, missing
  // installations and a missing or empty sender ID. All of them share the message below.
  if (!installations || !sender || sender->empty()) {
    const char* text = "Failed to get RCMSenderID";
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000074", "%s", text);
    settings_->setIsFetchInProgress(false);
    reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                              remoteConfigError(RUDRemoteConfigErrorInternalError, text));
    return;
  }
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000039", "Starting requesting token.");
  std::weak_ptr<RCNConfigFetch> weakSelf = weak_from_this();
  // The callback captures installations because the identifier is requested from the same instance
  // once the token has arrived. The fetch object itself is held weakly, so a pending token request
  // does not keep it alive.
  installations->authTokenWithCompletion([weakSelf, installations, completionHandler](
                                             const std::optional<RUDInstallationsAuthTokenResult>& result,
                                             const std::optional<foundation::Error>& error) {
    std::shared_ptr<RCNConfigFetch> self = weakSelf.lock();
    if (!self) return;
    // An empty token is treated like a missing one, and an error fails the fetch even if a result
    // came with it.
    if (!result || result->authToken().empty() || error) {
      const std::string text = "Failed to get installations token. Error : " + describe(error) + ".";
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000073", "%s", text.c_str());
      self->settings_->setIsFetchInProgress(false);
      self->reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                                      remoteConfigError(RUDRemoteConfigErrorInternalError, text));
      return;
    }
    const std::string token = result->authToken();
    installations->installationIDWithCompletion(
        [weakSelf, token, completionHandler](const std::optional<std::string>& identifier,
                                             const std::optional<foundation::Error>& idError) {
          std::shared_ptr<RCNConfigFetch> self = weakSelf.lock();
          if (!self) return;
          // The installations callback may run elsewhere, so the work returns to lockQueue_ before
          // it stores the token and identifier and goes on with the fetch.
          self->lockQueue_->async([weakSelf, token, identifier, idError, completionHandler] {
            std::shared_ptr<RCNConfigFetch> self = weakSelf.lock();
            if (!self) return;
            // The token must be in the settings before doFetchCall(), because the request header
            // is filled from there. Both values are handed over before the identifier is checked,
            // so a failed lookup also passes on its missing identifier.
            self->settings_->setConfigInstallationsToken(token);
            self->settings_->setConfigInstallationsIdentifier(identifier);
            if (!identifier || idError) {
              const std::string text = "Error getting iid : " + describe(idError) + ".";
              RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000055", "%s", text.c_str());
              self->settings_->setIsFetchInProgress(false);
              self->reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                                              remoteConfigError(RUDRemoteConfigErrorInternalError, text));
              return;
            }
            RUDLoggerWriteInfo(kRUDLoggerRemoteConfig, "I-RCN000022", "Success to get iid : %s.", identifier->c_str());
            self->doFetchCall(completionHandler);
          });
        });
  });
}

void RCNConfigFetch::doFetchCall(RCNConfigFetchCompletion completionHandler) {
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000060", "Fetch with user properties completed.");
  // Without analytics the fetch goes on with an empty set of user properties rather than failing.
  // With analytics it waits for the callback and then returns to lockQueue_, so
  // fetchWithUserProperties() runs on that queue either way.
  if (!analytics_) {
    fetchWithUserProperties(Value::dictionary(), std::move(completionHandler));
    return;
  }
  std::weak_ptr<RCNConfigFetch> weakSelf = weak_from_this();
  analytics_->getUserPropertiesWithCallback([weakSelf, completionHandler](const Value& userProperties) {
    std::shared_ptr<RCNConfigFetch> self = weakSelf.lock();
    if (!self) return;
    self->lockQueue_->async([weakSelf, userProperties, completionHandler] {
      if (std::shared_ptr<RCNConfigFetch> self = weakSelf.lock()) {
        self->fetchWithUserProperties(userProperties, completionHandler);
      }
    });
  });
}

std::string RCNConfigFetch::constructServerURL() const {
  std::string url = RULServiceEndpoints::addressForService(RULServiceRemoteConfig).value_or("");
  const std::optional<std::string> project = options_->projectID();
  // A missing project ID is logged, and its path segment is left out; the address is still built
  // and returned. A missing API key below is handled the same way, leaving the address to end in
  // "fetch?".
  if (project && !project->empty()) {
    url += "/projects/" + *project;
  } else {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000070",
                        "Missing `projectID` from `VevivideOptions`, please ensure the configured `VevivideApp` is "
                        "configured with `VevivideOptions` that contains a `projectID`.");
  }
  // For namespace "ns:app", project "p" and key "k" the part after the service base is
  // "/projects/p/namespaces/ns:fetch?key=k". Without a colon find() gives npos, and substr() then
  // keeps the whole name.
  url += "/namespaces/" + RUDNamespace_.substr(0, RUDNamespace_.find(':')) + ":fetch?";
  const std::optional<std::string> key = options_->APIKey();
  if (key && !key->empty()) {
    url += "key=" + *key;
  } else {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000071",
                        "Missing `APIKey` from `VevivideOptions`, please ensure the configured `VevivideApp` is "
                        "configured with `VevivideOptions` that contains an `APIKey`.");
  }
  return url;
}

void RCNConfigFetch::fetchWithUserProperties(const Value& userProperties, RCNConfigFetchCompletion completionHandler) {
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000061", "Fetch with user properties initiated.");
  // The body is built here, after the identifier and user properties are known, and compressed as
  // a whole; the Content-Encoding header below has to match that.
  const std::string body = settings_->nextRequestWithUserProperties(userProperties);
  foundation::Error gzipError;
  std::optional<std::vector<uint8_t>> compressed =
      rul_dataByGzippingData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                             &gzipError);
  const std::string address = constructServerURL();
  std::optional<foundation::Url> url = foundation::Url::fromString(address);
  if (!compressed || !url) {
    // An address that is not a URL (a services base without a scheme) says
    // so, rather than blame the compression.
    const std::string text = !compressed ? std::string("Failed to compress the config request.")
                                         : "The config fetch address is not a URL: " + address;
    RUDLoggerWriteWarning(kRUDLoggerRemoteConfig, "I-RCN000033", "%s", text.c_str());
    settings_->setIsFetchInProgress(false);
    reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                              remoteConfigError(RUDRemoteConfigErrorInternalError, text));
    return;
  }
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000040", "Start config fetch.");
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000061", "Making remote config fetch.");
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000046", "Making config request: %s", url->absoluteString().c_str());

  // One session is taken for the whole request, so the timeout and the task come from the same one
  // even if recreateNetworkSession() swaps it meanwhile.
  std::shared_ptr<net::UrlSession> session = currentNetworkSession();
  net::UrlRequest request(*url, net::UrlRequestCachePolicy::ReloadIgnoringLocalCacheData,
                          session->configuration().timeoutIntervalForResource());
  request.setHTTPMethod("POST");
  request.setValue("application/json", "Content-Type");
  request.setValue(settings_->configInstallationsToken().value_or(""), "x-revavi-vevivide-installations-auth");
  request.setValue(settings_->bundleIdentifier(), "X-Ios-Bundle-Identifier");
  request.setValue("gzip", "Content-Encoding");
  request.setValue("gzip", "Accept-Encoding");
  // The header is sent only when an ETag is stored, which handleResponse() does after a config has
  // been applied.
  if (std::optional<std::string> etag = settings_->lastETag()) request.setValue(*etag, "if-none-match");
  request.setHTTPBody(std::move(*compressed));

  std::weak_ptr<RCNConfigFetch> weakSelf = weak_from_this();
  std::shared_ptr<net::UrlSessionDataTask> task = session->dataTaskWithRequest(
      request, [weakSelf, completionHandler](std::optional<std::vector<uint8_t>> data,
                                             std::shared_ptr<const net::HttpUrlResponse> response,
                                             std::optional<foundation::Error> error) {
        std::shared_ptr<RCNConfigFetch> self = weakSelf.lock();
        if (!self) return;
        RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000050", "config fetch completed. Error: %s StatusCode: %ld",
                            error ? error->description().c_str() : "nil",
                            static_cast<long>(response ? response->statusCode() : 0));
        self->settings_->setIsFetchInProgress(false);
        // The lambda copies data, response and error, because the callback's own arguments are
        // gone by the time the queue runs it. Settings and content are then updated in
        // handleResponse() on lockQueue_.
        self->lockQueue_->async([weakSelf, data, response, error, completionHandler] {
          if (std::shared_ptr<RCNConfigFetch> self = weakSelf.lock()) {
            self->handleResponse(data, response, error, completionHandler);
          }
        });
      });
  if (!task) {
    // The session was invalidated between taking it and making the task: the
    // same outcome as a cancelled transfer.
    settings_->setIsFetchInProgress(false);
    // Called directly because this method already runs on lockQueue_. The null response and the
    // error lead it into the failure branch, so the handler still gets an answer.
    handleResponse(std::nullopt, nullptr,
                   remoteConfigError(RUDRemoteConfigErrorInternalError, "The fetch session was closed."),
                   completionHandler);
    return;
  }
  task->resume();
}

void RCNConfigFetch::handleResponse(const std::optional<std::vector<uint8_t>>& data,
                                    const std::shared_ptr<const net::HttpUrlResponse>& response,
                                    const std::optional<foundation::Error>& error,
                                    const RCNConfigFetchCompletion& completionHandler) {
  // Without a response the status is 0, so a transport error takes both branches below and logs
  // two lines. As 0 is not among the codes that can throttle, it ends as a plain failure with the
  // error's own text.
  const int64_t status = response ? response->statusCode() : 0;
  if (error || status != 200) {
    // The failure is recorded first; shouldThrottle() and throttledError() are asked only after
    // that.
    settings_->updateMetadataWithFetchSuccessStatus(false);
    if (error) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000026", "RCN Fetch failure: %s. No cached config result.",
                          error->description().c_str());
    }
    if (status != 200) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000026", "RCN Fetch failure. Response http error code: %ld",
                          static_cast<long>(status));
      // Only these four codes can turn a failure into a throttled result, and only while the
      // settings say to throttle. A 503 under backoff reports Throttled with the end time; a 404
      // reports Failure with "Internal Error. Status code: 404".
      if ((status == 429 || status == 500 || status == 503 || status == 504) && settings_->shouldThrottle()) {
        settings_->setLastFetchStatus(RUDRemoteConfigFetchStatusThrottled);
        settings_->setLastFetchError(RUDRemoteConfigErrorThrottled);
        reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusThrottled, throttledError());
        return;
      }
    }
    settings_->setLastFetchStatus(RUDRemoteConfigFetchStatusFailure);
    settings_->setLastFetchError(RUDRemoteConfigErrorInternalError);
    const std::string description =
        error ? error->localizedDescription() : "Internal Error. Status code: " + std::to_string(status);
    reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                              remoteConfigError(RUDRemoteConfigErrorInternalError, description));
    return;
  }
  if (!data) {
    // A 200 without a body is reported as success, with nothing to apply to the content.
    RUDLoggerWriteInfo(kRUDLoggerRemoteConfig, "I-RCN000043", "RCN Fetch: No data in fetch response");
    reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusSuccess, std::nullopt);
    return;
  }
  foundation::Error parseError;
  std::optional<Value> parsed = foundation::Json::parse(*data, &parseError);
  std::string unparsed;
  if (!parsed) {
    unparsed = parseError.description();
  } else if (!parsed->isDictionary()) {
    // An answer that is JSON but not an object carries no config: treated
    // as one that did not parse.
    parsed.reset();
    unparsed = "the response is not a JSON object";
  }
  if (!parsed) {
    // Whatever answered was not the service (a portal page, a cut or garbled
    // body): a failed fetch, backed off like any other, and its ETag is not
    // kept for the next request.
    const std::string text = "RCN Fetch failure: " + unparsed + ". Could not parse response data as JSON";
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000042", "%s", text.c_str());
    settings_->updateMetadataWithFetchSuccessStatus(false);
    settings_->setLastFetchStatus(RUDRemoteConfigFetchStatusFailure);
    settings_->setLastFetchError(RUDRemoteConfigErrorInternalError);
    reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                              remoteConfigError(RUDRemoteConfigErrorInternalError, text));
    return;
  }
  // The object counts as a server error only when "error" is its sole key; with other keys beside
  // it, it is handled as a config. {"error":{"code":403,"status":"S"}} gives text ending in "code:
  // 403. Status: S", as each part is added only if present.
  if (parsed->size() == 1 && parsed->contains("error")) {
    const Value& server = (*parsed)["error"];
    std::string text = "RCN Fetch Failure: Server returned error:";
    if (server.contains("code")) text += "code: " + textOf(server["code"]);
    if (server.contains("status")) text += ". Status: " + textOf(server["status"]);
    if (server.contains("message")) text += ". Message: " + textOf(server["message"]);
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000044", "%s.", text.c_str());
    reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusFailure,
                              remoteConfigError(RUDRemoteConfigErrorInternalError, text));
    return;
  }
  // The fetched set and the metadata row that records it reach the file
  // together or not at all.
  const std::shared_ptr<RCNConfigDBManager>& database = content_->databaseManager();
  // Content, experiments and settings queue their own database writes, so these calls must stay
  // between begin and commit. Returning early in between would leave the transaction open and draw
  // later writes into it.
  if (database) database->beginTransaction();
  content_->updateConfigContentWithResponse(*parsed, RUDNamespace_);
  experiment_->updateExperimentsWithResponse((*parsed)["experimentDescriptions"]);
  // response cannot be null here: a null one gives status 0, which has already returned above.
  const std::optional<std::string> etag = response->valueForHTTPHeaderField("etag");
  const std::optional<std::string> stored = settings_->lastETag();
  // Skipped only when the stored ETag equals the new one. An answer without an ETag clears the
  // stored one, so the next request does not send a tag that belongs to an older config.
  if (!stored || stored != etag) settings_->setLastETag(etag);
  settings_->updateMetadataWithFetchSuccessStatus(true);
  // The commit is only queued, and no callback is passed, so the handler may run before the rows
  // are on disk.
  if (database) database->commitTransaction();
  reportCompletionOnHandler(completionHandler, RUDRemoteConfigFetchStatusSuccess, std::nullopt);
}

}  // namespace tessera
