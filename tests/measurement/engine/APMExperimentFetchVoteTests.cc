// The experiment client's fetches against the engine's own switch: the
// process's experiment manager, the engine's tunables as its only client and
// the engine's collection switch as the vote, with an experiment service on
// 127.0.0.1 and time on a manual clock. A suite of its own, so the manager
// is made (and plans its first fetch) on this test's clock.
#include <gtest/gtest.h>

#include <optional>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMETaskManager.h"
#include "platform/base/Clock.h"
#include "tests/common/ExperimentTestServer.h"
#include "tests/common/Wait.h"
#include "tests/measurement/EngineFixture.h"

namespace tessera {
namespace {

class APMExperimentFetchVoteTest : public test::EngineFixture {
 protected:
  void TearDown() override {
    EngineFixture::TearDown();
    // The reset of the engine's tunables plans a fetch: none outlives the
    // manual clock.
    if (manager_) {
      manager_->dispatchSyncOnSerialQueue([] {});
      manager_->taskManager()->dispatchSyncOnWorkerQueue([] {});
      manager_->taskManager()->alarm()->cancel();
    }
  }

  // Every block queued so far on the engine's worker queue, the experiment
  // worker queue and the manager's queue has run (twice round: each may
  // queue work on the others).
  void drain() {
    for (int round = 0; round < 2; ++round) {
      onWorker([] {});
      manager_->taskManager()->dispatchSyncOnWorkerQueue([] {});
      manager_->dispatchSyncOnSerialQueue([] {});
    }
  }
  std::optional<double> firingTime() const {
    std::optional<foundation::Date> date = manager_->taskManager()->alarm()->scheduledTimestamp();
    if (!date) return std::nullopt;
    return date->timeIntervalSince1970();
  }
  double now() const { return clock_.clock().wallTime(); }

  base::ManualClockScope clock_;
  test::ExperimentTestServer server_;
  std::shared_ptr<APMEManager> manager_;
};

// The vote is taken when a fetch is due: a fetch planned while collection
// was on and switched off before it is due does not go, nor does any while
// it stays off; each is put off four hours, and the fetches go again once
// collection is back on.
TEST_F(APMExperimentFetchVoteTest, NoFetchGoesWhileCollectionIsOff) {
  server_.setResponse({});
  start();
  manager_ = APMEManager::sharedInstance();
  drain();
  ASSERT_TRUE(manager_->clientForSDKName("app_measurement")) << "the engine's tunables are the client";
  APMUserDefaults fetchTimes(kAPMEExperimentSuiteName);

  struct Step {
    const char* what;
    bool collecting;
  };
  for (const Step& step : {Step{"on: the first fetch of the process goes", true},
                           Step{"planned while on, switched off before it is due", false},
                           Step{"off throughout", false}, Step{"on again", true}}) {
    SCOPED_TRACE(step.what);
    RUDAnalytics::setAnalyticsCollectionEnabled(step.collecting);
    APMAnalytics::waitUntilIdleForTesting();
    drain();
    ASSERT_EQ(APMMeasurement::sharedInstance()->isEnabled(), step.collecting);
    std::optional<double> due = firingTime();
    ASSERT_TRUE(due) << "a fetch is planned";
    const int before = server_.fetchCount();
    clock_.advance(*due - now());
    const double at = now();
    if (step.collecting) {
      ASSERT_TRUE(test::waitUntilDrainingMainQueue([&] {
        return server_.fetchCount() == before + 1 && fetchTimes.doubleForKey(kAPMEFetchSuccessTimestampKey) == at;
      })) << "the fetch was never answered";
    }
    drain();
    EXPECT_EQ(server_.fetchCount(), before + (step.collecting ? 1 : 0));
    // Answered or put off, the next fetch is four hours on.
    EXPECT_EQ(fetchTimes.doubleForKey(kAPMEFetchSuccessTimestampKey), at);
    EXPECT_EQ(firingTime(), at + 14400);
  }
}

}  // namespace
}  // namespace tessera
