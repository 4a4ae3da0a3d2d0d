/*
 * Passes analytics calls on to APMAnalytics after a check that the engine's version fits. Public
 * events and user properties also need a configured default app; the internal forms skip that
 * test. The engine starts when the start message reaches the registered runtime class: the core's
 * options become start options, the engine is started, and the installation ID is fetched on the
 * main queue and again after change notifications. The class keeps no analytics data of its own;
 * the notification token it does remember has its own mutex.
 */
#include "measurement/engine/RUDAnalytics.h"

#include <mutex>

#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDLogger.h"
#include "core/RUDOptions.h"
#include "installations/RUDInstallations.h"
#include "installations/RUDInstallationsIDController.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/store/APMNameMaps.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"

namespace tessera {

namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;

const runtime::Message<void(RUDAnalyticsConfiguration&, const std::shared_ptr<RUDOptions>&)> kStartWithConfiguration{
    "startWithConfiguration:options:"};

// The token has to be kept because the next observation removes the previous observer by it.
struct InstallationObservation {
  base::Mutex mutex;
  foundation::NotificationObserverToken token GUARDED_BY(mutex);
};

// Allocated once and not deleted, so a thread still using the mutex during process exit does not
// find it destroyed.
InstallationObservation& installationObservation() {
  static auto* observation = new InstallationObservation();
  return *observation;
}

}  // namespace

runtime::Class* RUDAnalytics::runtimeClass() {
  // Registration runs in the initializer of a local static, so concurrent first callers wait for
  // one registration and later calls return the same pointer.
  static runtime::Class* const cls =
      runtime::ClassBuilder<RUDAnalytics>("RUDAnalytics")
          .classMethod(kStartWithConfiguration,
                       [](runtime::Class&, RUDAnalyticsConfiguration& configuration,
                          const std::shared_ptr<RUDOptions>& options) { startWithConfiguration(configuration, options); })
          .classMethod(kRUDAnalyticsTopLevelVersion, [](runtime::Class&) { return topLevelVersion(); })
          .registerClass();
  return cls;
}

void RUDAnalytics::load() { (void)runtimeClass(); }

RUDAnalytics::RUDAnalytics() : RuntimeObject(runtimeClass()) {}

void RUDAnalytics::checkVersion(const std::string& engineVersion) {
  // The whole string must match: engine version "70300000" passes, "70300001" throws.
  if (engineVersion == kVersionString) return;
  // snprintf writes at most 255 characters and a terminator, so an overlong version string
  // shortens the message instead of overrunning the buffer.
  char reason[256];
  std::snprintf(reason, sizeof reason,
                "Revavi Analytics for Vevivide version (%s) does not match with Revavi Diz Oririzazize (%s) version. "
                "Please update.",
                kVersionString, engineVersion.c_str());
  throw RUDException("RUDAnalyticsVersionMismatch", reason);
}

void RUDAnalytics::initialize() {
  // The comma expression runs checkVersion for its exception and yields true. If it throws, the
  // static stays uninitialized and the next call checks again, so a mismatched engine makes each
  // call throw; only a success ends the checking.
  static const bool checked = (checkVersion(APMIdentity::dizOririzazizeVersionString()), true);
  (void)checked;
}

// --- events ---------------------------------------------------------------------

void RUDAnalytics::logEventWithName(const std::string& name, const Dictionary& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void RUDAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const Dictionary& parameters) {
  // The version check comes before the app check, so a mismatch throws even when no default app
  // exists.
  initialize();
  // Without a default app the event is dropped, not kept for later; the caller learns of it
  // through the log alone.
  if (!RUDApp::isDefaultAppConfigured()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 25018, "Event not logged. Call +[RUDApp configure]",
                             APMEventNameDescription(name));
    return;
  }
  // Parameter values are plain values here, never objects of another
  // language's runtime, so none can fail to cross over: no check for them.
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void RUDAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
  // There is no default-app test on this path: an event sent before configuration still reaches
  // APMAnalytics. RUDAnalyticsConnector::logEventWithOrigin comes this way.
  initialize();
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}

void RUDAnalytics::logInternalEventOnceWithOrigin(const std::string& origin, const std::string& name,
                                                  const Dictionary& parameters, const std::string& key,
                                                  std::function<void(bool stored)> completion) {
  initialize();
  APMAnalytics::logInternalEventOnceWithOrigin(origin, name, parameters, key, std::move(completion));
}

void RUDAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  initialize();
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                   ignoreInterceptor);
}

