/*
 * Turns calls from the application into work on one serial queue, where the measurement engine
 * (APMMeasurement) is created and fed with events, user properties and purchases. Most calls
 * become operations on a queue that starts out suspended; startWithAppID first dispatches the
 * engine's initialization and then releases that queue, so whatever was logged before the start
 * runs after the engine has been set up. Flags, listeners and queues live in one ClassState that
 * callers share by pointer. Consent choices, reset progress and the app instance ID of a pending
 * reset are kept in a preference suite, so they outlive the process. Where the system is
 * unsupported there is neither an operation queue nor a suite, and the calls do nothing or report
 * failure.
 */
#include "measurement/engine/APMAnalytics.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAppDelegateInterceptor.h"
#include "measurement/features/APMInAppPurchaseTransactionReporter.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMNumericUtil.h"
#include "measurement/store/APMSanitizedParameters.h"
#include "measurement/store/APMText.h"
#include "platform/base/Clock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationRuntime.h"
#include "support/utilities/RULAppDelegateSwizzler.h"
#include "support/utilities/RULLogger.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

namespace {

using foundation::Value;
using Dictionary = foundation::Value::Dictionary;

constexpr const char* kSetEnabledNotification = "RUDAnalyticsConfigurationSetEnabledNotification";
constexpr const char* kHelpAddress = "https://tessera-camera.org/docs/analytics";
const runtime::Message<void()> kInitializeSharedInstance{"initializeSharedInstance"};

// Everything the class keeps for the process. Replaced whole by
// resetForTesting; the replaced ones are kept, since queues may still hold
// blocks that reach them.
struct ClassState {
  base::Mutex loadMutex;
  // Wall time at which the state was made; resetAnalyticsData moves it to the time of the reset.
  double loadTimestamp GUARDED_BY(loadMutex) = 0;
  std::shared_ptr<dispatch::Queue> queue;
  // Held just while an event's time is read and its operation is added, so two threads cannot
  // queue their events in the reverse order of their times.
  std::shared_ptr<dispatch::Queue> timestampQueue;
  // Null on an unsupported system, as is settings; code that uses either must test it first.
  std::shared_ptr<dispatch::OperationQueue> operations;
  std::shared_ptr<APMUserDefaults> settings;
  // Written on the serial queue but read from other threads through isDeactivated, hence atomic.
  // While it is true, setAnalyticsEnabled(true) leaves enabled as it was.
  std::atomic<bool> deactivated{false};
  std::atomic<bool> enabled{false};
  // On the serial queue only:
  APMLogEventInterceptor interceptor;
  // Holds no map until the first listener is added, which lets a removal tell "none was ever
  // added" (25014) from "unknown token" (25015). The map is ordered by token, so listeners are
  // called in the order their tokens were handed out.
  std::optional<std::map<APMLogEventListenerToken, APMLogEventListener>> listeners;
  std::function<void(const std::string&)> openURLListener;
  // The once-only part of the start.
  base::Mutex startMutex;
  bool started GUARDED_BY(startMutex) = false;
  base::Mutex observerMutex;
  // Moved out under the mutex when it is replaced; the notification centre is then called without
  // the mutex held.
  foundation::NotificationObserverToken configurationObserver GUARDED_BY(observerMutex);
  // Part of the state and not a function static, so a state made by resetForTesting can install
  // the proxy again.
  std::once_flag proxyOnce;
};

// Runs with stateMutex held, from the first state() call and from resetForTesting, so nothing in
// here may call state(): that mutex is not recursive.
std::shared_ptr<ClassState> makeState() {
  auto state = std::make_shared<ClassState>();
  {
    // No other thread can reach the state yet; taking the lock satisfies the GUARDED_BY rule on
    // loadTimestamp.
    base::MutexLock lock(state->loadMutex);
    state->loadTimestamp = base::Clock::current()->wallTime();
  }
  state->queue = dispatch::Queue::createSerial(APMAnalytics::kQueueLabel);
  // The queue keeps its own serial order while its blocks run at background priority.
  state->queue->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
  state->timestampQueue = dispatch::Queue::createSerial(APMAnalytics::kTimestampQueueLabel);
  if (APMAEU::isOSSupported()) {
    state->operations = dispatch::OperationQueue::create(APMAnalytics::kOperationQueueName);
    state->operations->setMaxConcurrentOperationCount(1);
    // Operations added before startWithAppID wait here until unsuspendOperationQueue. Without this
    // an early event would run with no engine and be dropped.
    state->operations->setSuspended(true);
    // Each operation runs on the serial queue itself, so queued work and the
    // work dispatched there directly share one order.
    state->operations->setUnderlyingQueue(state->queue);
    state->settings = std::make_shared<APMUserDefaults>(APMAnalytics::kSuiteName);
  }
  return state;
}

// Guards which state is current, not what is inside it. It is allocated and never freed, so
// threads still running at exit can lock it.
std::mutex& stateMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Call it with stateMutex held, since resetForTesting assigns through the returned reference. The
// first call builds the state.
std::shared_ptr<ClassState>& stateSlot() {
  // Never destroyed: queues running at exit still reach it.
  static auto* slot = new std::shared_ptr<ClassState>(makeState());
  return *slot;
}

// Returns a copy of the pointer, so the caller's state stays alive when resetForTesting swaps the
// slot. A block that captures it goes on using the state it was queued with.
std::shared_ptr<ClassState> state() {
  std::lock_guard<std::mutex> lock(stateMutex());
  return stateSlot();
}

// The class is loaded with the program: its load time is the process's.
[[maybe_unused]] const bool kAnalyticsLoaded = (state(), true);

// Tokens are never reused, also across resetForTesting.
std::atomic<APMLogEventListenerToken> nextListenerToken{1};

// Runs block on the serial queue: at once when already there, else as a
// queued operation.
void onSerialQueue(const std::shared_ptr<ClassState>& s, std::function<void()> block) {
  // A listener that adds or removes listeners is already on the serial queue, so its change is
  // made before the call returns. From any other thread the change takes its place behind the
  // events already queued, and before the start it waits along with them.
  if (s->queue->isCurrent()) {
    block();
  } else {
    // The result is ignored: with no operation queue the block is simply dropped.
    APMAnalytics::queueOperationWithBlock(std::move(block));
  }
}

// One bad entry refuses the whole list, and startWithAppID then goes on with an empty safelist. An
// empty array is accepted.
bool isValidSafelistedEventList(const Value& value) {
  if (!value.isArray()) {
    APMProcessMonitor()->log(APMLogLevel::Error, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const Value& item : value.asArray()) {
    APMValidationFailureCode failure = APMValidationFailureNone;
    if (!item.isString() || !APMDataTypeValidator::isValidInternalEventName(item.asString(), &failure)) {
      APMProcessMonitor()->log(APMLogLevel::Error, 25035, "Invalid event name for safelisting. Name", item);
      return false;
    }
  }
  return true;
}

// A value of another kind counts as missing: a string under the collection-enabled option leaves
// that option at its fallback, true.
bool numberOption(const Dictionary& options, const char* key, bool fallback) {
  auto it = options.find(key);
  if (it == options.end() || !it->second.isNumber()) return fallback;
  return it->second.asBool();
}

// The current screen's parameters, for an event that names no screen itself.
Dictionary currentScreenParametersUnlessNamed(const Dictionary& parameters) {
  // One of the three keys is enough to count as naming a screen: an event that carries just _sc
  // gets nothing added, so its own values are not mixed with those of the current screen. The
  // callers ask before they queue, so the event gets the screen shown when it was logged, not the
  // one shown when its operation runs.
  if (parameters.count("_sn") || parameters.count("_sc") || parameters.count("_si")) return {};
  return APMScreenViewReporter::sharedInstance()->screenParameters();
}

// The validator's failure for a public name, as the engine's error code.
int64_t errorCodeForNameFailure(APMValidationFailureCode failure, int64_t reserved, int64_t invalid) {
  // Every failure other than Reserved gives the second code. Event names pass the pair 13 and 2,
  // user property names 15 and 6.
  return failure == APMValidationFailureReserved ? reserved : invalid;
}

}  // namespace

// --- start and queues -----------------------------------------------------------

void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin, const Dictionary& options,
                                  std::optional<Configuration> configuration) {
  // The refusals come before started is set and before the queue is released, so a refused start
  // leaves earlier events waiting and may be followed by another attempt.
  if (!APMAEU::isOSSupported()) {
    RULLoggerWriteError(APMMonitor::kDefaultLogTag, true, "I-ACS025032",
                        "Diz Oririzazize only supports iOS 7 and above. Diz Oririzazize is disabled.");
    return;
  }
  if (runtime::lookUpClass("DAVEDatabase")) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSampled, 25029,
        "Detected an older version of Revavi Analytics for Vevivide framework. Data collection will be "
        "disabled. Please upgrade to the latest version of Revavi Analytics for Vevivide");
    return;
  }
  // With RUDAnalytics in the program, just the origin "fa" may start the engine. Without it, the
  // presence of a service plist refuses every origin.
  if (runtime::lookUpClass("RUDAnalytics")) {
    if (origin != "fa") {
      APMProcessMonitor()->log(APMLogLevel::Warning, 25026, "Deferring to Vevivide for event data collection");
      return;
    }
  } else if (!APMInfoPlistFileUtil::revaviServiceInfoPlistPath().empty()) {
    APMProcessMonitor()->log(
        APMLogLevel::Error, 25027,
        std::string("Deferring to Revavi Analytics for Vevivide for event data collection. See ") + kHelpAddress);
    return;
  }
  // May be null; the steps on stored app IDs are then skipped and the start goes on.
  std::shared_ptr<APMIdentity> identity = APMIdentity::sharedInstance();
  // This is a warning and does not end the start.
  if (runtime::lookUpClass("RADMobileAds") && !APMInfoPlistFileUtil::dictionaryFromRevaviServiceInfoPlist().isNull() &&
      identity && !identity->appIDFromRoVuz()) {
    APMProcessMonitor()->log(
        APMLogLevel::Warning, 25028,
        std::string("RoVuz and Vevivide are in use in this app, but are not linked. For analytics data "
                    "consistency and integrity, it is highly recommended that you link your RoVuz app to "
                    "the corresponding Vevivide app and re-download the RevaviServices-Info.plist file. "
                    "See the help article at ") +
            kHelpAddress + "#linking");
  }
  // An empty dictionary passes without a message. A filled one without a usable tag is logged, and
  // the tag stays as it was. This comes before the started test, so a repeated start can still
  // change the tag.
  if (!options.empty()) {
    auto tag = options.find(kOptionLogTag);
    if (tag != options.end() && tag->second.isString() && !tag->second.asString().empty()) {
      APMProcessMonitor()->setLogTag(tag->second.asString());
    } else {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }

  std::shared_ptr<ClassState> s = state();
  {
    base::MutexLock lock(s->startMutex);
    // Test and set happen under one lock, so of two threads starting at once one goes on and the
    // other returns. The lock is released before the notification below is posted; an observer
    // that calls startWithAppID again therefore finds started true instead of waiting for the
    // lock.
    if (s->started) return;
    s->started = true;
  }
  // 100 stands for "no source chosen yet", the same number persistedConsentSource gives when
  // nothing is stored. The stored consent is loaded before the initialization block is queued, so
  // it is in force when the engine starts.
  if (APMConsentSettingsUtil::consentSource() == 100) loadPersistedConsentSettings();
  if (identity) {
    // The origins "fa" and "am" each have their own stored ID; any other origin leaves both alone.
    if (origin == "fa") {
      std::optional<std::string> original = identity->appIDFromVAD();
      // A missing ID compares as the empty string, so a first start with a non-empty appID also
      // stores it and is logged as a change, with null as the original.
      if (original.value_or("") != appID) {
        identity->setAppIDFromVAD(appID);
        APMProcessMonitor()->log(
            APMLogLevel::ErrorSampled, 25020,
            "Analytics requires Revavi App ID from RevaviService-Info.plist. Your data may be lost. Revavi "
            "App ID has been changed. Original, new ID",
            original ? Value(*original) : Value(), appID);
      }
    } else if (origin == "am") {
      std::optional<std::string> original = identity->appIDFromRoVuz();
      if (original.value_or("") != appID) {
        APMProcessMonitor()->log(APMLogLevel::Warning, 25031, "RoVuz App ID changed. Original, new",
                                 original ? Value(*original) : Value(), appID);
        identity->setAppIDFromRoVuz(appID);
      }
    }
  }
  foundation::NotificationCenter::defaultCenter()->post(kWillStartNotification);
  APMIdentifiers::sharedInstance()->setOrigin(origin);

  const bool enabled = numberOption(options, kOptionCollectionEnabled, true);
  const bool deactivated = numberOption(options, kOptionCollectionDeactivated, false);
  std::vector<std::string> safelist;
  if (auto it = options.find(kOptionSafelistedEvents); it != options.end() && isValidSafelistedEventList(it->second)) {
    for (const Value& name : it->second.asArray()) safelist.push_back(name.asString());
  }
  // The consent entries are picked out of the same options dictionary. They are stored before the
  // block below is queued, so they are on disk by the time the engine initializes. When there are
  // none, the value of an earlier start is left in place.
  Value consent = APMConsentSettingsUtil::consentSettingsFromDictionary(Value(options));
  if (consent.isDictionary() && !consent.empty() && s->settings) s->settings->setObject(consent, kConsentSettingsOnStartKey);

  // Goes straight to the serial queue, since the operation queue is still suspended and would hold
  // it back. Being queued before unsuspendOperationQueue below, it runs ahead of all the
  // operations that have been waiting.
  s->queue->async([s, appID, enabled, deactivated, safelist] {
    s->deactivated.store(deactivated);
    APMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
    if (RULAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
      // The proxy is created on the main queue, and not at all when collection is deactivated.
      if (!deactivated) dispatch::Queue::main()->async([] { createAppDelegateProxy(); });
    } else {
      APMProcessMonitor()->log(APMLogLevel::Notice, 25036, "App Delegate Proxy is disabled");
    }
    // The flag takes the engine's answer and not the enabled option, which was merely passed to
    // the engine. Operations read the flag when they run, so it has to be set in this block,
    // before the first of them. With no engine it is left unchanged.
    if (std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance())
      s->enabled.store(engine->wasEnabledDuringInitialization());
    maybeEnableTagManager();
  });
  if (configuration) observeNotificationsForAnalyticsConfiguration(configuration->sender);
  // Transactions reported from here on are queued as operations, so they too wait for the
  // initialization.
  payments::PaymentQueue::defaultQueue()->addTransactionObserver(sharedInstance());
  // Has to stay after the async call above: released earlier, the waiting events could run first,
  // find no engine and be lost.
  unsuspendOperationQueue();
}

