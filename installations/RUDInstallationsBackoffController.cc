/*
 * Turns a run of like outcomes into a waiting time and compares it with the time elapsed.
 * Registering an outcome builds a new event record, whose constructor works out the interval once,
 * jitter included. The permission check then only reads that record, so repeated checks measure
 * against one fixed deadline.
 */
#include "installations/RUDInstallationsBackoffController.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tessera {

namespace {
constexpr double kUnrecoverableBackoff = 24 * 60 * 60;
constexpr double kMaximumRecoverableBackoff = 30 * 60;
}  // namespace

RUDInstallationsBackoffEventData::RUDInstallationsBackoffEventData(int64_t event, foundation::Date lastEventDate,
                                                                   int64_t eventCount)
    : eventType_(event),
      lastEventDate_(lastEventDate),
      eventCount_(eventCount),
      backoffTimeInterval_(backoffTimeIntervalWithEvent(event, eventCount)) {}

double RUDInstallationsBackoffEventData::backoffTimeIntervalWithEvent(int64_t event, int64_t eventCount) {
  switch (event) {
    case RUDInstallationsBackoffEventUnrecoverableFailure:
      return kUnrecoverableBackoff;
    case RUDInstallationsBackoffEventRecoverableFailure:
      return recoverableErrorBackoffTimeForAttemptNumber(eventCount);
    default:
      return 0;
  }
}

// The cap applies after the jitter: attempt 3 gives 8 to 8.999 s, attempt 10 gives 1024 to
// 1024.999 s, and attempt 11 gives exactly 1800 s.
double RUDInstallationsBackoffEventData::recoverableErrorBackoffTimeForAttemptNumber(int64_t attemptNumber) {
  // 2^n overflows nothing that matters: from n = 11 on the cap wins anyway.
  const double exponential = std::ldexp(1.0, static_cast<int>(std::clamp<int64_t>(attemptNumber, 0, 64)));
  return std::min(exponential + randomMilliseconds(), kMaximumRecoverableBackoff);
}

double RUDInstallationsBackoffEventData::randomMilliseconds() {
  // One generator per thread, seeded on first use there, so this static function needs no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<double>(generator() % 1000) * 0.001;
}

void RUDInstallationsBackoffController::registerEvent(int64_t event) {
  base::MutexLock lock(mutex_);
  const foundation::Date now = foundation::Date::now();
  // Another kind of outcome restarts the count: recoverable failure twice, success, then
  // recoverable failure counts 1, 2, 1, 1, so the last waits about 2 s, not 8.
  const int64_t count = lastEventData_ && lastEventData_->eventType() == event ? lastEventData_->eventCount() + 1 : 1;
  lastEventData_.emplace(event, now, count);
}

bool RUDInstallationsBackoffController::isNextRequestAllowed() {
  base::MutexLock lock(mutex_);
  if (!lastEventData_) return true;
  const double elapsed = foundation::Date::now().timeIntervalSinceDate(lastEventData_->lastEventDate());
  return elapsed >= lastEventData_->backoffTimeInterval();
}

std::optional<RUDInstallationsBackoffEventData> RUDInstallationsBackoffController::lastEventData() const {
  base::MutexLock lock(mutex_);
  return lastEventData_;
}

}  // namespace tessera
