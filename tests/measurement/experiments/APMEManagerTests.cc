/*
 * Takes an experiment manager through registering clients, delivering snapshots, activating,
 * resetting and restarting, then checks which flag values, experiment IDs and database rows
 * result. The fixture hands snapshots to the manager on the task manager's worker queue, as a
 * finished fetch would, and drains the rig before a test looks. A delivered snapshot stays pending
 * until a client activates it; activation splits it into the launched part, experiment 0, and the
 * activated part, the other IDs. Reads of the database and requests for a fetch vote go through
 * the same worker queue.
 */
#include "measurement/experiments/APMEManager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/base/Clock.h"
#include "tests/measurement/experiments/ExperimentTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using test::idsOf;
using test::makeSnapshot;

// A registrant that takes activation into its own hands, hears of refusals
// and votes on fetches; its notices arrive on a queue of its own.
class RecordingDelegate : public APMEExperimentObserverDelegate {
 public:
  bool respondsToClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>&) override {
    // Whether the call runs on queue_ can be told only from inside it, so the answer is kept for
    // the test to read later.
    onOwnQueue = queue_->isCurrent();
    ++newSnapshots;
  }
  bool respondsToClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(const std::shared_ptr<APMEClient>&, const foundation::Error& error) override {
    fetchErrorCode = error.code();
  }
  bool respondsToShouldFetchExperimentsForClient() const override { return true; }
  bool shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>&) override { return vote; }
  std::shared_ptr<dispatch::Queue> queue() const override { return queue_; }

  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("delegate");
  std::atomic<int> newSnapshots{0};
  std::atomic<bool> onOwnQueue{false};
  std::atomic<int64_t> fetchErrorCode{0};
  bool vote = true;
};

class APMEManagerTest : public testing::Test {
 protected:
  // As the task manager reports a fetch, on its worker queue.
  void deliver(const APMETaskManager::Snapshots& snapshots, const APMETaskManager::Errors& errors = {}) {
    rig_->taskManager->dispatchSyncOnWorkerQueue([&] {
      rig_->manager->taskManagerDidFinishFetchingExperimentSnapshots(*rig_->taskManager, snapshots, errors);
    });
    rig_->drain();
  }

  // Declared before rig_, so the rig is built under the manual clock and destroyed while that
  // clock is still in place.
  base::ManualClockScope clock_;
  std::unique_ptr<test::ExperimentRig> rig_ = std::make_unique<test::ExperimentRig>();
};

TEST_F(APMEManagerTest, FlagsResolveActivatedOverLaunchedOverDefault) {
  rig_->start();
  auto client = rig_->registerClient("sdk", {{"a", Value(0)}, {"b", Value("default")}, {"c", Value(1.5)}});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->valueForFlag("a"), Value(int64_t{0})) << "a lookup right after registering sees it";

  // Flag a is in both experiments, b in the launched one, c in neither. After activation a is 7
  // from experiment 3, b falls through to experiment 0 and c to its default of 1.5.
  deliver({makeSnapshot("sdk", {{0, {{"a", Value(5)}, {"b", Value("launched")}}},
                                {3, {{"a", Value(7)}, {"unregistered", Value(1)}}}})});
  EXPECT_EQ(client->valueForFlag("a"), Value(int64_t{0})) << "a pending snapshot decides nothing";
  foundation::Error error;
  ASSERT_TRUE(client->activateLatestSnapshot(&error));

  EXPECT_EQ(client->valueForFlag("a"), Value(int64_t{7}));
  EXPECT_EQ(client->valueForFlag("b"), Value("launched"));
  EXPECT_EQ(client->objectForKeyedSubscript(Value("c")), Value(1.5));
  EXPECT_TRUE(client->valueForFlag("unregistered").isNull()) << "a flag without a default is never resolved";
  EXPECT_TRUE(rig_->manager->flagValueForFlagName("a", "other").isNull());
  EXPECT_EQ(idsOf(rig_->manager->launchedSnapshotOfSDKName("sdk")), (std::vector<int64_t>{0}));
  EXPECT_EQ(idsOf(rig_->manager->activatedSnapshotOfSDKName("sdk")), (std::vector<int64_t>{3}));

  // Nothing pending any more: the error is left alone.
  foundation::Error untouched;
  EXPECT_FALSE(client->activateLatestSnapshot(&untouched));
  EXPECT_FALSE(untouched.isSet());

  // Back to defaults: the launched snapshot still decides its flags.
  client->resetToDefaults();
  EXPECT_EQ(client->valueForFlag("a"), Value(int64_t{5}));
  EXPECT_EQ(rig_->manager->activatedSnapshotStatusOfSDKName("sdk"), -2);

  // The activation and the reset reached the database.
  rig_->drain();
  rig_->taskManager->dispatchSyncOnWorkerQueue([&] {
    foundation::Error readError;
    EXPECT_EQ(rig_->taskManager->database()->fetchAllActivatedSnapshots(&readError)->size(), 0u);
    EXPECT_EQ(rig_->taskManager->database()->fetchAllLaunchedSnapshots(&readError)->size(), 1u);
  });
}