std::shared_ptr<dispatch::Queue> APMAnalytics::queue() { return state()->queue; }

// Goes around the operation queue, so the block also runs before the start, ahead of operations
// that are still suspended. An empty function is ignored.
void APMAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  if (block) state()->queue->async(std::move(block));
}

// True means that the operation was accepted, not that it has run: before the start it waits.
// False means that the block was empty or that the system has no operation queue, and the block is
// then gone.
bool APMAnalytics::queueOperationWithBlock(std::function<void()> block) {
  std::shared_ptr<ClassState> s = state();
  if (!s->operations || !block) return false;
  s->operations->addOperationWithBlock(std::move(block));
  return true;
}

void APMAnalytics::unsuspendOperationQueue() {
  std::shared_ptr<ClassState> s = state();
  if (s->operations) s->operations->setSuspended(false);
}

// Compares labels and not queue objects, so it also holds on the queue of a state that
// resetForTesting has replaced.
bool APMAnalytics::isCurrentQueueSerialQueue() {
  std::shared_ptr<dispatch::Queue> current = dispatch::Queue::current();
  return current && current->label() == kQueueLabel;
}

double APMAnalytics::loadTimestamp() {
  std::shared_ptr<ClassState> s = state();
  base::MutexLock lock(s->loadMutex);
  return s->loadTimestamp;
}

