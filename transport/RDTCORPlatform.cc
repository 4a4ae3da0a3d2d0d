/*
 * Follows the platform's application notifications and the state of the default network route, and
 * hands both to the transport in its own terms. RDTCORApplication turns each platform notification
 * into the transport's own, and reaches the platform's application class through runtime messages
 * to begin and end background tasks. RDTCORReachability keeps two flag words, the reading made at
 * creation and the last change reported, and lets the change win once there is one. Both are
 * updated here in blocks on one serial queue, so change handlers see changes in order.
 */
#include "transport/RDTCORPlatform.h"

#include <cstring>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/net/Reachability.h"
#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "platform/ui/ApplicationNotifications.h"
#include "transport/RDTCORConsoleLogger.h"

namespace tessera {

// ---- RDTCORApplication ------------------------------------------------------

std::shared_ptr<RDTCORApplication> RDTCORApplication::sharedApplication() {
  static std::shared_ptr<RDTCORApplication> shared = std::make_shared<RDTCORApplication>();
  return shared;
}

void RDTCORApplication::load() {
  RDTCORLogDebug(
      "RDT is initializing. Please note that if you quit the app via the debugger and not through a lifecycle "
      "event, event data will remain on disk but storage won't have a reference to them since the singleton "
      "wasn't saved to disk.");
  (void)sharedApplication();
}

RDTCORApplication::RDTCORApplication() {
  auto center = foundation::NotificationCenter::defaultCenter();
  // The handlers hold no reference: the shared instance lives for the
  // process, and any other one stops observing when it goes.
  observers_.push_back(center->addObserver(ui::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                                           [this](const foundation::Notification&) {
                                             applicationDidEnterBackground();
                                           }));
  observers_.push_back(center->addObserver(ui::kApplicationWillEnterForegroundNotification, nullptr, nullptr,
                                           [this](const foundation::Notification&) {
                                             applicationWillEnterForeground();
                                           }));
  observers_.push_back(center->addObserver(ui::kApplicationWillTerminateNotification, nullptr, nullptr,
                                           [this](const foundation::Notification&) { applicationWillTerminate(); }));
}

RDTCORApplication::~RDTCORApplication() {
  auto center = foundation::NotificationCenter::defaultCenter();
  for (const auto& observer : observers_) center->removeObserver(observer);
}

void RDTCORApplication::applicationDidEnterBackground() {
  // The flag is set before the post, so an observer that asks isRunningInBackground() while
  // handling the notification gets the new state.
  isRunningInBackground_.store(true);
  RDTCORLogDebug("RDTCORPlatform is sending a notif that the app is backgrounding.");
  foundation::NotificationCenter::defaultCenter()->post(kRDTCORApplicationDidEnterBackgroundNotification);
}

void RDTCORApplication::applicationWillEnterForeground() {
  isRunningInBackground_.store(false);
  RDTCORLogDebug("RDTCORPlatform is sending a notif that the app is foregrounding.");
  foundation::NotificationCenter::defaultCenter()->post(kRDTCORApplicationWillEnterForegroundNotification);
}

void RDTCORApplication::applicationWillTerminate() {
  RDTCORLogDebug("RDTCORPlatform is sending a notif that the app is terminating.");
  foundation::NotificationCenter::defaultCenter()->post(kRDTCORApplicationWillTerminateNotification);
}

bool RDTCORApplication::isAppExtension() {
  // Trailing slashes are dropped before the comparison, down to a lone "/": "/Apps/Share.appex/"
  // becomes "/Apps/Share.appex" and counts as an extension.
  std::string path = system::Bundle::main()->bundlePath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string suffix = ".appex";
  // The length test has to come first: for a 4-character path, 4 - 6 would wrap round as an
  // unsigned number and compare would throw std::out_of_range.
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What comes back is the class itself, not an application object, and the task messages are sent
// to it. It is looked up by name, so a process without the class gets null and does without
// background tasks.
runtime::RuntimeObject* RDTCORApplication::sharedApplicationForBackgroundTask() {
  if (isAppExtension()) return nullptr;
  runtime::Class* cls = runtime::lookUpClass("UIApplication");
  if (!cls || !cls->respondsToSelector("sharedApplication")) return nullptr;
  return cls;
}

RDTCORBackgroundIdentifier RDTCORApplication::beginBackgroundTaskWithName(const std::string& name,
                                                                          std::function<void()> handler) {
  runtime::RuntimeObject* application = sharedApplicationForBackgroundTask();
  // With no class to ask, or one that doesn't answer the message, the caller gets 0 and the
  // handler is dropped without being run.
  if (!application || !application->respondsToSelector(kRDTCORBeginBackgroundTaskMessage.selector())) {
    return RDTCORBackgroundIdentifierInvalid;
  }
  RDTCORBackgroundIdentifier identifier = kRDTCORBeginBackgroundTaskMessage.send(*application, name, std::move(handler));
  if (identifier != RDTCORBackgroundIdentifierInvalid) {
    RDTCORLogDebug("Creating background task with name:%s bgID:%ld", name.c_str(), static_cast<long>(identifier));
  }
  return identifier;
}

void RDTCORApplication::endBackgroundTask(RDTCORBackgroundIdentifier identifier) {
  if (identifier == RDTCORBackgroundIdentifierInvalid) return;
  RDTCORLogDebug("Ending background task with ID:%ld was successful", static_cast<long>(identifier));
  runtime::RuntimeObject* application = sharedApplicationForBackgroundTask();
  if (application && application->respondsToSelector(kRDTCOREndBackgroundTaskMessage.selector())) {
    kRDTCOREndBackgroundTaskMessage.send(*application, identifier);
  }
}

// ---- reachability ---------------------------------------------------------

bool RDTCORFlagsAllowConnection(uint32_t flags) {
  return (flags & net::kNetworkReachabilityFlagsReachable) != 0 &&
         (flags & net::kNetworkReachabilityFlagsConnectionRequired) == 0;
}

bool RDTCORFlagsOnCellular(uint32_t flags) { return (flags & net::kNetworkReachabilityFlagsIsWWAN) != 0; }

namespace {

void reachabilityChanged(net::NetworkReachability*, uint32_t flags, void*) {
  RDTCORLogDebug("Reachability changed, new flags: %u", flags);
  RDTCORReachability::sharedInstance()->setCallbackFlags(flags);
}

}  // namespace

std::shared_ptr<RDTCORReachability> RDTCORReachability::sharedInstance() {
  static std::shared_ptr<RDTCORReachability> shared = std::make_shared<RDTCORReachability>();
  return shared;
}

RDTCORReachability::RDTCORReachability() {
  reachabilityRef_ = net::NetworkReachabilityCreateForDefaultRoute();
  reachabilityQueue_ = dispatch::Queue::createSerial("zoz.revavi.RDTCORReachability");
  // The callback first: the first answer, with the flags of the moment,
  // follows the scheduling at once, and would find no callback to take it
  // (a failed first reading would then stand until the network changed).
  if (!net::NetworkReachabilitySetCallback(reachabilityRef_, &reachabilityChanged, nullptr)) {
    RDTCORLogWarning(kRDTCORMCWReachabilityFailed, "The reachability callback wasn't set.");
  }
  if (!net::NetworkReachabilitySetDispatchQueue(reachabilityRef_, reachabilityQueue_)) {
    RDTCORLogWarning(kRDTCORMCWReachabilityFailed, "The reachability queue wasn't set.");
  }
  // Queued ahead of any block a caller can add, so currentFlags() and addChangeHandler() find the
  // reading done. The constructor must not wait for this queue: a callback that arrives while the
  // shared instance is being made holds the queue in sharedInstance() until the constructor
  // returns.
  reachabilityQueue_->async([this] { flags_ = readCurrentFlags(); });
}

RDTCORReachability::~RDTCORReachability() {
  if (reachabilityRef_) net::NetworkReachabilityRelease(reachabilityRef_);
}

// A failed reading gives 0, which counts as no network until a change is reported.
uint32_t RDTCORReachability::readCurrentFlags() {
  uint32_t flags = 0;
  if (!net::NetworkReachabilityGetFlags(reachabilityRef_, &flags)) {
    RDTCORLogDebug("Determining reachability failed.");
    return 0;
  }
  return flags;
}

void RDTCORReachability::setCallbackFlags(uint32_t flags) {
  auto store = [this, flags] {
    // An empty callbackFlags_ equals no number, so the first change is stored even when it is 0.
    // With a reading of 2 and a first change of 0, effectiveFlags() goes from 2 to 0; a second 0
    // stops here and no handler runs.
    if (callbackFlags_ == flags) return;
    callbackFlags_ = flags;
    const uint32_t current = effectiveFlags();
    // Each handler runs once per stored change and is dropped when it returns false. It may call
    // addChangeHandler() from here, since that only queues a block and leaves the vector alone
    // during the walk.
    std::erase_if(changeHandlers_,
                  [current](const std::function<bool(uint32_t)>& handler) { return !handler(current); });
  };
  // The platform's callback arrives on this queue already, and a sync from a serial queue onto
  // itself would never return.
  if (reachabilityQueue_->isCurrent()) {
    store();
  } else {
    reachabilityQueue_->sync(store);
  }
}

void RDTCORReachability::addChangeHandler(std::function<bool(uint32_t flags)> handler) {
  reachabilityQueue_->async([this, handler = std::move(handler)]() mutable {
    // The handler runs before it is stored, so one that returns false the first time is never
    // kept. Changes are stored on the same queue, so none can slip in between this call and the
    // push.
    if (handler(effectiveFlags())) changeHandlers_.push_back(std::move(handler));
  });
}

uint32_t RDTCORReachability::currentFlags() {
  std::shared_ptr<RDTCORReachability> shared = sharedInstance();
  uint32_t result = 0;
  // The sync waits for the blocks queued earlier, the constructor's reading among them, and result
  // stays alive for the block that captures it by reference.
  shared->reachabilityQueue_->sync([&] {
    result = shared->effectiveFlags();
    RDTCORLogDebug("Initial reachability flags determined: %u", result);
  });
  return result;
}

const std::string& RDTCORHardwareModelString() {
  static const std::string model = system::deviceModel();
  return model;
}

}  // namespace tessera