TEST_F(APMEManagerTest, ExperimentIDsAscendingNeverZeroAndNotOfSDKsWithTheirOwnKey) {
  rig_->start();
  auto first = rig_->registerClient("first", {{"a", Value(0)}});
  auto second = rig_->registerClient("second", {{"a", Value(0)}});
  auto keyed = rig_->registerClient("keyed", {{"a", Value(0)}}, "own-key");
  // Experiment 0 of the first SDK is left out as the launched one, 5 is left out because its SDK
  // has its own key, and 40, 3 and 12 come back sorted across the two remaining SDKs.
  deliver({makeSnapshot("first", {{0, {{"a", Value(1)}}}, {40, {{"a", Value(1)}}}, {3, {{"a", Value(1)}}}}),
           makeSnapshot("second", {{12, {{"a", Value(1)}}}}), makeSnapshot("keyed", {{5, {{"a", Value(1)}}}})});
  foundation::Error error;
  for (auto& client : {first, second, keyed}) ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_EQ(rig_->manager->experimentIDs(), (std::vector<int64_t>{3, 12, 40}));
}

TEST_F(APMEManagerTest, SnapshotStatus) {
  rig_->start();
  auto client = rig_->registerClient("sdk", {{"a", Value(0)}});
  // -1 stands for a name that is empty or not registered, -2 for a registered SDK with nothing
  // activated, and 0 for one with an activated snapshot.
  EXPECT_EQ(rig_->manager->activatedSnapshotStatusOfSDKName(""), -1);
  EXPECT_EQ(rig_->manager->activatedSnapshotStatusOfSDKName("unregistered"), -1);
  EXPECT_EQ(rig_->manager->activatedSnapshotStatusOfSDKName("sdk"), -2);
  deliver({makeSnapshot("sdk", {{1, {{"a", Value(1)}}}})});
  foundation::Error error;
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_EQ(rig_->manager->activatedSnapshotStatusOfSDKName("sdk"), 0);
  // Age is measured on the manual clock: 3 * 86400 = 259200 seconds is the last age that still
  // counts as fresh, and one second more is stale.
  clock_.advance(259200);
  EXPECT_FALSE(client->hasStaleSnapshot()) << "three days exactly are not yet stale";
  clock_.advance(1);
  EXPECT_TRUE(client->hasStaleSnapshot());
}

TEST_F(APMEManagerTest, RegisteringAgainReplacesTheDefaultsForTheOldClientToo) {
  rig_->start();
  auto old = rig_->registerClient("sdk", {{"a", Value(1)}});
  // This lookup matters: it makes the old client keep the value 1, which the second registration
  // must then displace.
  EXPECT_EQ(old->valueForFlag("a"), Value(int64_t{1}));
  EXPECT_TRUE(old->valueForFlag("b").isNull());
  ASSERT_NE(rig_->registerClient("sdk", {{"a", Value(0)}, {"b", Value(2)}}), nullptr);
  EXPECT_EQ(old->valueForFlag("a"), Value(int64_t{0})) << "the value the old client kept is not answered again";
  EXPECT_EQ(old->valueForFlag("b"), Value(int64_t{2}));
  // Registration fails for an empty name and for a default that cannot become a flag, such as an
  // array; the failed one leaves no client behind.
  EXPECT_EQ(rig_->registerClient("", {}), nullptr);
  EXPECT_EQ(rig_->registerClient("bad", {{"a", Value::array()}}), nullptr);
  EXPECT_EQ(rig_->manager->clientForSDKName("bad"), nullptr);

  // A client that outlives its manager answers nothing.
  rig_->drain();
  rig_.reset();
  EXPECT_TRUE(old->valueForFlag("a").isNull());
}

