// The uploader against a collection service on 127.0.0.1: what is sent, what
// the store keeps afterwards for each kind of answer, the waits the service
// asks for per target, and which tiers each network selects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/LogCapture.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCCTCompressionHelper.h"
#include "platform/base/Clock.h"
#include "platform/net/UrlRequest.h"
#include "transport/RDTCORPlatform.h"

namespace tessera {
namespace {

using test::CollectionServer;
using test::makeEvent;
using test::TransportRig;

// The conditions are bit flags, joined with | where a test needs a network and a forced upload
// together.
constexpr int64_t kWifi = RDTCORUploadConditionWifiData;
constexpr int64_t kMobile = RDTCORUploadConditionMobileData;
constexpr int64_t kForced = RDTCORUploadConditionHighPriority;

class UploaderTest : public testing::Test {
 protected:
  void SetUp() override { server.pointServicesHere(); }
  // The server's address ends with the test, so the variable must not carry it into the next one.
  void TearDown() override { unsetenv(RULServicesBaseEnvironmentVariable); }

  // The server is declared before the rig and so is destroyed after it: the uploader is gone
  // before the address it talks to.
  CollectionServer server;
  TransportRig rig;
};

TEST_F(UploaderTest, StoredEventsGoInOneBatchGroupedByMappingIDAndAreDeleted) {
  server.setAnswer({200, test::waitResponse(1000)});
  rig.store(makeEvent(kRDTCORTargetFLL, 3, "a", "137"));
  rig.store(makeEvent(kRDTCORTargetFLL, 3, "b", "137"));
  rig.store(makeEvent(kRDTCORTargetFLL, 3, "c", "1206"));

  rig.uploader->uploadTarget(kRDTCORTargetFLL, kWifi);
  // The number is a running total of finished uploads, not a count since the last call; tests that
  // upload again ask for 2, 3 and so on.
  ASSERT_TRUE(rig.waitForUploads(1));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::ReceivedRequest& request = requests[0];
  EXPECT_EQ(request.path, "/v1/batchlog/fll");
  ASSERT_TRUE(request.decoded);
  ASSERT_EQ(request.sources.size(), 2u);
  // Sources are matched by their number, since their order within the request is not part of the
  // check.
  std::map<int32_t, size_t> eventsPerSource;
  for (const auto& source : request.sources) {
    eventsPerSource[source.logSource] = source.payloads.size();
    EXPECT_TRUE(source.hasClient);
    EXPECT_EQ(source.clientType, 15u);
    EXPECT_TRUE(source.hasRequestTime);
    EXPECT_FALSE(source.hasRequestTier);
    for (int tag : {3, 4, 7, 8, 11}) EXPECT_TRUE(source.deviceFields.count(tag)) << "device field " << tag;
  }
  EXPECT_EQ(eventsPerSource, (std::map<int32_t, size_t>{{137, 2}, {1206, 1}}));
  EXPECT_EQ(request.payloads(), (std::set<std::string>{"a", "b", "c"}));

  EXPECT_EQ(request.headers.at("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(request.headers.at("User-Agent"), "datatransport/8.1.0 fllsupport/8.1.0 apple/");
  // Compares the length of the key alone, not its text.
  EXPECT_EQ(request.headers.at("X-Revavi-Api-Key").size(), 39u);

  EXPECT_EQ(rig.lastEventCount.load(), 3);
  // No stored events and no batch folder together show that the events were deleted, not merely
  // moved into a batch that was left behind.
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), 0u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
  EXPECT_FALSE(rig.uploader->isCurrentlyUploading());
}

// What the store keeps after each answer of the service.
struct AnswerCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  CollectionServer::Answer answer;
  bool eventsKept;
};

// Without this, the test framework would describe a failing case by its raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class UploaderAnswerTest : public UploaderTest, public testing::WithParamInterface<AnswerCase> {
 protected:
  // Lets the second attempt step over the wait that follows a server error without really
  // sleeping.
  base::ManualClockScope clock;
};

TEST_P(UploaderAnswerTest, KeepsOrDeletesTheBatchAsTheAnswerSays) {
  server.setAnswer(GetParam().answer);
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "one"));
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "two"));

  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));

  // The upload reports the size of its batch whatever the answer was, and the batch itself is gone
  // in either case; what differs is whether its events return to the store.
  EXPECT_EQ(rig.lastEventCount.load(), 2);
  EXPECT_EQ(test::batchFolderCount(), 0u);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), GetParam().eventsKept ? 2u : 0u);
  EXPECT_FALSE(rig.uploader->isCurrentlyUploading());

  if (GetParam().eventsKept) {
    // The kept events go out again with the next attempt (1002 never waits
    // for 429 or 503; after a server error it waits a minute).
    server.setAnswer({200, ""});
    // Moved forward for every answer that keeps events, although just the server errors call for
    // it.
    clock.advance(kRDTCCTServerErrorFirstWaitSeconds);
    rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
    ASSERT_TRUE(rig.waitForUploads(2));
    // Both events are in the retry, so the failed batch went back whole.
    EXPECT_EQ(server.requests().back().payloads(), (std::set<std::string>{"one", "two"}));
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
  }
}