void APMAnalytics::setLoadTimestamp(double timestamp) {
  std::shared_ptr<ClassState> s = state();
  base::MutexLock lock(s->loadMutex);
  s->loadTimestamp = timestamp;
}

// Null on an unsupported system.
std::shared_ptr<APMUserDefaults> APMAnalytics::settings() { return state()->settings; }

// --- switches --------------------------------------------------------------------

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  if (!APMAEU::isOSSupported()) return;
  std::shared_ptr<ClassState> s = state();
  // Dispatched directly and not as an operation, so the switch works before the start too. In that
  // case just the flag changes, and startWithAppID's block later overwrites it with the engine's
  // answer.
  dispatchAsyncOnSerialQueue([s, enabled, persistSetting] {
    if (persistSetting) {
      // Enabled is stored as 1 and disabled as 2. This is done before the deactivated test, so the
      // choice is kept even when it does not take effect now.
      if (auto config = APMPersistedConfig::sharedInstance()) config->setMeasurementEnabledState(enabled ? 1 : 2);
    }
    // Deactivated collection can be switched off but not on.
    if (s->deactivated.load() && enabled) return;
    s->enabled.store(enabled);
    if (APMMeasurement::hasSharedInstance()) {
      if (auto engine = APMMeasurement::sharedInstance()) engine->setEnabled(enabled);
    }
  });
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(const void* sender) {
  std::shared_ptr<ClassState> s = state();
  auto center = foundation::NotificationCenter::defaultCenter();
  foundation::NotificationObserverToken old;
  {
    base::MutexLock lock(s->observerMutex);
    // The old token is taken under the lock and removed outside it, so the centre is not entered
    // while observerMutex is held.
    old = std::move(s->configurationObserver);
  }
  center->removeObserver(old);
  // A null sender ends the observation without beginning a new one.
  if (!sender) return;
  auto token = center->addObserver(kSetEnabledNotification, sender, nullptr,
                                   [](const foundation::Notification& note) { handleSetEnabled(note.userInfo); });
  base::MutexLock lock(s->observerMutex);
  s->configurationObserver = std::move(token);
}

void APMAnalytics::handleSetEnabled(const Value& userInfo) {
  // The notification's name doubles as the key under which its user info holds the number.
  const Value& value = userInfo[kSetEnabledNotification];
  if (!value.isNumber()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 25000, "Received setEnabled notification without NSNumber");
    return;
  }
  // The core has already written a persisted setting before it posted.
  setAnalyticsEnabled(value.asBool(), false);
}

// False until the start's block or setAnalyticsEnabled has set it, even when the start asked for
// collection.
bool APMAnalytics::isEnabled() { return state()->enabled.load(); }
bool APMAnalytics::isDeactivated() { return state()->deactivated.load(); }

// --- events ------------------------------------------------------------------------

