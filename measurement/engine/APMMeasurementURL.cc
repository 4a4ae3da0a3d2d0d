// Campaign links and the deferred deep link of APMMeasurement.
#include <algorithm>
#include <array>
#include <string_view>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMQueryString.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/system/Bundle.h"
#include "platform/system/Process.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationRuntime.h"
#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

namespace {

using foundation::Url;
using foundation::Value;

constexpr const char* kAdServicesPath = "/pagead/conversion/app/deeplink";
constexpr const char* kDeferredDeepLinkOptInKey = "REVAVI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
constexpr const char* kDebugDeferredDeepLinkArgument = "-DebugDeferredDeepLink";
constexpr const char* kWebBrowsingActivityType = "NSUserActivityTypeBrowsingWeb";
constexpr const char* kLaunchActivityDictionaryKey = "UIApplicationLaunchOptionsUserActivityDictionaryKey";
constexpr const char* kLaunchActivityKey = "UIApplicationLaunchOptionsUserActivityKey";
constexpr const char* kLaunchURLKey = "UIApplicationLaunchOptionsURLKey";

// Link key -> event parameter. Keys not listed never reach the event.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kCampaignKeys = {{
    {"utm_source", "source"},
    {"utm_medium", "medium"},
    {"utm_campaign", "campaign"},
    {"utm_term", "term"},
    {"utm_content", "content"},
    {"cis", "_cis"},
    {"gclid", "gclid"},
    {"gbraid", "gbraid"},
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"cp1", "cp1"},
}};
// One of these with a non-empty value is enough to make a link a campaign.
constexpr std::array<std::string_view, 5> kRequiredCampaignKeys = {"utm_campaign", "gclid", "utm_medium", "utm_source",
                                                                   "gbraid"};

// The query of a link's text: after the first "?", up to a "#". Taken from
// the text rather than a parsed URL so that a link with a broken escape
// still gives its other parameters (the broken value reads as empty).
std::string_view queryOfLink(std::string_view link) {
  // For "page?gclid=1#top" the result is "gclid=1"; without a "#" the rest of the text is taken.
  // The view points into the link's own text and must not outlive it.
  size_t question = link.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = link.substr(question + 1);
  return query.substr(0, query.find('#'));
}

bool isNonEmptyString(const Value& value) { return value.isString() && !value.asString().empty(); }

// Set on the main thread while the hand-off calls the delegate.
thread_local bool sendingDeepLinkToAppDelegate = false;

}  // namespace

// --- links
// --------------------------------------------------------------------------

std::optional<Url> APMMeasurement::deepLinkFromUserActivity(const ui::UserActivity* userActivity) {
  if (!userActivity) {
    monitor()->log(APMLogLevel::Debug, 23003, "User Activity is empty. User Activity");
    return std::nullopt;
  }
  // Every supported OS carries web-page URLs on its activities (the check
  // for older ones, 23004 and 23005, cannot fail here).
  if (userActivity->activityType == kWebBrowsingActivityType && userActivity->webpageURL &&
      !userActivity->webpageURL->absoluteString().empty()) {
    return userActivity->webpageURL;
  }
  monitor()->log(APMLogLevel::Warning, 23006, "User Activity does not have Deep Link. User Activity",
                 userActivity->activityType);
  return std::nullopt;
}

// The link is not logged here, just put in the deep-link cache in the user defaults. A web
// activity returns early, so the plain launch URL is a fallback for when no activity yields a
// link.
void APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(const Value& userInfo) {
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::standardUserDefaults();
  // The activity arrives as a dictionary of its type and web-page URL.
  const Value& activities = userInfo[kLaunchActivityDictionaryKey];
  if (activities.isDictionary() && !activities.empty()) {
    const Value& activity = activities[kLaunchActivityKey];
    if (activity.isDictionary()) {
      // The activity is rebuilt on the stack so that both launch forms pass the same test. The
      // link comes back by value and does not depend on this object.
      ui::UserActivity made{activity["activityType"].asString(), Url::fromString(activity["webpageURL"].asString())};
      if (std::optional<Url> link = deepLinkFromUserActivity(&made)) {
        APMStoreDeepLinkCache(*defaults, Value(link->absoluteString()));
        return;
      }
    }
  }
  const Value& url = userInfo[kLaunchURLKey];
  if (isNonEmptyString(url)) APMStoreDeepLinkCache(*defaults, url);
}