// A 400 or 404 deletes the events just as a success does, while 429, the 5xx answers and a broken
// connection keep them. An unreadable body does not undo a 200, but a 200 whose body breaks off
// counts as a failed exchange and keeps the events.
INSTANTIATE_TEST_SUITE_P(
    Answers, UploaderAnswerTest,
    testing::Values(AnswerCase{"ok", {200, test::waitResponse(5)}, false},
                    AnswerCase{"ok_undecodable_body", {200, "\xff\xff\xff"}, false},
                    AnswerCase{"bad_request", {400, ""}, false},
                    AnswerCase{"not_found", {404, ""}, false},
                    AnswerCase{"server_error", {500, ""}, true},
                    AnswerCase{"bad_gateway", {502, ""}, true},
                    AnswerCase{"gateway_timeout", {504, ""}, true},
                    AnswerCase{"too_many_requests", {429, ""}, true},
                    AnswerCase{"unavailable", {503, test::waitResponse(5)}, true},
                    AnswerCase{"dropped_mid_body", {200, "", "", true}, true}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(UploaderTest, UnreachableServiceKeepsTheEvents) {
  // A port nothing listens on: the connection is refused.
  std::string base;
  {
    // Starting the server gives it a real port; leaving the block destroys it, which leaves a
    // well-formed address with no listener.
    test::TestHttpServer closed;
    closed.start();
    base = closed.baseUrl();
  }
  // Replaces the address that SetUp had put there.
  setenv(RULServicesBaseEnvironmentVariable, base.c_str(), 1);

  rig.store(makeEvent(kRDTCORTargetINT, 3, "kept"));
  rig.uploader->uploadTarget(kRDTCORTargetINT, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));
  // A refused connection brings no status at all, and is treated like an answer that keeps the
  // events.
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetINT), 1u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
}

TEST_F(UploaderTest, UndecodableOrMissingWaitMeansFifteenMinutes) {
  server.setAnswer({200, "\x08"});  // a varint cut short
  rig.store(makeEvent(kRDTCORTargetFLL, 3, "x"));
  // Read before the upload, so the new time cannot fall earlier than this plus 900000 ms, which is
  // fifteen minutes. The upper bound leaves a further minute for the upload itself.
  int64_t before = RDTCORClock().timeMillis();
  rig.uploader->uploadTarget(kRDTCORTargetFLL, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));
  auto next = rig.uploader->FLLNextUploadTime();
  ASSERT_TRUE(next);
  EXPECT_GE(next->timeMillis(), before + 900000);
  EXPECT_LT(next->timeMillis(), before + 900000 + 60000);
  // An answer to 1001 sets the clock of its own group and leaves that of 1000 unset.
  EXPECT_FALSE(rig.uploader->CCTNextUploadTime());
}