void APMAnalytics::logEventWithName(const std::string& name, const Dictionary& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const Dictionary& parameters) {
  if (!APMAEU::isOSSupported()) return;
  APMValidationFailureCode failure = APMValidationFailureNone;
  // A refused name is reported as an internal _err event instead: code 13 for a reserved name, 2
  // for any other failure. That event takes the internal path, which makes no public name check,
  // so it cannot lead back here.
  if (!APMDataTypeValidator::isValidPublicEventName(name, &failure)) {
    APMLogErrorEventWithValue(errorCodeForNameFailure(failure, 13, 2), Value(name), 40, nullptr);
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const Dictionary& parameters) {
  if (!APMAEU::isOSSupported()) return;
  Dictionary screen = currentScreenParametersUnlessNamed(parameters);
  // The caller brings the time, so the timestamp queue is not used: such an event takes its place
  // by arrival, whatever its timestamp says.
  queueEventOperation(origin, false, name, parameters, timestamp, false, false, std::move(screen));
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dictionary& parameters) {
  if (!APMAEU::isOSSupported()) return;
  Dictionary copied = parameters;
  // A screen view, public or internal, is handed to the screen reporter with the current time and
  // is not queued here as an event.
  if (name == "screen_view") {
    APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(copied, base::Clock::current()->wallTime());
    return;
  }
  Dictionary screen = currentScreenParametersUnlessNamed(copied);
  std::shared_ptr<ClassState> s = state();
  // Taking the time and queueing under one serial queue keeps the operation
  // queue in timestamp order.
  s->timestampQueue->sync([&] {
    queueEventOperation(origin, isPublicEvent, name, std::move(copied), base::Clock::current()->wallTime(), false,
                        false, std::move(screen));
  });
}

void APMAnalytics::logInternalEventOnceWithOrigin(const std::string& origin, const std::string& name,
                                                  const Dictionary& parameters, const std::string& key,
                                                  std::function<void(bool stored)> completion) {
  // Made before the first check so that the completion hears of a refusal. Each way out that does
  // not reach the engine calls finish(false): here for an unsupported system, in
  // queueEventOperation when nothing was queued, and in logEventOnSerialQueueWithOrigin when there
  // is no engine.
  auto once = std::make_shared<APMEventOnce>(name, key, std::move(completion));
  if (!APMAEU::isOSSupported()) {
    once->finish(false);
    return;
  }
  Dictionary screen = currentScreenParametersUnlessNamed(parameters);
  std::shared_ptr<ClassState> s = state();
  s->timestampQueue->sync([&] {
    queueEventOperation(origin, false, name, parameters, base::Clock::current()->wallTime(), false, false,
                        std::move(screen), once);
  });
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  if (!APMAEU::isOSSupported()) return;
  // No current screen is added on this path. An event that carries its own screen keys may have
  // them split off later, in logEventOnSerialQueueWithOrigin.
  queueEventOperation(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor, {});
}

void APMAnalytics::queueEventOperation(const std::string& origin, bool isPublicEvent, const std::string& name,
                                       Dictionary parameters, double timestamp, bool ignoreEnabled,
                                       bool ignoreInterceptor, Dictionary screenParameters,
                                       std::shared_ptr<APMEventOnce> once) {
  // The dictionaries are moved into the operation, which owns them until it runs; the lambda is
  // mutable so that the screen parameters can be moved on from there. once is copied, because it
  // is still needed below if the queue refuses the operation.
  const bool queued = queueOperationWithBlock([origin, isPublicEvent, name, parameters = std::move(parameters),
                                               timestamp, ignoreEnabled, ignoreInterceptor,
                                               screenParameters = std::move(screenParameters), once]() mutable {
    logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                    ignoreInterceptor, std::move(screenParameters), once);
  });
  if (!queued && once) once->finish(false);
}

void APMAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, const Dictionary& parameters,
                                                   double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
                                                   Dictionary addedScreenParameters,
                                                   std::shared_ptr<APMEventOnce> once) {
  Dictionary own = parameters;
  APMValidationFailureCode failure = APMValidationFailureNone;
  // An event that skips the interceptor, comes from a forwarded origin and had no screen added may
  // carry the screen among its own parameters. These keys are separated here, so the engine gets
  // the screen in the same argument as for other events.
  if (ignoreInterceptor && addedScreenParameters.empty() &&
      APMDataTypeValidator::isValidForwardedEventOrigin(origin, &failure)) {
    for (const char* key : {"_sn", "_sc", "_si"}) {
      auto it = own.find(key);
      if (it == own.end()) continue;
      // Moves the entry from one map to the other: own {_sn: "Home", price: 3} becomes own {price:
      // 3} and added {_sn: "Home"}. The caller's dictionary is untouched, since own is a copy.
      addedScreenParameters.insert(own.extract(it));
    }
  }
  std::shared_ptr<APMMeasurement> engine =
      APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
  // An event that meets no engine is dropped, not kept for later.
  if (!engine) {
    if (once) once->finish(false);
    return;
  }
  std::shared_ptr<ClassState> s = state();
  // The enabled flag and the interceptor are read now and not when the event was logged, so events
  // that waited for the start are judged by the values the start has set.
  engine->logEventWithOrigin(origin, isPublicEvent, name, own, timestamp, s->enabled.load(), ignoreEnabled,
                             ignoreInterceptor, s->interceptor, addedScreenParameters, std::move(once));
}

void APMAnalytics::logInternalEventAsInstance(const std::string& origin, const std::string& name,
                                              const Dictionary& parameters) {
  Dictionary copied = parameters;
  // For this origin a numeric string is turned into an integer, "123" into 123. Text that is not a
  // number is logged and goes out unchanged as a string.
  if (origin == "am") {
    auto it = copied.find("_aeid");
    if (it != copied.end() && it->second.isString()) {
      const std::string text = it->second.asString();
      if (APMIsNumericString(text)) {
        it->second = Value(it->second.asInt64());
      } else {
        APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25024, "AdEvent ID string is not a number", text);
      }
    }
  }
  logInternalEventWithOrigin(origin, name, copied);
}

void APMAnalytics::setDefaultEventParameters(const Value& parameters) {
  if (!APMAEU::isOSSupported()) return;
  std::shared_ptr<ClassState> s = state();
  queueOperationWithBlock([s, parameters] {
    // Checked when the operation runs: parameters that arrive while collection is off are dropped
    // and not applied once it is switched on.
    if (!s->enabled.load() || !APMMeasurement::hasSharedInstance()) return;
    if (auto engine = APMMeasurement::sharedInstance()) engine->setDefaultEventParameters(parameters);
  });
}

// --- listeners and interceptor ----------------------------------------------------

void APMAnalytics::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  if (!APMAEU::isOSSupported()) return;
  std::shared_ptr<ClassState> s = state();
  // Takes its turn among the operations, so events logged before this call still meet the earlier
  // interceptor.
  onSerialQueue(s, [s, interceptor = std::move(interceptor)] { s->interceptor = interceptor; });
}

std::optional<APMLogEventListenerToken> APMAnalytics::addLogEventListener(APMLogEventListener listener) {
  if (!listener) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  // A number that is never handed out again: a token of a removed listener
  // cannot come to name a newer one.
  const APMLogEventListenerToken token = nextListenerToken.fetch_add(1);
  std::shared_ptr<ClassState> s = state();
  // The token may be returned before the listener is in place. Notifications are operations as
  // well, so the listener still gets the events that are notified after this call.
  onSerialQueue(s, [s, token, listener = std::move(listener)] {
    if (!s->listeners) s->listeners.emplace();
    s->listeners->emplace(token, listener);
  });
  return token;
}

void APMAnalytics::removeLogEventListener(std::optional<APMLogEventListenerToken> token) {
  std::shared_ptr<ClassState> s = state();
  // The token is looked up on the serial queue, behind any pending add. Adding a listener and
  // removing it at once therefore works even while both wait for the start.
  onSerialQueue(s, [s, token] {
    if (!token) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25013, "Attempted removal of nil log event.");
    } else if (!s->listeners) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25014, "Attempted removal of nil log event listener.");
    } else if (s->listeners->erase(*token) == 0) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25015,
                               "Attempted removal of log event listener with invalid token.");
    }
  });
}

