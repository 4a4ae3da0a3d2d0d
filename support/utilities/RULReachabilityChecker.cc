/*
 * Opens a service handle for the host, installs a callback carrying the checker's address, and
 * turns the flags it receives into a status. After start(), control comes back through
 * reachabilityCallback to reachabilityFlagsChanged, which asks statusForFlags for the status,
 * drops repeats, stores a new one and passes it to the delegate. The handle doubles as the running
 * state: start() fills it, stop() clears it, and setReachabilityApi accepts a table only while it
 * is null.
 */
#include "support/utilities/RULReachabilityChecker.h"

#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

constexpr const char* kReachabilityService = "[RULReachability]";

void reachabilityCallback(net::NetworkReachability*, uint32_t flags, void* info) {
  static_cast<RULReachabilityChecker*>(info)->reachabilityFlagsChanged(flags);
}

const char* statusText(RULReachabilityStatus status) {
  switch (status) {
    case kRULReachabilityNotReachable: return "Disconnected";
    case kRULReachabilityViaWifi:
    case kRULReachabilityViaCellular: return "Connected";
    case kRULReachabilityUnknown: break;
  }
  return "Unknown";
}

// Filled by position, so the entries must keep the field order of RULReachabilityApi.
const RULReachabilityApi kDefaultApi = {
    &net::NetworkReachabilityCreateWithName,         &net::NetworkReachabilitySetCallback,
    &net::NetworkReachabilityScheduleWithRunLoop,    &net::NetworkReachabilityUnscheduleFromRunLoop,
    &net::NetworkReachabilityRelease,
};

}  // namespace

const RULReachabilityApi* RULDefaultReachabilityApi() { return &kDefaultApi; }

std::unique_ptr<RULReachabilityChecker> RULReachabilityChecker::create(
    std::weak_ptr<RULReachabilityDelegate> reachabilityDelegate, const std::string& withHost) {
  if (withHost.empty()) {
    RULLoggerWriteError(kReachabilityService, false, "I-REA902001", "Invalid host specified");
    return nullptr;
  }
  return std::unique_ptr<RULReachabilityChecker>(
      new RULReachabilityChecker(std::move(reachabilityDelegate), withHost));
}

RULReachabilityChecker::RULReachabilityChecker(std::weak_ptr<RULReachabilityDelegate> delegate, std::string host)
    : reachabilityApi_(RULDefaultReachabilityApi()), host_(std::move(host)), reachabilityDelegate_(std::move(delegate)) {}

RULReachabilityChecker::~RULReachabilityChecker() {
  // Stopping first waits for a callback already under way (the owner may be
  // going away on another thread than the callbacks'); no delegate call
  // can follow either way.
  stop();
  reachabilityDelegate_.reset();
}

bool RULReachabilityChecker::start() {
  if (!reachability_) {
    reachability_ = reachabilityApi_->createWithNameFn(host_.c_str());
    if (!reachability_) return false;
    // The checker is the callback's info, not retained: stop() ends the
    // callbacks before the checker can go away.
    net::NetworkReachabilityContext context;
    context.version = 0;
    context.info = this;
    // The callback is set before scheduling, so no report can come due on a handle without one. If
    // either step fails, the handle is released and cleared, which leaves isActive() false and
    // lets a later start() begin afresh.
    bool started = reachabilityApi_->setCallbackFn(reachability_, &reachabilityCallback, &context) &&
                   reachabilityApi_->scheduleWithRunLoopFn(reachability_);
    if (!started) {
      reachabilityApi_->releaseFn(reachability_);
      reachability_ = nullptr;
      RULLoggerWriteError(kReachabilityService, false, "I-REA902002", "Failed to start reachability handle");
      return false;
    }
  }
  RULLoggerWriteDebug(kReachabilityService, false, "I-REA902003", "Monitoring the network status");
  return true;
}

void RULReachabilityChecker::stop() {
  if (!reachability_) return;
  // statusForFlags never returns unknown, so the first report after a restart counts as a change:
  // Wi-Fi, stop, start, Wi-Fi tells the delegate twice.
  reachabilityStatus_ = kRULReachabilityUnknown;
  reachabilityApi_->unscheduleFromRunLoopFn(reachability_);
  reachabilityApi_->releaseFn(reachability_);
  reachability_ = nullptr;
}

// A required connection counts as reachable only if it can come up by itself. Reachable with
// ConnectionRequired alone gives not reachable; adding ConnectionOnDemand gives Wi-Fi; adding
// InterventionRequired as well gives not reachable again. Without ConnectionRequired, the last two
// checks are not consulted.
RULReachabilityStatus RULReachabilityChecker::statusForFlags(uint32_t flags) const {
  if (!(flags & net::kNetworkReachabilityFlagsReachable)) return kRULReachabilityNotReachable;
  RULReachabilityStatus candidate =
      (flags & net::kNetworkReachabilityFlagsIsWWAN) ? kRULReachabilityViaCellular : kRULReachabilityViaWifi;
  if (!(flags & net::kNetworkReachabilityFlagsConnectionRequired)) return candidate;
  if (!(flags & (net::kNetworkReachabilityFlagsConnectionOnTraffic | net::kNetworkReachabilityFlagsConnectionOnDemand)))
    return kRULReachabilityNotReachable;
  if (flags & net::kNetworkReachabilityFlagsInterventionRequired) return kRULReachabilityNotReachable;
  return candidate;
}

void RULReachabilityChecker::reachabilityFlagsChanged(uint32_t flags) {
  RULReachabilityStatus status = statusForFlags(flags);
  if (status == reachabilityStatus_) return;
  RULLoggerWriteDebug(kReachabilityService, false, "I-REA902004", "Network status has changed. Code:%d, status:%s",
                      static_cast<int>(status), statusText(status));
  // Stored before the delegate is called, so a delegate that reads reachabilityStatus() sees the
  // new value; it is stored even when the delegate is gone.
  reachabilityStatus_ = status;
  if (auto delegate = reachabilityDelegate_.lock()) delegate->reachability(*this, status);
}

void RULReachabilityChecker::setReachabilityApi(const RULReachabilityApi* reachabilityApi) {
  // A handle must be unscheduled and released through the table that created it, so the table
  // stays fixed while one is held.
  if (reachability_) {
    RULLoggerWriteError(kReachabilityService, false, "I-REA902000",
                        "Cannot change reachability API while reachability is running. Call stop first.");
    return;
  }
  reachabilityApi_ = reachabilityApi ? reachabilityApi : RULDefaultReachabilityApi();
}

}  // namespace tessera