TEST_F(UploaderTest, ServerWaitBlocksItsTargetGroupButNotTheAlwaysReadyTargets) {
  server.setAnswer({200, test::waitResponse(3600000)});
  rig.store(makeEvent(kRDTCORTargetFLL, 3, "fll-1"));
  rig.uploader->uploadTarget(kRDTCORTargetFLL, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));
  ASSERT_EQ(server.requestCount(), 1u);

  // 1001 now waits an hour; 1002 and 1003 do not; 1000 has its own clock.
  for (RDTCORTarget target : {kRDTCORTargetFLL, kRDTCORTargetCSH, kRDTCORTargetINT, kRDTCORTargetCCT})
    rig.store(makeEvent(target, 3, "later-" + std::to_string(target)));
  rig.uploader->uploadTarget(kRDTCORTargetFLL, kWifi);
  // No upload will finish here, so there is nothing to count up to. The queued work is left to run
  // out, and the unchanged request count then shows that nothing was sent.
  rig.settle();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), 1u);

  server.setAnswer({200, ""});
  // Starts at 1 for the upload already finished, because the total goes on rising.
  int finished = 1;
  for (RDTCORTarget target : {kRDTCORTargetCSH, kRDTCORTargetINT, kRDTCORTargetCCT}) {
    rig.uploader->uploadTarget(target, kWifi);
    ASSERT_TRUE(rig.waitForUploads(++finished)) << target;
    EXPECT_EQ(test::storedEventCount(target), 0u) << target;
  }

  // A forced upload of 1001 still goes.
  rig.uploader->uploadTarget(kRDTCORTargetFLL, kWifi | kForced);
  ASSERT_TRUE(rig.waitForUploads(++finished));
  // "fll-1" was deleted with the first batch, so what goes now is just the event that the wait had
  // held back.
  EXPECT_EQ(server.requests().back().payloads(), (std::set<std::string>{"later-1001"}));
}

TEST_F(UploaderTest, WaitAskedInAnswerToCrashTargetAlsoDelaysTelemetryButNotCCT) {
  server.setAnswer({200, test::waitResponse(3600000)});
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "crash"));
  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));

  // 1002 itself never waits, but the wait it was told of is kept for the group and holds back
  // 1001.
  rig.store(makeEvent(kRDTCORTargetFLL, 3, "telemetry"));
  rig.uploader->uploadTarget(kRDTCORTargetFLL, kWifi);
  rig.settle();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), 1u);

  rig.store(makeEvent(kRDTCORTargetCCT, 3, "cct"));
  rig.uploader->uploadTarget(kRDTCORTargetCCT, kWifi);
  // The telemetry attempt finished no upload, so the second one to finish is that of 1000.
  ASSERT_TRUE(rig.waitForUploads(2));
  EXPECT_EQ(server.requests().back().path, "/v1/batchlog/cct");
}

// Which stored tiers an attempt under the conditions sends.
struct SelectionCase {
  const char* name;
  int64_t conditions;
  // Empty means that no upload may start at all.
  std::set<std::string> sent;
};

void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class UploaderSelectionTest : public UploaderTest, public testing::WithParamInterface<SelectionCase> {};

TEST_P(UploaderSelectionTest, NetworkDecidesWhichTiersGo) {
  server.setAnswer({200, ""});
  // One event for each tier from 0 to 5, with the tier in its payload, so the payloads received
  // name the tiers chosen.
  for (int tier = 0; tier <= 5; ++tier) rig.store(makeEvent(kRDTCORTargetCSH, tier, "tier" + std::to_string(tier)));

  rig.uploader->uploadTarget(kRDTCORTargetCSH, GetParam().conditions);
  // Waiting for an upload would only time out here, so the test lets the queues settle and checks
  // that all six events are still stored.
  if (GetParam().sent.empty()) {
    rig.settle();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 6u);
    EXPECT_FALSE(rig.uploader->isCurrentlyUploading());
    return;
  }
  ASSERT_TRUE(rig.waitForUploads(1));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].payloads(), GetParam().sent);
  // Tiers that were not chosen stay in the store: on mobile two of the six go and four remain.
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 6u - GetParam().sent.size());
}