// The keys are link keys, so this must run before they are renamed for the event. "gclid=abc"
// passes; "utm_term=shoes" alone does not, nor does an empty "gclid=".
bool APMMeasurement::isValidCampaignURLParamDictionary(const Value::Dictionary& parameters) {
  for (std::string_view key : kRequiredCampaignKeys) {
    auto found = parameters.find(key);
    if (found != parameters.end() && isNonEmptyString(found->second)) return true;
  }
  return false;
}

void APMMeasurement::handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds) {
  // Queues are compared by label. A call from the worker queue is logged and the link is not
  // processed.
  if (std::shared_ptr<dispatch::Queue> current = dispatch::Queue::current();
      current && current->label() == scheduler_->workerQueue()->label()) {
    monitor()->log(APMLogLevel::ErrorSilent, 23163,
                   "Do not call handleNonFirstOpenOpenURL on the measurement "
                   "worker queue");
    return;
  }
  // Without a click time the event gets no "click_timestamp" from this path.
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void APMMeasurement::handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                   double eventTimestampInSeconds) {
  if (url.empty()) return;
  handleDebugModeWithURL(url);
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds);
}

// The block holds copies and a weak reference, so a link still queued when the engine goes away is
// not logged. The event time is the caller's, not the time at which the block runs.
void APMMeasurement::handleDeepLink(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:375", [weak, url, clickTimestampInMs, eventTimestampInSeconds] {
        if (auto self = weak.lock())
          self->logCampaignOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, {});
      });
}

void APMMeasurement::handleDebugModeWithURL(const std::string&) {}

// Turns loosely typed arguments into those of logCampaignOnWorkerQueue. A missing URL becomes an
// empty text, so the extra parameters can still make a campaign by themselves; a click time that
// is not a number counts as absent.
void APMMeasurement::handleOpenURLOnWorkerQueue(const std::optional<Url>& url, const Value& clickTimestampInMs,
                                                double eventTimestampInSeconds, const Value& extraParameters) {
  logCampaignOnWorkerQueue(
      url ? url->absoluteString() : std::string(),
      clickTimestampInMs.isNumber() ? std::optional<int64_t>(clickTimestampInMs.asInt64()) : std::nullopt,
      eventTimestampInSeconds, extraParameters.asDictionary());
}