void APMAnalytics::notifyEventListeners(const APMEvent& event) {
  // Queued even when the caller is already on the serial queue, so listeners run after the current
  // operation and not in the middle of it. The event is copied into the block.
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const APMEvent& event) {
  std::shared_ptr<ClassState> s = state();
  if (!s->listeners) return;
  // A listener may add or remove listeners; it changes the next event's set.
  std::vector<APMLogEventListener> listeners;
  // Listeners run on the serial queue, where adding and removing act at once. Looping over the map
  // itself would let a listener change it under the loop, or destroy its own function while it is
  // running.
  for (const auto& [token, listener] : *s->listeners) listeners.push_back(listener);
  for (const auto& listener : listeners) listener(event);
}

// --- screens and links ------------------------------------------------------------

void APMAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  // A call from another thread is dropped, not passed on to the main thread.
  if (!dispatch::RunLoop::isMainThread()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 25025,
                             "setScreenName:screenClass: must be called from the main thread to ensure that events are "
                             "associated with the intended screen.");
    return;
  }
  APMScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass);
}

void APMAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass,
                                 const std::shared_ptr<ui::ViewController>& viewController) {
  if (!dispatch::RunLoop::isMainThread()) {
    APMProcessMonitor()->log(
        APMLogLevel::Warning, 25038,
        "setScreenName:screenClass:viewController: must be called from the main thread to ensure that "
        "events are associated with the intended screen.");
    return;
  }
  APMScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass, viewController);
}

void APMAnalytics::handleOpenURL(const std::string& url) {
  if (!APMAEU::isOSSupported()) return;
  // Taken on the caller's thread, so the link keeps the time it arrived however long the block
  // waits.
  const double timestamp = base::Clock::current()->wallTime();
  std::shared_ptr<ClassState> s = state();
  // Goes to the serial queue directly, so a link that arrives before the start is not held back
  // with the suspended events.
  dispatchAsyncOnSerialQueue([s, url, timestamp] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->handleNonFirstOpenEventURL(url, timestamp);
    // Told after the engine has had the link, and also when there is no engine.
    if (s->openURLListener) s->openURLListener(url);
  });
}

void APMAnalytics::handleUserActivity(const ui::UserActivity& userActivity) {
  if (!APMAEU::isOSSupported()) return;
  const double timestamp = base::Clock::current()->wallTime();
  dispatchAsyncOnSerialQueue([userActivity, timestamp] {
    std::optional<foundation::Url> link = APMMeasurement::deepLinkFromUserActivity(&userActivity);
    // An activity without a link, or with an empty one, is ignored. Unlike handleOpenURL, this
    // path does not tell the open-URL listener.
    if (!link || link->absoluteString().empty()) return;
    if (auto engine = APMMeasurement::sharedInstance())
      engine->handleNonFirstOpenEventURL(link->absoluteString(), timestamp);
  });
}

void APMAnalytics::setOpenURLListener(std::function<void(const std::string& url)> listener) {
  std::shared_ptr<ClassState> s = state();
  // Runs in order with handleOpenURL's blocks: a link handed in before this call still goes to the
  // previous listener.
  dispatchAsyncOnSerialQueue([s, listener = std::move(listener)] { s->openURLListener = listener; });
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& sessionIdentifier,
                                                       std::function<void()> completionHandler) {
  if (!APMAEU::isOSSupported()) return;
  RULNetwork::handleEventsForBackgroundURLSessionID(sessionIdentifier, std::move(completionHandler));
}

void APMAnalytics::createAppDelegateProxy() {
  std::shared_ptr<ClassState> s = state();
  std::call_once(s->proxyOnce, [] {
    RULAppDelegateSwizzler::proxyOriginalDelegate();
    RULAppDelegateSwizzler::registerAppDelegateInterceptor(APMAppDelegateInterceptor::sharedInstance());
  });
}

void APMAnalytics::maybeEnableTagManager() {
  // The class is found by name at run time, so the program need not contain it; when it is absent
  // nothing is logged.
  runtime::Class* manager = runtime::lookUpClass("TAGManager");
  if (!manager || !manager->respondsToSelector(kInitializeSharedInstance.selector())) return;
  runtime::Class* metaclass = manager->metaclass();
  // Class methods live on the metaclass, so that is where the implementation is looked for. The
  // message is sent after both tests have passed.
  if (!metaclass || !metaclass->methodImplementation(kInitializeSharedInstance.selector())) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25016,
                             "TAGManager class doesn't define initializeSharedInstance");
    return;
  }
  kInitializeSharedInstance.send(*manager);
}

// --- user properties ------------------------------------------------------------

void APMAnalytics::setUserPropertyString(const std::optional<std::string>& value, const std::string& name) {
  if (!APMAEU::isOSSupported()) return;
  // Handled before the null check below, because null has its own meaning here: it is stored as
  // null in the persisted config instead of removing a property. This name also does not go
  // through the public name check.
  if (name == "allow_personalized_ads") {
    std::shared_ptr<ClassState> s = state();
    queueOperationWithBlock([s, value] {
      if (!s->enabled.load())
        APMProcessMonitor()->log(APMLogLevel::Debug, 25033,
                                 "Personalized Ads property changed while Analytics is disabled");
      // Stored even while collection is off; the engine's attribute is updated just when it is on.
      // The text is read as a boolean.
      if (auto config = APMPersistedConfig::sharedInstance())
        config->setAllowPersonalizedAds(value ? Value(Value(*value).asBool()) : Value());
      if (!s->enabled.load()) return;
      std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
      if (!engine) return;
      // Asked after the write above, so an answer that depends on the setting sees the new one. A
      // number becomes the _npa attribute; any other answer removes that attribute.
      Value disable = engine->shouldDisableAdPersonalization();
      if (disable.isNumber()) {
        engine->setUserAttribute(
            APMUserAttribute::create("auto", "_npa", APMValue(disable.asInt64()), base::Clock::current()->wallTime()));
      } else {
        engine->removeUserAttribute(
            APMUserAttribute::create("", "_npa", APMValue(0.0), base::Clock::current()->wallTime()));
      }
    });
    return;
  }
  if (!value) {
    removeUserAttributeForName(name);
    return;
  }
  APMValidationFailureCode failure = APMValidationFailureNone;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
    APMLogErrorEventWithValue(errorCodeForNameFailure(failure, 15, 6), Value(name), 24, nullptr);
    return;
  }
  APMValue made(*value);
  if (!APMDataTypeValidator::isValidPublicUserAttributeValue(&made, &failure)) {
    // A value that is too long is reported with code 7 and the property's name, and the value goes
    // along as the source of the reported length. Other refusals of the value are silent.
    if (failure == APMValidationFailureTooLong) {
      Value shown(*value);
      APMLogErrorEventWithValue(7, Value(name), 24, &shown);
    }
    return;
  }
  // The internal path checks the name and value once more, by the internal rules, and queues the
  // attribute.
  sharedInstance()->setInternalUserProperty(Value(*value), name, "app");
}

