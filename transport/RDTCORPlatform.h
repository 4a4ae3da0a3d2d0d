// What the event transport needs of the platform: whether the application is
// in the background (RDTCORApplication, which also turns the platform's
// life-cycle notifications into the transport's own three and hands out
// background tasks), whether and how the network can be reached
// (RDTCORReachability) and the device's hardware model.
//
// Thread-safety: RDTCORApplication's notification handlers run on the thread
// that posts the platform notification; isRunningInBackground() may be read
// from any queue. Background tasks may be begun and ended from any thread.
// RDTCORReachability::currentFlags() may be called from any queue except the
// reachability queue itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Message.h"

namespace tessera::dispatch {
class Queue;
}
namespace tessera::net {
struct NetworkReachability;
}

namespace tessera {

// Posted on the default notification centre with no object.
inline constexpr const char* kRDTCORApplicationDidEnterBackgroundNotification =
    "RDTCORApplicationDidEnterBackgroundNotification";
inline constexpr const char* kRDTCORApplicationWillEnterForegroundNotification =
    "RDTCORApplicationWillEnterForegroundNotification";
inline constexpr const char* kRDTCORApplicationWillTerminateNotification =
    "RDTCORApplicationWillTerminateNotification";

// Identifies a background task; 0 means "no task".
using RDTCORBackgroundIdentifier = uint64_t;
inline constexpr RDTCORBackgroundIdentifier RDTCORBackgroundIdentifierInvalid = 0;

class RDTCORApplicationProtocol {
 public:
  virtual ~RDTCORApplicationProtocol() = default;
  // Asks the platform to keep the process running until the task is ended;
  // 0 when it cannot. The handler runs when the time granted runs out.
  virtual RDTCORBackgroundIdentifier beginBackgroundTaskWithName(const std::string& name,
                                                                 std::function<void()> expirationHandler) = 0;
  // Ends the task; 0 is ignored.
  virtual void endBackgroundTask(RDTCORBackgroundIdentifier identifier) = 0;
  virtual bool isRunningInBackground() const = 0;
};

// The messages the platform's application class (found by the name
// "UIApplication" in the runtime) answers when it grants background tasks.
inline constexpr runtime::Message<uint64_t(const std::string& name, std::function<void()> expirationHandler)>
    kRDTCORBeginBackgroundTaskMessage{"beginBackgroundTaskWithName:expirationHandler:"};
inline constexpr runtime::Message<void(uint64_t identifier)> kRDTCOREndBackgroundTaskMessage{"endBackgroundTask:"};

class RDTCORApplication final : public RDTCORApplicationProtocol {
 public:
  // The shared instance, made on first use; it follows the platform's
  // application notifications from then on.
  static std::shared_ptr<RDTCORApplication> sharedApplication();
  // Logs the start-up line and makes the shared instance.
  static void load();

  RDTCORApplication();
  ~RDTCORApplication() override;
  RDTCORApplication(const RDTCORApplication&) = delete;
  RDTCORApplication& operator=(const RDTCORApplication&) = delete;

  RDTCORBackgroundIdentifier beginBackgroundTaskWithName(const std::string& name,
                                                         std::function<void()> expirationHandler) override;
  void endBackgroundTask(RDTCORBackgroundIdentifier identifier) override;
  bool isRunningInBackground() const override { return isRunningInBackground_.load(); }
  void setIsRunningInBackground(bool value) { isRunningInBackground_.store(value); }

  // The platform notifications' handlers: set the state and post the
  // transport's notification.
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();

  // True when the main bundle's path ends in ".appex".
  static bool isAppExtension();
  // The platform's application class when it exists and answers
  // "sharedApplication" (none in an extension), else null.
  static runtime::RuntimeObject* sharedApplicationForBackgroundTask();

 private:
  std::atomic<bool> isRunningInBackground_{false};
  std::vector<foundation::NotificationObserverToken> observers_;
};

// Tests on a reachability flag word.
bool RDTCORFlagsAllowConnection(uint32_t flags);  // reachable, no connection required
bool RDTCORFlagsOnCellular(uint32_t flags);       // the route leaves through a cellular link

class RDTCORReachability {
 public:
  // The shared monitor of the default route, made on first use.
  static std::shared_ptr<RDTCORReachability> sharedInstance();
  // The flags of the last change, or those read at creation before any.
  static uint32_t currentFlags();

  RDTCORReachability();
  ~RDTCORReachability();
  RDTCORReachability(const RDTCORReachability&) = delete;
  RDTCORReachability& operator=(const RDTCORReachability&) = delete;

  // Stores the flags of a change (when they differ), then tells the change
  // handlers. Runs on the reachability queue, or waits for it when called
  // from elsewhere.
  void setCallbackFlags(uint32_t flags);
  // Queued: runs handler on the reachability queue with the flags
  // currentFlags() answers, once at once and again after every change
  // setCallbackFlags stores, until it returns false. A handler must not wait
  // for the reachability queue.
  void addChangeHandler(std::function<bool(uint32_t flags)> handler);
  uint32_t flags() const { return flags_; }
  void setFlags(uint32_t flags) { flags_ = flags; }
  const std::shared_ptr<dispatch::Queue>& reachabilityQueue() const { return reachabilityQueue_; }

 private:
  uint32_t readCurrentFlags();
  // On reachabilityQueue_: the flags currentFlags() answers: those of the
  // last change once one came (0, no network, among them), else the reading.
  uint32_t effectiveFlags() const { return callbackFlags_.value_or(flags_); }
  net::NetworkReachability* reachabilityRef_ = nullptr;
  std::shared_ptr<dispatch::Queue> reachabilityQueue_;
  std::optional<uint32_t> callbackFlags_;  // on reachabilityQueue_
  uint32_t flags_ = 0;          // on reachabilityQueue_
  std::vector<std::function<bool(uint32_t)>> changeHandlers_;  // on reachabilityQueue_
};

// The device's hardware model, computed once per process.
const std::string& RDTCORHardwareModelString();

}  // namespace tessera