// Wifi sends every tier but 2, and mobile sends 3 and 4 alone. Forcing adds the remaining tiers on
// a network that exists, but does not stand in for a missing one.
INSTANTIATE_TEST_SUITE_P(
    Networks, UploaderSelectionTest,
    testing::Values(SelectionCase{"wifi", kWifi, {"tier0", "tier1", "tier3", "tier4", "tier5"}},
                    SelectionCase{"mobile", kMobile, {"tier3", "tier4"}},
                    SelectionCase{"forced_on_mobile", kMobile | kForced,
                                  {"tier0", "tier1", "tier2", "tier3", "tier4", "tier5"}},
                    SelectionCase{"no_network", RDTCORUploadConditionNoNetwork, {}},
                    SelectionCase{"no_network_forced", RDTCORUploadConditionNoNetwork | kForced, {}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_F(UploaderTest, OneBatchInFlightAtATime) {
  // Holding the answer back keeps the first upload in flight for as long as the test needs.
  server.holdRequests();
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "first"));
  rig.store(makeEvent(kRDTCORTargetINT, 3, "second"));
  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  // Once the request has reached the server the first upload is surely under way, so the next
  // attempt is bound to meet it.
  ASSERT_TRUE(server.waitForRequests(1));

  rig.uploader->uploadTarget(kRDTCORTargetINT, kWifi);
  rig.settle();
  EXPECT_TRUE(rig.uploader->isCurrentlyUploading());
  // The event is still stored singly: the attempt was turned away before it made a batch.
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetINT), 1u);

  // The target turned away goes as soon as the first upload has ended,
  // without another attempt being asked for.
  server.release();
  ASSERT_TRUE(rig.waitForUploads(2));
  EXPECT_FALSE(rig.uploader->isCurrentlyUploading());
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].payloads(), std::set<std::string>{"second"});
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetINT), 0u);
}

// The first tick of a launch asks every target at once: a crash report left
// in a batch by a killed launch goes in that tick even when a telemetry
// event of this launch takes the first upload.
TEST_F(UploaderTest, TheFirstTickSendsEveryTargetsEvents) {
  server.setAnswer({200, ""});
  rig.store(makeEvent(kRDTCORTargetCSH, 4, "report"));
  // Puts the report into a batch that no uploader will finish, as a killed launch would leave it.
  ASSERT_TRUE(test::batchAndWait(*rig.storage, kRDTCORTargetCSH));
  rig.store(makeEvent(kRDTCORTargetFLL, 1, "telemetry"));

  // The second rig finds the events the first one stored, and so plays the next launch.
  TransportRig launch(/*withCoordinator=*/true);
  launch.storage->uploadCoordinator()->uploadTargets(
      {kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH, kRDTCORTargetINT}, kWifi);
  ASSERT_TRUE(launch.waitForUploads(2));
  ASSERT_EQ(server.requestCount(), 2u);
  // 1001 is asked before 1002 and 1000 has nothing to send, so the telemetry takes the first
  // upload. The attempt for 1002 is turned away meanwhile and must follow when that upload ends.
  EXPECT_EQ(server.requests()[0].payloads(), std::set<std::string>{"telemetry"});
  EXPECT_EQ(server.requests()[1].payloads(), std::set<std::string>{"report"});
  EXPECT_EQ(test::batchFolderCount(), 0u);
}

// The rig's store, counting the attempts made on it: an attempt that goes
// ahead first asks for the target's batches, to dissolve any left behind.
class AttemptCountingStorage final : public RDTCORStorageProtocol {
 public:
  explicit AttemptCountingStorage(std::shared_ptr<RDTCORStorageProtocol> store) : store_(std::move(store)) {}
  // Atomic because it is raised while the uploader works on its own queue and read by the test.
  std::atomic<int> attempts{0};