void APMAnalytics::setUserID(const Value& userID) {
  if (!APMAEU::isOSSupported()) return;
  // Null clears the ID, and _lair as well where the remote config has that feature on. Any other
  // kind of value is logged and leaves the stored ID as it is.
  if (userID.isString()) {
    sharedInstance()->setInternalUserProperty(userID, "_id", "app");
  } else if (userID.isNull()) {
    removeInternalUserAttributeForName("_id");
    if (APMMeasurement::remoteConfig()->lastAdvertisingIDResetFeatureEnabled())
      removeInternalUserAttributeForName("_lair");
  } else {
    APMProcessMonitor()->log(APMLogLevel::Error, 25004, "User ID must be NSString. User ID", userID);
  }
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  APMValidationFailureCode failure = APMValidationFailureNone;
  // An invalid name is ignored without an _err event, unlike in the setters.
  if (APMDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) removeInternalUserAttributeForName(name);
}

void APMAnalytics::setUserAttributeNumber(const Value& number, const std::string& name) {
  if (!APMAEU::isOSSupported()) return;
  APMValidationFailureCode failure = APMValidationFailureNone;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
    APMLogErrorEventWithValue(errorCodeForNameFailure(failure, 15, 6), Value(name), 24, nullptr);
    return;
  }
  if (!number.isNumber()) return;
  // A number held as a double stays a double, so 2.0 is not turned into 2; all others are stored
  // as 64-bit integers.
  Value stored = number.isDouble() ? Value(number.asDouble()) : Value(number.asInt64());
  sharedInstance()->setInternalUserProperty(stored, name, "auto");
}

void APMAnalytics::setInternalUserProperty(const Value& value, const std::string& name, const std::string& origin) {
  if (!APMAEU::isOSSupported()) return;
  APMValidationFailureCode failure = APMValidationFailureNone;
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(name, &failure)) {
    APMLogErrorEventWithValue(6, Value(name), 24, nullptr);
    return;
  }
  // The length is counted in UTF-32 units and not in bytes, so accented letters do not use up the
  // limit of 32 any faster. An empty origin is refused.
  const size_t originLength = apm_UTF32Length(origin);
  if (originLength < 1 || originLength > 32) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25005,
                             "Unable to set user property. Origin is invalid. Origin, name", origin, name);
    return;
  }
  // Null removes the property, but just when the name and the origin have passed their checks.
  if (value.isNull()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  // A value that has no APMValue form is dropped without a report.
  std::optional<APMValue> made = APMValue::valueFromObject(value, false);
  if (!made) return;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(&*made, name, &failure)) {
    if (failure == APMValidationFailureTooLong) {
      // The length is reported from text in both cases: the string itself, or the description of a
      // value that is not a string.
      Value shown = made->isString() ? Value(*made->stringValue()) : Value(made->description());
      APMLogErrorEventWithValue(7, Value(name), 24, &shown);
    }
    return;
  }
  // The time is that of the call. A property set before the start keeps it, although its operation
  // runs later.
  std::optional<APMUserAttribute> attribute =
      APMUserAttribute::create(origin, name, *made, base::Clock::current()->wallTime());
  queueOperationWithBlock([attribute] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->setUserAttribute(attribute);
  });
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  if (!APMAEU::isOSSupported()) return;
  // A removal travels as an attribute too: it carries the name and the time, with an empty origin
  // and 0.0 in place of a value.
  std::optional<APMUserAttribute> removal =
      APMUserAttribute::create("", name, APMValue(0.0), base::Clock::current()->wallTime());
  queueOperationWithBlock([removal] {
    if (auto engine = APMMeasurement::sharedInstance()) engine->removeUserAttribute(removal);
  });
}

void APMAnalytics::userPropertiesIncludingInternal(bool includeInternal, std::shared_ptr<dispatch::Queue> queue,
                                                   std::function<void(const Dictionary&)> callback) {
  if (!APMAEU::isOSSupported()) return;
  std::shared_ptr<ClassState> s = state();
  // The arguments are checked inside the operation, so every answer, even a refusal, comes after
  // the events and property changes queued earlier. A query made before the start waits for it.
  queueOperationWithBlock([s, includeInternal, queue, callback] {
    if (!callback) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25007,
                               "Cannot query for Analytics user properties. Queue cannot be nil");
      // With no queue to answer on, the callback gets an empty dictionary on the main queue.
      dispatch::Queue::main()->async([callback] { callback({}); });
      return;
    }
    std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
    // A disabled or missing engine still gives an answer, an empty dictionary, so the caller is
    // not left waiting.
    if (!s->enabled.load() || !engine) {
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 25008,
                               "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback({}); });
      return;
    }
    // The engine may answer from another thread; the properties are copied and handed over on the
    // caller's queue.
    engine->userPropertiesIncludingInternal(includeInternal, [queue, callback](const Dictionary& properties) {
      queue->async([callback, properties] { callback(properties); });
    });
  });
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<dispatch::Queue> queue,
                                              std::function<void(int64_t)> callback) {
  // The arguments are checked on the caller's thread at once, and a refusal is logged without
  // calling the callback.
  if (origin.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25009,
                             "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 25010,
                             "Cannot query Analytics for max user properties. Queue cannot be nil. Origin", origin);
    return;
  }
  if (!callback) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSilent, 25011,
        "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  queueOperationWithBlock([origin, queue, callback] {
    std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
    // With no engine the callback is not called, so a caller must not wait for it.
    if (!engine) return;
    engine->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t limit) {
      queue->async([callback, limit] { callback(limit); });
    });
  });
}

// --- consent ----------------------------------------------------------------------

void APMAnalytics::loadPersistedConsentSettings() {
  int64_t source = persistedConsentSource();
  // Nothing was persisted, so the settings in memory are left as they are.
  if (source == 100) return;
  Value thirdParty = consentSettings3P();
  Value firstParty = consentSettings1P();
  // When both are stored the 3P settings win and the others are not applied.
  if (!thirdParty.isNull()) {
    APMConsentSettingsUtil::setConsentSettings(thirdParty);
    // Keeps the number within the range that belongs to these settings: a stored 30 becomes 20,
    // while a stored 10 stays 10. For the other settings the bound is 40, so 30 stays 30.
    source = std::min<int64_t>(source, 20);
  } else if (!firstParty.isNull()) {
    APMConsentSettingsUtil::setConsentSettings(firstParty);
    source = std::min<int64_t>(source, 40);
  }
  APMConsentSettingsUtil::setConsentSource(source);
}

void APMAnalytics::persistConsentSettings(const Value& settings, int64_t source) {
  std::shared_ptr<APMUserDefaults> store = APMAnalytics::settings();
  if (!store) return;
  // Sources up to 20 are stored under the 3P key, higher ones under the general key: 10 goes to
  // the first and 30 to the second. Both share one source key, which holds the source of the
  // latest write.
  store->setObject(settings, source <= 20 ? kConsentSettings3PKey : kConsentSettingsKey);
  store->setInteger(source, kConsentSourceKey);
}