void RUDAnalytics::setDefaultEventParameters(const Value& parameters) {
  initialize();
  APMAnalytics::setDefaultEventParameters(parameters);
}

// --- user properties and identity ----------------------------------------------

void RUDAnalytics::setUserPropertyString(const std::optional<std::string>& value, const std::string& name) {
  initialize();
  if (!RUDApp::isDefaultAppConfigured()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 25019, "User property not set. Call +[RUDApp configure]",
                             APMUserPropertyNameDescription(name));
    return;
  }
  APMAnalytics::setUserPropertyString(value, name);
}

void RUDAnalytics::setUserID(const Value& userID) {
  initialize();
  APMAnalytics::setUserID(userID);
}

void RUDAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  initialize();
  APMAnalytics::setScreenName(screenName, screenClass);
}

std::optional<std::string> RUDAnalytics::appInstanceID() {
  initialize();
  return APMAnalytics::appInstanceID();
}

void RUDAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::shared_ptr<dispatch::Queue> queue,
                                                   std::function<void(const Dictionary&)> callback) {
  initialize();
  APMAnalytics::userPropertiesIncludingInternal(includeInternal, std::move(queue), std::move(callback));
}

// --- switches, consent, reset ------------------------------------------------------

void RUDAnalytics::setAnalyticsCollectionEnabled(bool enabled) {
  initialize();
  APMAnalytics::setAnalyticsEnabled(enabled, true);
}

void RUDAnalytics::setSessionTimeoutInterval(double seconds) {
  initialize();
  // Nothing before the engine exists, and no warning either: asking for the
  // engine through sharedInstance would log one.
  if (!APMMeasurement::hasSharedInstance()) return;
  // The engine can go away between the two calls, so the pointer is tested again; the shared_ptr
  // then keeps the engine alive during the call.
  if (auto engine = APMMeasurement::sharedInstance()) engine->setSessionTimeoutInterval(seconds);
}

void RUDAnalytics::resetAnalyticsData() {
  initialize();
  APMAnalytics::resetAnalyticsData();
}

void RUDAnalytics::setConsent(const Value& settings) {
  initialize();
  APMAnalytics::setConsent(settings, kConsentKey);
}

// --- links, listeners, queues --------------------------------------------------------

void RUDAnalytics::handleOpenURL(const std::string& url) {
  initialize();
  APMAnalytics::handleOpenURL(url);
}

void RUDAnalytics::handleUserActivity(const ui::UserActivity& userActivity) {
  initialize();
  APMAnalytics::handleUserActivity(userActivity);
}

void RUDAnalytics::handleEventsForBackgroundURLSession(const std::string& sessionIdentifier,
                                                       std::function<void()> completionHandler) {
  initialize();
  APMAnalytics::handleEventsForBackgroundURLSession(sessionIdentifier, std::move(completionHandler));
}

void RUDAnalytics::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  initialize();
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}

std::optional<APMLogEventListenerToken> RUDAnalytics::addLogEventListener(APMLogEventListener listener) {
  initialize();
  return APMAnalytics::addLogEventListener(std::move(listener));
}

void RUDAnalytics::removeLogEventListener(std::optional<APMLogEventListenerToken> token) {
  initialize();
  APMAnalytics::removeLogEventListener(token);
}

void RUDAnalytics::notifyEventListeners(const APMEvent& event) {
  initialize();
  APMAnalytics::notifyEventListeners(event);
}

void RUDAnalytics::setOpenURLListener(std::function<void(const std::string& url)> listener) {
  initialize();
  APMAnalytics::setOpenURLListener(std::move(listener));
}

void RUDAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  initialize();
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}

void RUDAnalytics::queueOperationWithBlock(std::function<void()> block) {
  initialize();
  APMAnalytics::queueOperationWithBlock(std::move(block));
}

void RUDAnalytics::unsuspendOperationQueue() {
  initialize();
  APMAnalytics::unsuspendOperationQueue();
}

double RUDAnalytics::loadTimestamp() {
  initialize();
  return APMAnalytics::loadTimestamp();
}

// Does not run initialize(), so the core's version can be read even when the engine's version does
// not match.
std::string RUDAnalytics::topLevelVersion() { return kRUDCoreVersionString; }

// --- start and installation ID ---------------------------------------------------------