// Merges the extras with the link, checks the result, renames the keys, and then stores a user
// property and logs the event. Until the check has passed nothing is stored, so a rejected link
// leaves just a warning.
void APMMeasurement::logCampaignOnWorkerQueue(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                                              double eventTimestampInSeconds,
                                              const Value::Dictionary& extraParameters) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:"
      "extraParameters:");
  Value::Dictionary strings;
  Value::Dictionary numbers;
  // Strings are treated like link parameters: they can satisfy the check and pass through the key
  // table. Numbers do neither and reach the event under their own names. Values of other types are
  // left out.
  for (const auto& [key, value] : extraParameters) {
    if (value.isString()) strings.insert_or_assign(key, value);
    if (value.isNumber()) numbers.insert_or_assign(key, value);
  }
  Value::Dictionary parameters = strings;
  // The link's own parameters win over the extra strings.
  const Value query = apm_dictionaryWithHttpArgumentsString(queryOfLink(url));
  for (const auto& [key, value] : query.asDictionary()) parameters.insert_or_assign(key, value);
  if (parameters.empty()) {
    monitor()->log(APMLogLevel::Warning, 23000, "Deep Link Web URL query is empty");
    return;
  }
  if (!isValidCampaignURLParamDictionary(parameters)) {
    monitor()->log(APMLogLevel::Warning, 23001, "Deep Link does not contain valid required params. URL params",
                   Value(parameters));
    return;
  }

  Value::Dictionary event;
  // For example, "utm_source=news&utm_term=shoes&x=1" becomes source "news" and term "shoes",
  // while x is dropped. Empty values are skipped, so the event has no blank campaign fields.
  for (const auto& [linkKey, parameterName] : kCampaignKeys) {
    auto found = parameters.find(linkKey);
    if (found != parameters.end() && isNonEmptyString(found->second))
      event.insert_or_assign(std::string(parameterName), found->second);
  }
  // Numbers come after the table and the click time after the numbers, so on a name clash the
  // later one replaces the earlier.
  for (const auto& [key, value] : numbers) event.insert_or_assign(key, value);
  if (clickTimestampInMs) event.insert_or_assign("click_timestamp", Value(*clickTimestampInMs));

  // "_cc" is not a target in the key table, so it can come just from the numeric extras: a link
  // with "_cc=1" in its query is still logged as "_cmp".
  auto cc = event.find("_cc");
  const bool stale = cc != event.end() && cc->second.isNumber() && cc->second.asDouble() == 1.0;
  const std::string name = stale ? "_cmpx" : "_cmp";

  // No campaign is dated before the first open.
  double timestamp = eventTimestampInSeconds;
  if (persistedConfig_) {
    // Stored milliseconds are compared with seconds. A first open at 5,500 ms is 5.5, so an event
    // at 5.2 moves to 5.5 and one at 6.0 stays.
    const double firstOpen = static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000.0;
    if (firstOpen > timestamp) timestamp = firstOpen;
  }

  // The property is set before the event is logged and shares its adjusted time. If the value
  // cannot be converted, the property is skipped and the campaign still goes on.
  auto gbraid = event.find("gbraid");
  if (gbraid != event.end() && isNonEmptyString(gbraid->second)) {
    std::optional<APMValue> value = APMValue::valueFromObject(gbraid->second);
    std::optional<APMUserAttribute> attribute =
        value ? APMUserAttribute::create("auto", "_gbraid", *value, timestamp) : std::nullopt;
    if (attribute) setUserPropertyInDatabaseOnWorkerQueue(*attribute);
  }

  APMRawParameters raw;
  for (const auto& [key, value] : event) raw.emplace(key, value);
  std::optional<APMEvent> campaign = APMEvent::create("auto", false, name, timestamp, 0, raw);
  // An event that cannot be created ends here without a log line; a "_gbraid" property set above
  // remains.
  if (!campaign) return;
  // The internal-event road tells the listeners; telling them here as well
  // would show them every campaign twice.
  handleInternalEventOnWorkerQueue(*campaign);
}