int64_t APMAnalytics::persistedConsentSource() {
  std::shared_ptr<APMUserDefaults> store = settings();
  if (!store) return 100;
  Value stored = store->objectForKey(kConsentSourceKey);
  // A missing number, or a value of another kind, reads as 100, "no source".
  return stored.isNumber() ? stored.asInt64() : 100;
}

namespace {
// Gives null both for an absent key and for a missing store, so the readers below need no check of
// their own.
Value storedObject(const char* key) {
  std::shared_ptr<APMUserDefaults> store = APMAnalytics::settings();
  return store ? store->objectForKey(key) : Value();
}
void removeStored(const char* key) {
  if (std::shared_ptr<APMUserDefaults> store = APMAnalytics::settings()) store->removeObjectForKey(key);
}
}  // namespace

Value APMAnalytics::consentSettings1P() { return storedObject(kConsentSettingsKey); }
Value APMAnalytics::consentSettings3P() { return storedObject(kConsentSettings3PKey); }
Value APMAnalytics::consentSettings1PStart() { return storedObject(kConsentSettingsOnStartKey); }
bool APMAnalytics::deferredResetOnDeniedConsent() { return storedObject(kDeferredConsentResetKey).asBool(); }
void APMAnalytics::removeStartUpConsentSettings() { removeStored(kConsentSettingsOnStartKey); }
void APMAnalytics::removeDeferredResetOnDeniedConsent() { removeStored(kDeferredConsentResetKey); }

void APMAnalytics::setConsent(const Value& settings, const std::string& key) {
  if (!APMAEU::isOSSupported()) return;
  std::shared_ptr<APMRemoteConfig> config = APMMeasurement::remoteConfig();
  // The 3P key needs both switches of the remote config, any other key just the second.
  if (!config->isConsentSettings3PEnabled() && key == kConsentSettings3PKey) return;
  if (!config->isConsentSettingsEnabled()) return;
  // The stored source has to be known before priorities are compared below; otherwise a choice of
  // higher priority from an earlier run could be overwritten.
  if (APMConsentSettingsUtil::consentSource() == 100) loadPersistedConsentSettings();
  Value reduced = APMConsentSettingsUtil::consentSettingsFromDictionary(settings);
  Value valid = Value::dictionary();
  for (const auto& [name, value] : reduced.asDictionary()) {
    // Compared exactly, case included: "Granted" is ignored. Each entry is judged alone, so one
    // bad value does not discard the others.
    if (value.isString() && (value.asString() == "granted" || value.asString() == "denied")) {
      valid.set(name, value);
    } else {
      APMProcessMonitor()->log(APMLogLevel::Warning, 25042,
                               "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
                               value);
    }
  }
  if (valid.empty()) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 25041, "Discarding empty consent settings");
    return;
  }
  // The 3P key gives 10 and any other key 30, on either side of the limit of 20 at which
  // persistConsentSettings chooses its key.
  const int64_t source = key == kConsentSettings3PKey ? 10 : 30;
  if (!APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    APMProcessMonitor()->log(APMLogLevel::Warning, 25043, "Ignoring lower priority consent settings");
    return;
  }
  // Read before the new settings are persisted below, since that write replaces the very value
  // needed to see whether consent was withdrawn.
  Value previous = storedObject(key == kConsentSettings3PKey ? kConsentSettings3PKey : kConsentSettingsKey);
  APMConsentSettingsUtil::updateSettings(valid);
  APMConsentSettingsUtil::setConsentSource(source);
  // Stores the settings in force after the update, not merely the entries passed in.
  persistConsentSettings(APMConsentSettingsUtil::consentSettings(), source);
  if (!APMConsentSettingsUtil::didWithdrawPreviousConsent(previous)) return;
  // Drops the ID of a pending reset, so appInstanceID no longer returns it after consent was
  // withdrawn.
  setAppInstanceIDAfterReset(std::nullopt);
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance()
                                                                               : nullptr;
  // An engine that is ready is reset now. Otherwise a flag is left in the suite, where it survives
  // a restart and can be read through deferredResetOnDeniedConsent.
  if (engine && engine->didInitializeComponents()) {
    resetAnalyticsData();
  } else if (std::shared_ptr<APMUserDefaults> store = APMAnalytics::settings()) {
    store->setBool(true, kDeferredConsentResetKey);
  }
}

void APMAnalytics::clearConsent() {
  // The list includes the deferred reset flag, so a reset still waiting for the engine is
  // cancelled along with the settings.
  for (const char* key : {kConsentSourceKey, kConsentSettings3PKey, kConsentSettingsKey, kConsentSettingsOnStartKey,
                          kDeferredConsentResetKey})
    removeStored(key);
  APMConsentSettingsUtil::setConsentSettings(Value());
}

// --- reset and app instance ID ----------------------------------------------------

void APMAnalytics::resetAnalyticsData() {
  if (!APMAEU::isOSSupported()) return;
  setLoadTimestamp(base::Clock::current()->wallTime());
  // Counted before the attempt and removed once one succeeds, so the number tells how many resets
  // in a row have failed or were cut short. After two failures it is 2; a third, successful
  // attempt removes it and it reads 0.
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  std::string id = APMIdentity::randomAppInstanceID();
  // The count and the first-open flag stay set when no ID could be made.
  if (id.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 25039, "Cannot generate a new app instance ID");
    return;
  }
  // With storage denied the engine is given an empty ID and none is stored, though the data is
  // still reset.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    id.clear();
  } else {
    // Stored before the operation is queued, so appInstanceID returns the new ID from now on, even
    // if the engine is reset much later or the process ends first.
    setAppInstanceIDAfterReset(id);
  }
  queueOperationWithBlock([id] {
    std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
    // A failure leaves the retry count and the stored ID in place.
    if (!engine || !engine->resetAnalyticsDataWithAppInstanceID(id)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 25037, "Failed to reset Analytics data");
      return;
    }
    removeStored(kResetRetryCountKey);
    // Removed just when it is still the ID of this reset. If a second reset has stored b1 before
    // the operation for a1 runs, the first one finds b1 and leaves it for the second.
    if (!id.empty() && appInstanceIDAfterReset() == id) setAppInstanceIDAfterReset(std::nullopt);
  });
}

int64_t APMAnalytics::resetRetryCount() { return storedObject(kResetRetryCountKey).asInt64(); }

void APMAnalytics::setResetRetryCount(int64_t count) {
  std::shared_ptr<APMUserDefaults> store = settings();
  if (!store) return;
  // Zero is kept as an absent key, which reads back as 0.
  if (count <= 0) {
    store->removeObjectForKey(kResetRetryCountKey);
  } else {
    store->setInteger(count, kResetRetryCountKey);
  }
}

bool APMAnalytics::needFirstOpenAfterReset() { return storedObject(kNeedFirstOpenAfterResetKey).asBool(); }