  void batchIDsForTarget(RDTCORTarget target,
                         std::function<void(std::optional<std::set<RDTCORBatchID>>)> onComplete) override {
    // The one override that does more than pass its call on. The count goes up before the store is
    // asked, so an attempt that finds nothing is counted too.
    ++attempts;
    store_->batchIDsForTarget(target, std::move(onComplete));
  }
  void storeEvent(std::shared_ptr<RDTCOREvent> event, StoreCompletion onComplete) override {
    store_->storeEvent(std::move(event), std::move(onComplete));
  }
  void hasEventsForTarget(RDTCORTarget target, std::function<void(bool)> onComplete) override {
    store_->hasEventsForTarget(target, std::move(onComplete));
  }
  void hasEventWithID(RDTCORTarget target, const std::string& eventID, std::function<void(bool)> onComplete) override {
    store_->hasEventWithID(target, eventID, std::move(onComplete));
  }
  void batchWithEventSelector(std::shared_ptr<RDTCORStorageEventSelector> selector, foundation::Date expiration,
                              BatchCompletion onComplete) override {
    store_->batchWithEventSelector(std::move(selector), expiration, std::move(onComplete));
  }
  void removeBatchWithID(RDTCORBatchID batchID, bool deleteEvents, std::function<void()> onComplete) override {
    store_->removeBatchWithID(batchID, deleteEvents, std::move(onComplete));
  }
  void checkForExpirations() override { store_->checkForExpirations(); }
  void storeLibraryData(Data data, const std::string& key,
                        std::function<void(std::optional<foundation::Error>)> onComplete) override {
    store_->storeLibraryData(std::move(data), key, std::move(onComplete));
  }
  void libraryDataForKey(const std::string& key,
                         std::function<void(std::optional<Data>, std::optional<foundation::Error>)> onFetchComplete,
                         std::function<std::optional<Data>()> setNewValue) override {
    store_->libraryDataForKey(key, std::move(onFetchComplete), std::move(setNewValue));
  }
  void checkedLibraryDataForKey(
      const std::string& key, LibraryValueCheck check, const std::string& then,
      std::function<void(std::optional<Data>, std::optional<foundation::Error>)> onFetchComplete,
      std::function<std::optional<Data>()> setNewValue) override {
    store_->checkedLibraryDataForKey(key, std::move(check), then, std::move(onFetchComplete), std::move(setNewValue));
  }
  void removeLibraryDataForKey(const std::string& key,
                               std::function<void(std::optional<foundation::Error>)> onComplete) override {
    store_->removeLibraryDataForKey(key, std::move(onComplete));
  }
  void storageSizeWithCallback(std::function<void(uint64_t)> onComplete) override {
    store_->storageSizeWithCallback(std::move(onComplete));
  }

 private:
  // The real store. Callbacks are handed to it as they come, so answers go straight to the caller.
  std::shared_ptr<RDTCORStorageProtocol> store_;
};

// An attempt asked for before its target's storage is registered (a tick
// that came first) is made once the storage is: what the store holds goes
// in this launch, not at the next tick. Asked for twice meanwhile, it is
// made once.
TEST_F(UploaderTest, AnAttemptBeforeItsStorageIsRegisteredIsMadeOnceItIs) {
  server.setAnswer({200, ""});
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "report"));
  // A fresh registrar with no storage in it; the rig's own would let the first attempt go straight
  // away.
  auto registrar = std::make_shared<RDTCORRegistrar>();
  auto uploader = std::make_shared<RDTCCTUploader>(registrar);
  rig.passesThrough(uploader->uploaderQueue());
  auto counting = std::make_shared<AttemptCountingStorage>(rig.storage);
  uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  // The conditions differ from those of the first ask, and the two must still be made one attempt.
  uploader->uploadTarget(kRDTCORTargetCSH, kWifi | kForced);
  // Each attempt looks for the storage in its first block on the uploader
  // queue: both have found none once this returns.
  uploader->uploaderQueue()->sync([] {});
  // No uploadTarget call follows, so the registration itself has to set off the waiting attempt.
  registrar->registerStorage(counting, kRDTCORTargetCSH);
  ASSERT_TRUE(rig.waitForUploads(1)) << "the attempt made before the storage was registered never went";
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].payloads(), std::set<std::string>{"report"});
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
  // A second attempt would find the store empty and send nothing: counted
  // where it looks into the store.
  EXPECT_EQ(counting->attempts.load(), 1) << "the two asks were not made one attempt";
}