TEST_F(APMEManagerTest, DelegateTakesActivationAndHearsOnItsQueueAndOfRefusals) {
  rig_->start();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto client = rig_->registerClient("sdk", {{"a", Value(0)}});
  client->setDelegate(delegate);
  rig_->registerClient("refused", {{"a", Value(0)}})->setDelegate(delegate);

  deliver({makeSnapshot("sdk", {{1, {{"a", Value(1)}}}})},
          {{"refused", foundation::Error(kAPMEExperimentErrorDomain, -3)}});
  EXPECT_EQ(delegate->fetchErrorCode.load(), -3);
  // The notice runs on the delegate's own queue, which the test does not wait on directly, so it
  // polls for the count.
  ASSERT_TRUE(test::waitUntil([&] { return delegate->newSnapshots.load() == 1; }))
      << "the delegate never heard of the new snapshot";
  EXPECT_TRUE(delegate->onOwnQueue.load());
  // Since the delegate takes over activation, the snapshot stays pending and is marked; the mark
  // must be stored too, because a later start goes by what the database holds.
  auto pending = rig_->manager->pendingSnapshotOfSDKName("sdk");
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(pending->manuallyActivated());
  rig_->taskManager->dispatchSyncOnWorkerQueue([&] {
    foundation::Error error;
    auto stored = rig_->taskManager->database()->fetchAllPendingSnapshots(&error);
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_TRUE((*stored)[0]->manuallyActivated()) << "kept out of the automatic activation at start";
  });
}

TEST_F(APMEManagerTest, FetchVote) {
  rig_->start();
  auto vote = [&] {
    bool answer = false;
    rig_->taskManager->dispatchSyncOnWorkerQueue(
        [&] { answer = rig_->manager->taskManagerShouldFetchExperiments(*rig_->taskManager); });
    return answer;
  };
  EXPECT_FALSE(vote()) << "no registered client";
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->vote = false;
  rig_->registerClient("no", {{"a", Value(0)}})->setDelegate(delegate);
  rig_->drain();
  // One client voting no gives no. Adding a client without a delegate below turns the answer
  // although the first still votes no, so a single yes is enough.
  EXPECT_FALSE(vote());
  rig_->registerClient("plain", {{"a", Value(0)}});
  rig_->drain();
  EXPECT_TRUE(vote()) << "a client without delegate counts as yes";
}

TEST_F(APMEManagerTest, StoredSnapshotsAreLoadedAtStartAndResetEmptiesThem) {
  {
    rig_->start();
    auto client = rig_->registerClient("sdk", {{"a", Value(0)}});
    deliver({makeSnapshot("sdk", {{0, {{"a", Value(3)}}}, {6, {{"a", Value(4)}}}})});
    foundation::Error error;
    ASSERT_TRUE(client->activateLatestSnapshot(&error));
    // The database must hold the activation before the rig goes, and the first rig must be gone
    // before the second opens the same data.
    rig_->drain();
    rig_.reset();
  }
  // Moves the time away from that of the activation, so the timestamp check can tell a stamp made
  // at load from a stored one.
  clock_.advance(100);
  rig_ = std::make_unique<test::ExperimentRig>();
  rig_->start();
  auto client = rig_->registerClient("sdk", {{"a", Value(0)}});
  EXPECT_EQ(client->valueForFlag("a"), Value(int64_t{4}));
  auto activated = rig_->manager->activatedSnapshotOfSDKName("sdk");
  ASSERT_NE(activated, nullptr);
  EXPECT_EQ(activated->timestamp(), clock_.clock().wallTime()) << "stamped at load";

  rig_->manager->reset();
  // A reset of the manager drops the launched snapshot as well, so a falls past 3 to its default;
  // resetToDefaults() on the client would have stopped at 3.
  EXPECT_EQ(client->valueForFlag("a"), Value(int64_t{0}));
  EXPECT_EQ(rig_->manager->clientForSDKName("sdk"), client) << "registrations outlive a reset";
  rig_->drain();
  rig_->taskManager->dispatchSyncOnWorkerQueue([&] {
    foundation::Error error;
    EXPECT_EQ(rig_->taskManager->database()->fetchAllActivatedSnapshots(&error)->size(), 0u);
  });
}

}  // namespace
}  // namespace tessera