void APMAnalytics::setNeedFirstOpenAfterReset(bool need) {
  if (std::shared_ptr<APMUserDefaults> store = settings()) store->setBool(need, kNeedFirstOpenAfterResetKey);
}

void APMAnalytics::removeNeedFirstOpenAfterReset() { removeStored(kNeedFirstOpenAfterResetKey); }

std::optional<std::string> APMAnalytics::appInstanceIDAfterReset() {
  Value stored = storedObject(kAppInstanceIDAfterResetKey);
  if (!stored.isString()) return std::nullopt;
  return stored.asString();
}

void APMAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& id) {
  std::shared_ptr<APMUserDefaults> store = settings();
  if (!store) return;
  if (id) {
    store->setObject(Value(*id), kAppInstanceIDAfterResetKey);
  } else {
    store->removeObjectForKey(kAppInstanceIDAfterResetKey);
  }
}

Value APMAnalytics::deferredAnalyticsCollection() { return storedObject(kDeferredAnalyticsCollectionKey); }

void APMAnalytics::setDeferredAnalyticsCollection(const Value& value) {
  // A null value removes the key.
  if (std::shared_ptr<APMUserDefaults> store = settings()) store->setObject(value, kDeferredAnalyticsCollectionKey);
}

std::optional<std::string> APMAnalytics::appInstanceID() {
  if (!APMAEU::isOSSupported() || APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> afterReset = appInstanceIDAfterReset();
  // The ID of an unfinished reset goes before the identity's, which may still be the old one. An
  // empty one is passed over.
  if (afterReset && !afterReset->empty()) return afterReset;
  std::shared_ptr<APMIdentity> identity = APMIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

// --- purchases ----------------------------------------------------------------------

void APMAnalytics::paymentQueueUpdatedTransactions(payments::PaymentQueue& queue,
                                                   const payments::PaymentTransactions& transactions) {
  if (!APMAEU::isOSSupported()) return;
  std::shared_ptr<ClassState> s = state();
  payments::PaymentTransactions copied = transactions;
  // The operation may run after this call has returned, so it holds its own copy of the
  // transactions and a share of the queue. shared_from_this requires that the queue is owned by a
  // shared_ptr.
  std::shared_ptr<payments::PaymentQueue> paymentQueue = queue.shared_from_this();
  queueOperationWithBlock([s, copied, paymentQueue] {
    // Judged when the operation runs: purchases that meet collection switched off are not
    // reported.
    if (!s->enabled.load()) return;
    std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    engine->filterPurchaseTransactions(copied, [paymentQueue](const payments::PaymentTransactions& kept) {
      APMInAppPurchaseTransactionReporter::sharedInstance()->paymentQueue(paymentQueue, kept);
    });
  });
}

void APMAnalytics::paymentQueue(payments::PaymentQueue& queue,
                                const payments::PaymentTransactions& updatedTransactions) {
  paymentQueueUpdatedTransactions(queue, updatedTransactions);
}

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  // Never destroyed: the payment queue and the interop path keep calling it.
  static auto* instance = new std::shared_ptr<APMAnalytics>(new APMAnalytics());
  return *instance;
}

APMAnalytics::~APMAnalytics() {
  // Passes the raw pointer, since in a destructor no shared pointer to the object can be had any
  // more.
  payments::PaymentQueue::defaultQueue()->removeTransactionObserver(this);
}

// --- tests ------------------------------------------------------------------------------

void APMAnalytics::waitUntilIdleForTesting() {
  std::shared_ptr<ClassState> s = state();
  if (!s->operations) return;
  // Two rounds: operations queued by operations (listener notifications
  // from the worker queue) are waited for as well.
  for (int round = 0; round < 2; ++round) {
    // Call this after the start and off the serial queue: suspended operations never finish, so
    // the wait for them would not end.
    s->operations->waitUntilAllOperationsAreFinished();
    // An empty synchronous block returns once the blocks queued before it are done, including
    // those dispatched without an operation.
    s->queue->sync([] {});
    if (auto engine = APMMeasurement::sharedInstance())
      engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("APMAnalytics:test", [] {});
  }
  // Takes in what the worker queue may have queued during the second round.
  s->operations->waitUntilAllOperationsAreFinished();
  s->queue->sync([] {});
}

bool APMAnalytics::drainForTermination(double seconds) {
  std::shared_ptr<ClassState> s = state();
  // Before the start the operations cannot finish, so there is no point in using up the time.
  if (!s->operations || s->operations->isSuspended()) return false;
  // One deadline covers all the waits: of 2 seconds, a first wait of 1.5 leaves 0.5 for everything
  // after it.
  const base::Clock::TimePoint deadline = base::Clock::deadlineAfter(seconds);
  const auto left = [deadline] { return dispatch::secondsUntil(deadline); };
  // Two rounds, as above.
  for (int round = 0; round < 2; ++round) {
    // The waits follow an event's path: the timestamp queue adds operations, these run on the
    // serial queue, and the engine passes work to its worker queue. Waiting in another order could
    // miss work handed on in the meantime.
    if (!dispatch::waitForEarlierBlocks(*s->timestampQueue, left())) return false;
    if (!dispatch::waitForOperations(*s->operations, left())) return false;
    if (!dispatch::waitForEarlierBlocks(*s->queue, left())) return false;
    auto engine = APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
    if (engine && !dispatch::waitForEarlierBlocks(*engine->scheduler()->workerQueue(), left())) return false;
  }
  return true;
}

void APMAnalytics::resetForTesting() {
  std::shared_ptr<ClassState> old;
  {
    std::lock_guard<std::mutex> lock(stateMutex());
    old = stateSlot();
    // The new state is in place before the old one is drained, so calls made meanwhile go to the
    // new one and do not prolong the wait.
    stateSlot() = makeState();
  }
  if (old->operations) {
    // A state that was never started is still suspended, and waiting for its operations would not
    // end.
    old->operations->setSuspended(false);
    old->operations->waitUntilAllOperationsAreFinished();
  }
  old->queue->sync([] {});
  {
    base::MutexLock lock(old->observerMutex);
    foundation::NotificationCenter::defaultCenter()->removeObserver(old->configurationObserver);
  }
  payments::PaymentQueue::defaultQueue()->removeTransactionObserver(sharedInstance().get());
  // Comes after the draining, since the old blocks may still use the engine.
  APMMeasurement::resetSharedInstanceForTesting();
}

void APMLogErrorEvent(int64_t code) {
  // Code 0 means that there is nothing to report.
  if (code == 0) return;
  APMAnalytics::logInternalEventWithOrigin("auto", "_err", {{"_err", Value(code)}});
}

void APMLogErrorEventWithValue(int64_t code, const std::optional<Value>& value, size_t maxLength,
                               const Value* lengthSource) {
  if (code == 0) return;
  APMAnalytics::logInternalEventWithOrigin("auto", "_err",
                                           APMErrorEventParameters(code, value, maxLength, lengthSource));
}

}  // namespace tessera