// Server errors keep the events; attempts are spaced out (60 s, doubling, at
// most an hour) and a day after the first error of a run the batch of the
// next failing attempt is dropped. A relaunch goes on counting that day.
TEST_F(UploaderTest, ServerErrorsAreRetriedSpacedOutForADay) {
  base::ManualClockScope clock;
  server.setAnswer({500, ""});
  rig.store(makeEvent(kRDTCORTargetCSH, 4, "crash"));
  // Counts the requests that should have reached the server so far, which here is also the number
  // of finished uploads.
  size_t expected = 0;
  // Makes one attempt and checks whether it reached the server. The attempts are forced, so the
  // ones held back show that forcing does not get round the wait after a server error.
  auto attempt = [&](bool sent) {
    rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi | kForced);
    if (sent) {
      ++expected;
      ASSERT_TRUE(rig.waitForUploads(static_cast<int>(expected)));
    } else {
      rig.settle();
    }
    EXPECT_EQ(server.requestCount(), expected);
  };
  // With the first error at 0 the wait is 60 seconds: attempts at 0 and 59 are held back and the
  // one at 60 goes. The wait is then 120, so 179 is held back and 180 goes.
  attempt(true);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);
  attempt(false);
  clock.advance(59);
  attempt(false);
  clock.advance(1);
  attempt(true);
  clock.advance(119);
  attempt(false);
  clock.advance(1);
  attempt(true);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);

  // A new process keeps the run's start, but not the wait.
  rig.uploader = std::make_shared<RDTCCTUploader>(rig.registrar);
  // 180 seconds have passed since the first error, so this stops one second short of the time to
  // give up. Had the new uploader started a run of its own, the attempt after this one would not
  // drop the event.
  clock.advance(kRDTCCTServerErrorGiveUpSeconds - 180 - 1);
  attempt(true);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u) << "a day has not passed";
  // The longest wait clears any wait the last failure can have set, and also carries the run past
  // its day.
  clock.advance(kRDTCCTServerErrorLongestWaitSeconds);
  attempt(true);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u) << "dropped after a day";
  EXPECT_EQ(test::batchFolderCount(), 0u);

  // A later delivery ends the run: the next error starts a new day.
  server.setAnswer({200, ""});
  rig.store(makeEvent(kRDTCORTargetCSH, 4, "next"));
  // Steps past any wait left by the attempt that dropped the batch.
  clock.advance(kRDTCCTServerErrorLongestWaitSeconds);
  attempt(true);
  server.setAnswer({500, ""});
  rig.store(makeEvent(kRDTCORTargetCSH, 4, "after"));
  // Goes out without the clock being moved: the delivery ended the wait as well as the run. The
  // event is kept, since its error is the first of a new run.
  attempt(true);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);
}

// A run of server errors that began before the batch's events were stored
// (the camera closed for two days after an error) says nothing of them: the
// batch is kept for a day from its newest event's store, and then given up
// with a line a user reads.
TEST_F(UploaderTest, ServerErrorsCountAgainstABatchFromItsStoreAtTheEarliest) {
  base::ManualClockScope clock;
  server.setAnswer({500, ""});
  const double now = foundation::Date::now().timeIntervalSince1970();
  const double twoDaysBack = now - 2 * 86400.0;
  // The start of a run is stored as the raw bytes of a double, in seconds since 1970, under a key
  // made of the prefix and the target's number. Writing it here plants a run that began two days
  // ago, which the uploader picks up as its own.
  std::vector<uint8_t> start(sizeof(double));
  std::memcpy(start.data(), &twoDaysBack, sizeof(double));
  rig.storage->storeLibraryData(start, kRDTCCTServerErrorsKeyPrefix + std::to_string(kRDTCORTargetCSH), nullptr);
  rig.store(makeEvent(kRDTCORTargetCSH, 4, "report"));

  // Set up before the first attempt, so that any line about giving up is caught.
  test::LogCapture log;
  int finished = 0;
  auto attempt = [&] {
    rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
    ASSERT_TRUE(rig.waitForUploads(++finished));
  };
  // The planted run is 48 hours old but the event was stored just now; counted from the run's
  // start alone, the batch would be dropped here.
  attempt();
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u) << "given up for errors older than the report";
  // One second less than a day after the event was stored.
  clock.advance(kRDTCCTServerErrorGiveUpSeconds - 1);
  attempt();
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u) << "a day from its store has not passed";
  EXPECT_TRUE(log.linesContaining("given up").empty());
  clock.advance(kRDTCCTServerErrorLongestWaitSeconds);
  attempt();
  // Events inside a batch are not counted as stored, so both numbers are needed to show that the
  // event is gone.
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH) + test::batchedEventCount(), 0u);
  std::vector<std::string> said = log.linesContaining("the batch is given up and its events deleted");
  ASSERT_EQ(said.size(), 1u);
  // The time told is counted from the event's store: a day less one second, plus the longest wait
  // of an hour, rounds to 25.0. From the planted start it would have been 73.
  EXPECT_NE(said[0].find("[I-RDTCOR001006] Target 1002's service has answered with server errors for 25.0 hours"),
            std::string::npos)
      << said[0];
}

