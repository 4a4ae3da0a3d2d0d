// Helpers shared by the installations tests: waiting for promises on the main
// run loop, a controller wired to the test service (on the process clock, so
// a test moves its time with base::ManualClockScope), and a counter of
// FID-change notifications. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "installations/RUDInstallationsAPIService.h"
#include "installations/RUDInstallationsBackoffController.h"
#include "installations/RUDInstallationsIDController.h"
#include "installations/RUDInstallationsIIDStore.h"
#include "installations/RUDInstallationsStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/utilities/RULKeychainStorage.h"
#include "tests/common/Wait.h"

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

// Runs the main queue until every block queued on it so far has run. It
// waits for no deadline, so it also serves under a manual clock.
inline void runQueuedMainBlocks() {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  dispatch::Queue::main()->async([ran] { *ran = true; });
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return ran->load(); }, kWaitDeadlineSeconds))
      << "the main queue never reached the marker";
}

// The parts of a controller a test looks at.
struct ControllerRig {
  std::shared_ptr<RUDInstallationsStore> store;
  std::shared_ptr<RUDInstallationsBackoffController> backoff;
  std::shared_ptr<RUDInstallationsIDController> controller;
};

// A controller on the real keychain and preferences of the test's home, the
// test service (through TESSERA_SERVICES_BASE) and the process clock. Each call
// makes new objects, as a new process would.
inline ControllerRig makeController(const std::string& appName,
                                    const std::string& APIKey = "ATessera-testkey-0123456789abcdefghijkl",
                                    const std::optional<std::string>& senderID = std::string("sender-1")) {
  ControllerRig rig;
  rig.store = std::make_shared<RUDInstallationsStore>(
      std::make_shared<RULKeychainStorage>(kRUDInstallationsKeychainService), std::nullopt);
  rig.backoff = std::make_shared<RUDInstallationsBackoffController>();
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