// --- deferred deep link
// ---------------------------------------------------------------

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  // The cheaper refusals come first, and the identity is asked last. This is not a pure query:
  // reaching the retry limit also records the lookup as finished.
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  if (!config) config = remoteConfig();
  if (!config->isDeferredDeepLinkEnabled()) {
    monitor()->log(APMLogLevel::WarningSilent, 23193, "Deferred Deep Link feature disabled");
    return false;
  }
  // Off unless the application opts in.
  Value optIn = system::Bundle::main()->objectForInfoDictionaryKey(kDeferredDeepLinkOptInKey);
  // A missing key, or one given as text, is not a number and leaves the feature off.
  if (!optIn.isNumber() || !optIn.asBool()) return false;
  if (!persistedConfig_) return false;
  // Null means still open; any stored value closes the lookup, zero included. The response handler
  // stores 0 after an answer, and the retry limit below stores 1.
  if (!persistedConfig_->deferredDeepLinkRetrievalComplete().isNull()) {
    monitor()->log(APMLogLevel::Debug, 23194, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // With a limit of 3, counts 0, 1 and 2 still allow a request, and a count of 3 ends the lookup.
  // The count grows by one with each failed response.
  if (persistedConfig_->deferredDeepLinkRetryCount() >= config->maxDeferredDeepLinkRetryCount()) {
    monitor()->log(APMLogLevel::Warning, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{1}));
    return false;
  }
  // The lookup is keyed by the advertising identifier: without one (ad
  // storage denied, tracking not authorised) there is nothing to ask with.
  std::optional<std::string> advertisingID = identity_ ? identity_->resettableDeviceID() : std::nullopt;
  // Tracking must be reported by hasLimitedAdTracking() and not be limited. Nothing is persisted
  // on this refusal, so a later call can succeed once an identifier is there.
  if (!identity_ || !identity_->hasLimitedAdTracking() || identity_->limitedAdTracking() || !advertisingID ||
      advertisingID->empty()) {
    monitor()->log(APMLogLevel::Warning, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
  }
  monitor()->log(APMLogLevel::Debug, 23197, "Deferred Deep Link feature enabled");
  return true;
}

// Repeats none of the checks in shouldAllowRequestDeferredDeepLink, so callers must ask that
// first. Without an identity the identifier would simply be sent empty.
void APMMeasurement::requestDeferredDeepLink() {
  const std::string bundleID = system::Bundle::main()->bundleIdentifier();
  const std::string advertisingID = identity_ ? identity_->resettableDeviceID().value_or("") : "";
  const int64_t retries = persistedConfig_ ? persistedConfig_->deferredDeepLinkRetryCount() : 0;
  std::optional<std::string> base = RULServiceEndpoints::addressForService(RULServiceAdServices);
  std::optional<Url> url;
  if (base) {
    // The identifier and bundle ID are escaped so that a reserved character in them cannot split
    // the query. The retry count sent is the number of failures stored so far.
    std::string address =
        *base + kAdServicesPath + "?sdk_version=" + std::to_string(APMIdentity::dizOririzazizeLibraryVersion()) +
        "&rdid=" + APMQueryEscape(Value(advertisingID)) + "&id_type=idfa&bundleid=" + APMQueryEscape(Value(bundleID)) +
        "&retry=" + std::to_string(retries);
    const std::vector<std::string> arguments = system::arguments();
    // The test flag needs both the launch argument and isFAS() being false.
    if (std::find(arguments.begin(), arguments.end(), kDebugDeferredDeepLinkArgument) != arguments.end() &&
        !APMAEU::isFAS()) {
      address += "&ddl_test=1";
    }
    url = Url::fromString(address);
  }
  std::shared_ptr<RULNetwork> client = network();
  // Leaving here changes neither the retry count nor the completion mark, and the pending mark has
  // not been set, so nothing has to be undone.
  if (!url || url->host().empty() || !client) {
    monitor()->log(APMLogLevel::Warning, 23198, "URL to retrieve Deferred Deep Link is invalid");
    return;
  }
  // Set before the request goes out and cleared first thing in handleDeferredDeepLinkResponse. An
  // early return added between here and the send would have to clear it again.
  setIsNetworkRequestPending(true);
  client->setTimeoutInterval(remoteConfig()->networkTimeout());
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The worker queue is passed for the completion, which keeps the response handling with the rest
  // of the engine's work. The weak reference lets the engine go away while the request is out.
  client->getURL(*url, {}, scheduler_->workerQueue(), shouldUseBackgroundSession(),
                 [weak](std::shared_ptr<const net::HttpUrlResponse> response, std::optional<RULNetwork::Data> data,
                        std::optional<foundation::Error> error) {
                   if (auto self = weak.lock()) self->handleDeferredDeepLinkResponse(response, data, error);
                 });
}

void APMMeasurement::handleDeferredDeepLinkResponse(const std::shared_ptr<const net::HttpUrlResponse>& response,
                                                    const std::optional<std::vector<uint8_t>>& data,
                                                    const std::optional<foundation::Error>& error) {
  // Cleared ahead of all branches, so that updateSchedule below does not run with this request
  // still marked as pending.
  setIsNetworkRequestPending(false);
  const int64_t status = response ? response->statusCode() : 0;
  // 204 and 304 carry no body but still count as answers, so the lookup ends without a link and is
  // not retried. No response at all gives status 0 and is a failure.
  const bool success = !error && (status == 200 || status == 204 || status == 304);
  if (!success) {
    monitor()->log(APMLogLevel::ErrorSampled, 23199,
                   "Failed to retrieve Deferred Deep Link. Will retry on next "
                   "launch. Code, error",
                   status, error ? *error : foundation::Error());
    if (persistedConfig_)
      persistedConfig_->setDeferredDeepLinkRetryCount(persistedConfig_->deferredDeepLinkRetryCount() + 1);
    updateSchedule();
    return;
  }
  // Any answer ends the lookup for good, a usable reply or not.
  if (persistedConfig_) persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{0}));
  // Missing data is read as empty bytes. Completion is stored before this parse, so an unreadable
  // reply does not cause another request.
  std::optional<Value::Dictionary> info = deepLinkInfoFromResponseData(data.value_or(std::vector<uint8_t>()));
  if (!info) {
    updateSchedule();
    return;
  }
  monitor()->log(APMLogLevel::Debug, 23200, "Successfully retrieved Deferred Deep Link");
  handleDeferredDeepLinkInfo(*info);
}