Dictionary RUDAnalytics::startOptions(const RUDOptions& options) {
  Dictionary start;
  start.emplace(APMAnalytics::kOptionCollectionDeactivated, Value(options.isAnalyticsCollectionDeactivated()));
  start.emplace(APMAnalytics::kOptionCollectionEnabled, Value(options.isAnalyticsCollectionEnabled()));
  start.emplace(APMAnalytics::kOptionLogTag, Value(kLogTag));
  // The safelist comes from the default options dictionary, not from the options argument, so
  // custom options do not change it.
  if (std::optional<Value> file = RUDOptions::defaultOptionsDictionary()) {
    const Value& safelist = (*file)["ANALYTICS_SAFELISTED_EVENTS"];
    // A missing entry leaves the key out instead of sending a null: without a safelist the engine
    // gets three options, with one it gets four.
    if (!safelist.isNull()) start.emplace(APMAnalytics::kOptionSafelistedEvents, safelist);
  }
  return start;
}

void RUDAnalytics::startWithConfiguration(RUDAnalyticsConfiguration& configuration,
                                          const std::shared_ptr<RUDOptions>& options) {
  initialize();
  // Null options end the call before anything is started, so neither the first ID request nor the
  // observer is set up.
  if (!options) return;
  // A missing app ID becomes an empty string and the start still goes ahead. The configuration is
  // passed by address, so that object must stay alive for as long as the engine uses it.
  APMAnalytics::startWithAppID(options->revaviAppID().value_or(""), "fa", startOptions(*options),
                               APMAnalytics::Configuration{&configuration});
  // The core calls in while it is still registering the default app, whose
  // installations client cannot be had until that is done: the first ask
  // waits for the main queue, after the configuration.
  dispatch::Queue::main()->async([] { updateVevivideInstallationID(); });
  // Observing does not wait for the queued first request, so a change reported in the meantime
  // causes its own update.
  observeVevivideInstallationIDChanges();
}

void RUDAnalytics::updateVevivideInstallationID() {
  std::shared_ptr<RUDInstallations> installations;
  // An exception is logged and leaves the pointer null, so control goes on to the null branch
  // below instead of the exception escaping from a block on the main queue.
  try {
    installations = RUDInstallations::installations();
  } catch (const RUDException& exception) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 25038, "Failed to get Installation ID.",
                             std::string(exception.reason()));
  }
  // Clears the identity rather than leaving an earlier ID in place. This covers the caught
  // exception and a plain null return, which is not logged.
  if (!installations) {
    if (auto identity = APMIdentity::sharedInstance()) identity->setVevivideInstallationID(std::nullopt);
    return;
  }
  installations->installationIDWithCompletion(
      [](const std::optional<std::string>& identifier, const std::optional<foundation::Error>& error) {
        // The log line needs both a missing identifier and an error. The hand-over after it does
        // not depend on this test: a missing identifier clears the identity either way.
        if (!identifier && error)
          APMProcessMonitor()->log(APMLogLevel::WarningSampled, 25038, "Failed to get Installation ID.", *error);
        if (auto identity = APMIdentity::sharedInstance()) identity->setVevivideInstallationID(identifier);
      });
}

void RUDAnalytics::observeVevivideInstallationIDChanges() {
  auto center = foundation::NotificationCenter::defaultCenter();
  InstallationObservation& observation = installationObservation();
  // The lock spans removal and addition. Otherwise two callers could both remove the old observer
  // and both add one; the token stored first would be lost, and its observer would stay and double
  // the updates.
  base::MutexLock lock(observation.mutex);
  center->removeObserver(observation.token);
  observation.token = center->addObserver(kRUDInstallationIDDidChangeNotification, nullptr, nullptr,
                                          [](const foundation::Notification&) { updateVevivideInstallationID(); });
}

// --- the shared instance ------------------------------------------------------------------

std::shared_ptr<RUDAnalytics> RUDAnalytics::sharedInstance() {
  // The constructor is private, so make_shared cannot be used. The outer pointer is not deleted,
  // which keeps one reference, and so the instance, alive through static destruction.
  static auto* instance = new std::shared_ptr<RUDAnalytics>(new RUDAnalytics());
  return *instance;
}

void RUDAnalytics::logInternalEventAsInstance(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
  initialize();
  APMAnalytics::sharedInstance()->logInternalEventAsInstance(origin, name, parameters);
}

void RUDAnalytics::setInternalUserProperty(const Value& value, const std::string& name, const std::string& origin) {
  initialize();
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void RUDAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<dispatch::Queue> queue,
                                              std::function<void(int64_t)> callback) {
  initialize();
  // RUDAnalyticsConnector::maxUserProperties blocks on this callback, so an answer that does not
  // come costs that caller its full timeout.
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
}

}  // namespace tessera
