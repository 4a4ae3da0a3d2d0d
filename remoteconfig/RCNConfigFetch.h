// RCNConfigFetch: one remote-configuration instance's fetch. It decides
// whether a fetch may go to the server at all (minimum interval, a fetch
// already running, client-side throttling, a changed device context), gets
// the installation's auth token and ID, reads the analytics user properties,
// POSTs the gzip-compressed request to the remote-configuration service and
// hands a successful answer to the config content and the experiments while
// recording the outcome in the fetch settings.
//
// Every failure is reported as status 2 (3 when throttled) with an error of
// "zoz.revavi.remoteconfig.ErrorDomain"; each fetch that runs to its end
// reports exactly once, on the main queue.
//
// Thread safety: fetchConfigWithExpirationDuration may be called from any
// thread; the decision, the request and the answer are handled on the
// remote-configuration queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace net {
class UrlSession;
class HttpUrlResponse;
}
class RCNConfigContent;
class RCNConfigExperiment;
class RCNConfigSettings;
class RUDAnalyticsInterop;
class RUDOptions;

using RCNConfigFetchCompletion =
    std::function<void(int64_t status, const std::optional<foundation::Error>& error)>;

// The app name: the text after the last ":" of the namespace.
std::string RUDAppNameFromFullyQualifiedNamespace(const std::string& namespaceName);

class RCNConfigFetch : public std::enable_shared_from_this<RCNConfigFetch> {
 public:
  static std::shared_ptr<RCNConfigFetch> create(std::shared_ptr<RCNConfigContent> content,
                                                std::shared_ptr<RCNConfigSettings> settings,
                                                std::shared_ptr<RUDAnalyticsInterop> analytics,
                                                std::shared_ptr<RCNConfigExperiment> experiment,
                                                std::shared_ptr<dispatch::Queue> queue, std::string namespaceName,
                                                std::shared_ptr<RUDOptions> options);
  ~RCNConfigFetch();
  RCNConfigFetch(const RCNConfigFetch&) = delete;
  RCNConfigFetch& operator=(const RCNConfigFetch&) = delete;

  // Fetches unless the last success is younger than `expirationDuration`
  // seconds (and nothing about the device changed); returns at once.
  void fetchConfigWithExpirationDuration(double expirationDuration, RCNConfigFetchCompletion completionHandler);
  // Cancels what the current session is doing and makes a new one with the
  // current time-out.
  void recreateNetworkSession();
  std::shared_ptr<net::UrlSession> currentNetworkSession() const;
  // The service address of the fetch request.
  std::string constructServerURL() const;

 private:
  RCNConfigFetch() = default;
  std::shared_ptr<net::UrlSession> newFetchSession() const;
  void refreshInstallationsTokenWithCompletionHandler(RCNConfigFetchCompletion completionHandler);
  void doFetchCall(RCNConfigFetchCompletion completionHandler);
  void fetchWithUserProperties(const foundation::Value& userProperties, RCNConfigFetchCompletion completionHandler);
  void handleResponse(const std::optional<std::vector<uint8_t>>& data,
                      const std::shared_ptr<const net::HttpUrlResponse>& response,
                      const std::optional<foundation::Error>& error, const RCNConfigFetchCompletion& completionHandler);
  void reportCompletionOnHandler(const RCNConfigFetchCompletion& completionHandler, int64_t status,
                                 std::optional<foundation::Error> error);
  foundation::Error throttledError() const;

  std::shared_ptr<RCNConfigContent> content_;
  std::shared_ptr<RCNConfigSettings> settings_;
  std::shared_ptr<RUDAnalyticsInterop> analytics_;
  std::shared_ptr<RCNConfigExperiment> experiment_;
  std::shared_ptr<dispatch::Queue> lockQueue_;
  mutable base::Mutex sessionMutex_;
  std::shared_ptr<net::UrlSession> fetchSession_ GUARDED_BY(sessionMutex_);
  std::string RUDNamespace_;
  std::shared_ptr<RUDOptions> options_;
};

}  // namespace tessera