TEST_F(UploaderTest, TerminationCancelsTheUploadAndKeepsItsEvents) {
  server.holdRequests();
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "in flight"));
  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  ASSERT_TRUE(server.waitForRequests(1));
  rig.uploader->appWillTerminate(*RDTCORApplication::sharedApplication());
  // The server still holds its answer, so this upload can have ended only through the termination;
  // that is why the release comes afterwards.
  ASSERT_TRUE(rig.waitForUploads(1));
  server.release();
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
  EXPECT_FALSE(rig.uploader->currentTask());
}

TEST_F(UploaderTest, LeftOverBatchIsDissolvedBeforeTheNextOne) {
  // A batch an earlier process never finished.
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "stranded"));
  // The event now sits in a batch this uploader knows nothing of; the folder count below makes
  // sure of that before the upload is asked for.
  ASSERT_TRUE(test::batchAndWait(*rig.storage, kRDTCORTargetCSH));
  ASSERT_EQ(test::batchFolderCount(), 1u);
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "fresh"));

  server.setAnswer({200, ""});
  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));
  // Dissolving the old batch returns its event to the store before the new one is made, so a
  // single request carries both.
  EXPECT_EQ(server.requests()[0].payloads(), (std::set<std::string>{"stranded", "fresh"}));
  EXPECT_EQ(test::batchFolderCount(), 0u);
}

TEST_F(UploaderTest, RedirectToTelemetryAddressIsRetargetedToCCT) {
  // The redirect names the fll path, but the next request has to arrive at the cct path, which has
  // an answer of its own.
  server.setAnswerForPath("/v1/batchlog/csh", {302, "", server.baseUrl() + "/v1/batchlog/fll"});
  server.setAnswerForPath("/v1/batchlog/cct", {200, ""});
  rig.store(makeEvent(kRDTCORTargetCSH, 3, "moved"));
  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));

  auto requests = server.requests();
  // Both requests belong to one upload: following the redirect finishes nothing in between.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/batchlog/csh");
  EXPECT_EQ(requests[1].path, "/v1/batchlog/cct");
  // The headers are made anew for the new target and not carried over: the key is gone and the
  // agent names cct. The body is sent again in full.
  EXPECT_EQ(requests[1].headers.count("X-Revavi-Api-Key"), 0u);
  EXPECT_EQ(requests[1].headers.at("User-Agent"), "datatransport/8.1.0 cctsupport/8.1.0 apple/");
  EXPECT_EQ(requests[1].payloads(), (std::set<std::string>{"moved"}));
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
}

TEST_F(UploaderTest, BodyIsGzippedOnlyWhenThatIsShorter) {
  std::vector<uint8_t> tiny = {0x08, 0x01};
  auto plain = rig.uploader->constructRequestForTarget(kRDTCORTargetCSH, tiny);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->valueForHTTPHeaderField("Content-Encoding"));
  EXPECT_EQ(*plain->valueForHTTPHeaderField("User-Agent"), "datatransport/8.1.0 cshsupport/8.1.0 apple/");
  EXPECT_EQ(plain->valueForHTTPHeaderField("X-Revavi-Api-Key")->size(), 39u);
  // With no body there is no request to make, so the result is empty.
  EXPECT_FALSE(rig.uploader->constructRequestForTarget(kRDTCORTargetCSH, {}));
  EXPECT_FALSE(rig.uploader->constructRequestForTarget(kRDTCORTargetCCT, tiny)->valueForHTTPHeaderField(
      "X-Revavi-Api-Key"));

  auto gz = RDTCCTCompressionHelper::gzippedData(tiny);
  ASSERT_TRUE(gz);
  // The gzip header and trailer alone take 18 bytes, so two bytes of data can only grow.
  EXPECT_GT(gz->size(), tiny.size());

  // A repetitive payload compresses: the request goes gzipped, and the
  // service decodes it all the same.
  server.setAnswer({200, ""});
  // 4000 equal characters shrink to a small fraction, which puts this request on the compressed
  // side of the choice.
  rig.store(makeEvent(kRDTCORTargetCSH, 3, std::string(4000, 'z')));
  rig.uploader->uploadTarget(kRDTCORTargetCSH, kWifi);
  ASSERT_TRUE(rig.waitForUploads(1));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.headers.at("Content-Encoding"), "gzip");
  // The payload is compared after decoding, so this shows that compression lost nothing.
  EXPECT_EQ(request.payloads(), (std::set<std::string>{std::string(4000, 'z')}));
}

}  // namespace
}  // namespace tessera
