// Helpers shared by the installations tests: waiting for promises on the main
// run loop, a controller wired to the test service with a clock the test
// moves, and a counter of FID-change notifications. Test thread only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "installations/RUDInstallationsAPIService.h"
#include "installations/RUDInstallationsBackoffController.h"
#include "installations/RUDInstallationsIDController.h"
#include "installations/RUDInstallationsIIDStore.h"
#include "installations/RUDInstallationsStore.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/utilities/RULKeychainStorage.h"

namespace tessera::test {

inline constexpr const char* kTestAppID = "1:123456789:ios:abcdef0123456789";
inline constexpr const char* kTestProjectID = "project-1";

// Runs the main queue until the promise settles (at most `timeout` seconds).
inline bool settle(const std::shared_ptr<RPMPromiseCore>& promise, double timeout = 10) {
  return dispatch::RunLoop::runUntil([&] { return !promise->isPending(); }, timeout);
}

// Runs the main queue until done() or the timeout.
template <class F>
inline bool runUntil(F done, double timeout = 10) {
  return dispatch::RunLoop::runUntil(done, timeout);
}

// Runs the main queue for a short while so anything already due happens.
inline void drainMainQueue(double seconds = 0.1) {
  dispatch::RunLoop::runUntil([] { return false; }, seconds);
}

// A clock that stands still until the test moves it.
struct ManualClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1.7e9);
  RUDInstallationsBackoffController::DateProvider provider() const {
    return [now = now] { return foundation::Date::fromTimeIntervalSince1970(now->load()); };
  }
  void advance(double seconds) { now->store(now->load() + seconds); }
};

// The parts of a controller a test looks at.
struct ControllerRig {
  std::shared_ptr<RUDInstallationsStore> store;
  std::shared_ptr<RUDInstallationsBackoffController> backoff;
  std::shared_ptr<RUDInstallationsIDController> controller;
};

// A controller on the real keychain and preferences of the test's home, the
// test service (through TESSERA_SERVICES_BASE) and a manual clock. Each call
// makes new objects, as a new process would.
inline ControllerRig makeController(const std::string& appName, const ManualClock& clock,
                                    const std::string& APIKey = "ATessera-testkey-0123456789abcdefghijkl",
                                    const std::optional<std::string>& senderID = std::string("sender-1")) {
  ControllerRig rig;
  rig.store = std::make_shared<RUDInstallationsStore>(
      std::make_shared<RULKeychainStorage>(kRUDInstallationsKeychainService), std::nullopt);
  rig.backoff = std::make_shared<RUDInstallationsBackoffController>(clock.provider());
  rig.controller = RUDInstallationsIDController::create(
      kTestAppID, appName, rig.store, std::make_shared<RUDInstallationsAPIService>(APIKey, kTestProjectID),
      std::make_shared<RUDInstallationsIIDStore>(), std::make_shared<RUDInstallationsIIDTokenStore>(senderID),
      rig.backoff);
  return rig;
}

// Counts "RUDInstallationIDDidChangeNotification" posts for one app name.
class FIDChangeCounter {
 public:
  explicit FIDChangeCounter(std::string appName) {
    token_ = foundation::NotificationCenter::defaultCenter()->addObserver(
        "RUDInstallationIDDidChangeNotification", nullptr, nullptr,
        [count = count_, appName](const foundation::Notification& note) {
          if (note.userInfo["RUDInstallationIDDidChangeNotification"].isString() &&
              note.userInfo["RUDInstallationIDDidChangeNotification"].asString() == appName) {
            ++*count;
          }
        });
  }
  ~FIDChangeCounter() { foundation::NotificationCenter::defaultCenter()->removeObserver(token_); }
  int count() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
  foundation::NotificationObserverToken token_;
};

}  // namespace tessera::test