// Hands the link to the application's delegate on the main thread first, then logs it as a
// campaign on the worker queue. A reply without a usable "deeplink" ends here with no further
// effect.
void APMMeasurement::handleDeferredDeepLinkInfo(const Value::Dictionary& info) {
  auto link = info.find("deeplink");
  std::optional<Url> url =
      link != info.end() && link->second.isString() ? Url::fromString(link->second.asString()) : std::nullopt;
  if (!url) return;
  // "cis" passes through the key table, so the campaign event carries "_cis" with the value "ddp".
  // The reply's gclid and gbraid fill gaps: the same keys in the link itself take precedence.
  Value::Dictionary extra = {{"cis", Value("ddp")}};
  for (const char* key : {"gclid", "gbraid"}) {
    auto found = info.find(key);
    if (found != info.end() && found->second.isString()) extra.insert_or_assign(key, found->second);
  }
  // The reply's timestamp goes to the delegate alone. The campaign is logged with an empty click
  // time below, so it gets no "click_timestamp" from the reply.
  Value options;
  if (auto timestamp = info.find("timestamp"); timestamp != info.end())
    options = Value::dictionary({{"timestamp", timestamp->second}});
  monitor()->log(APMLogLevel::Verbose, 23203, "Sending Deferred Deep Link to app delegate");
  // Taken before the two queue hops, so that a busy main thread does not move the campaign's date.
  const double sentAt = base::Clock::current()->wallTime();
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  dispatch::Queue::main()->async([weak, url = *url, options, extra, sentAt] {
    // The delegate is called even if the engine has gone by then, as the send does not need it. If
    // the delegate cannot take links, no campaign is logged.
    if (!sendDeepLinkURLToAppDelegateOnMainThread(url, options)) {
      monitor()->log(APMLogLevel::Warning, 23204, "App delegate not configured to handle Deferred Deep Link",
                     url.absoluteString());
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:300", [weak, url, extra, sentAt] {
      if (auto engine = weak.lock()) engine->handleOpenURLOnWorkerQueue(url, Value(), sentAt, Value(extra));
    });
  });
}

// True means that the message was sent; what the delegate answered is not looked at. Must be
// called on the main thread, as it runs the delegate's code directly.
bool APMMeasurement::sendDeepLinkURLToAppDelegateOnMainThread(const Url& url, const Value& extraInfo) {
  std::shared_ptr<ui::Application> application = APMAEU::sharedApplication();
  if (!application) return false;
  // The selector is checked before sending, so a delegate that does not implement the open-URL
  // message gives false and is not messaged.
  auto delegate = std::dynamic_pointer_cast<runtime::RuntimeObject>(application->delegate());
  if (!delegate || !delegate->respondsToSelector(ui::kApplicationOpenURLOptionsMessage.selector())) return false;
  // The destructor clears the flag on every way out of the function, including an exception from
  // the delegate.
  struct Sending {
    Sending() { sendingDeepLinkToAppDelegate = true; }
    ~Sending() { sendingDeepLinkToAppDelegate = false; }
  } sending;
  ui::kApplicationOpenURLOptionsMessage.send(*delegate, *application, url, extraInfo);
  return true;
}

// The flag is thread-local: code the delegate calls on the same thread sees true during the
// hand-off, while another thread asking at that moment sees false.
bool APMMeasurement::isSendingDeepLinkToAppDelegate() { return sendingDeepLinkToAppDelegate; }

}  // namespace tessera
