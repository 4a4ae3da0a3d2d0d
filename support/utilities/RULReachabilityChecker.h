// RULReachabilityChecker: watches whether one host can be reached, turns the
// network's reachability flags into a four-valued status and tells its
// delegate each time the status changes. The network client owns one for its
// reachability host.
//
// Every call into the reachability service goes through a table of five
// functions (RULReachabilityApi); another table may be put in its place
// while the checker is stopped, which is how tests drive it.
//
// Thread safety: start, stop and the accessors are for the owner's thread
// (they take no lock). Status changes and delegate calls arrive on the main
// thread, where the service's callbacks are scheduled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/Reachability.h"

namespace tessera {

// The reachability service as the checker uses it. Scheduling is always on
// the main run loop.
struct RULReachabilityApi {
  net::NetworkReachability* (*createWithNameFn)(const char* hostname);
  bool (*setCallbackFn)(net::NetworkReachability* reachability, net::NetworkReachabilityCallback callback,
                        const net::NetworkReachabilityContext* context);
  bool (*scheduleWithRunLoopFn)(net::NetworkReachability* reachability);
  bool (*unscheduleFromRunLoopFn)(net::NetworkReachability* reachability);
  void (*releaseFn)(net::NetworkReachability* reachability);
};

// The table of the platform's reachability functions.
const RULReachabilityApi* RULDefaultReachabilityApi();

enum RULReachabilityStatus : int32_t {
  // No report since the checker started, or it is stopped.
  kRULReachabilityUnknown = 0,
  kRULReachabilityNotReachable = 1,
  // Reachable, not through the cellular network.
  kRULReachabilityViaWifi = 2,
  kRULReachabilityViaCellular = 3,
};

class RULReachabilityChecker;

class RULReachabilityDelegate {
 public:
  virtual ~RULReachabilityDelegate() = default;
  virtual void reachability(RULReachabilityChecker& reachability, RULReachabilityStatus statusChanged) = 0;
};

class RULReachabilityChecker {
 public:
  // A stopped checker for host, or null for an empty host (then the error
  // "Invalid host specified", I-REA902001, is logged).
  static std::unique_ptr<RULReachabilityChecker> create(std::weak_ptr<RULReachabilityDelegate> reachabilityDelegate,
                                                        const std::string& withHost);
  // Stops, and forgets the delegate.
  ~RULReachabilityChecker();
  RULReachabilityChecker(const RULReachabilityChecker&) = delete;
  RULReachabilityChecker& operator=(const RULReachabilityChecker&) = delete;

  // Starts watching; true while watching. A second start creates nothing
  // and answers true.
  bool start();
  // Stops watching; the status returns to unknown without a delegate call.
  void stop();
  // True while the checker holds a service handle.
  bool isActive() const { return reachability_ != nullptr; }

  RULReachabilityStatus statusForFlags(uint32_t flags) const;
  // The entry of the service's callback.
  void reachabilityFlagsChanged(uint32_t flags);

  const RULReachabilityApi* reachabilityApi() const { return reachabilityApi_; }
  // Refused while watching (the error I-REA902000 is logged and the table
  // stays); applies to the next start. Null stands for the default table.
  void setReachabilityApi(const RULReachabilityApi* reachabilityApi);

  std::shared_ptr<RULReachabilityDelegate> reachabilityDelegate() const { return reachabilityDelegate_.lock(); }
  void setReachabilityDelegate(std::weak_ptr<RULReachabilityDelegate> reachabilityDelegate) {
    reachabilityDelegate_ = std::move(reachabilityDelegate);
  }

  net::NetworkReachability* reachability() const { return reachability_; }
  void setReachability(net::NetworkReachability* reachability) { reachability_ = reachability; }
  RULReachabilityStatus reachabilityStatus() const { return reachabilityStatus_; }
  void setReachabilityStatus(RULReachabilityStatus status) { reachabilityStatus_ = status; }
  const std::string& host() const { return host_; }
  void setHost(std::string host) { host_ = std::move(host); }

 private:
  RULReachabilityChecker(std::weak_ptr<RULReachabilityDelegate> delegate, std::string host);

  RULReachabilityStatus reachabilityStatus_ = kRULReachabilityUnknown;
  const RULReachabilityApi* reachabilityApi_;
  net::NetworkReachability* reachability_ = nullptr;
  std::string host_;
  std::weak_ptr<RULReachabilityDelegate> reachabilityDelegate_;
};

}  // namespace tessera
