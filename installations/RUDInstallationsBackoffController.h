// The gate in front of the installations service: the ID controller asks
// isNextRequestAllowed before a registration or token request and registers
// each answer's outcome afterwards. Only the last kind of outcome is kept,
// with when it happened and how many times in a row; from those follows how
// long requests stay blocked: not at all after a success, 24 hours after an
// error no retry can cure, and 2^n seconds plus up to 0.999 s of jitter,
// capped at 30 minutes, after the n-th other error in a row. Memory only: a
// new process starts with requests allowed.
//
// Thread safety: both operations may be called from any thread; they take
// the controller's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Date.h"

namespace tessera {

enum RUDInstallationsBackoffEvent : int64_t {
  RUDInstallationsBackoffEventSuccess = 0,
  RUDInstallationsBackoffEventRecoverableFailure = 1,
  RUDInstallationsBackoffEventUnrecoverableFailure = 2,
};

class RUDInstallationsBackoffControllerProtocol {
 public:
  virtual ~RUDInstallationsBackoffControllerProtocol() = default;
  virtual void registerEvent(int64_t event) = 0;
  virtual bool isNextRequestAllowed() = 0;
};

// One registered outcome; the blocking interval is fixed when it is made.
class RUDInstallationsBackoffEventData {
 public:
  RUDInstallationsBackoffEventData(int64_t event, foundation::Date lastEventDate, int64_t eventCount);

  int64_t eventType() const { return eventType_; }
  foundation::Date lastEventDate() const { return lastEventDate_; }
  int64_t eventCount() const { return eventCount_; }
  double backoffTimeInterval() const { return backoffTimeInterval_; }

  static double backoffTimeIntervalWithEvent(int64_t event, int64_t eventCount);
  static double recoverableErrorBackoffTimeForAttemptNumber(int64_t attemptNumber);
  // 0.000 to 0.999 seconds in whole milliseconds.
  static double randomMilliseconds();

 private:
  int64_t eventType_;
  foundation::Date lastEventDate_;
  int64_t eventCount_;
  double backoffTimeInterval_;
};

class RUDInstallationsBackoffController final : public RUDInstallationsBackoffControllerProtocol {
 public:
  // Reads the time from base::Clock (through foundation::Date::now()).
  RUDInstallationsBackoffController() = default;
  RUDInstallationsBackoffController(const RUDInstallationsBackoffController&) = delete;
  RUDInstallationsBackoffController& operator=(const RUDInstallationsBackoffController&) = delete;

  void registerEvent(int64_t event) override;
  // True with no outcome yet, else once (now - last date) >= its interval.
  bool isNextRequestAllowed() override;

  std::optional<RUDInstallationsBackoffEventData> lastEventData() const;

 private:
  mutable base::Mutex mutex_;
  std::optional<RUDInstallationsBackoffEventData> lastEventData_ GUARDED_BY(mutex_);
};

}  // namespace tessera
