// Producers' entry (transport and transformer), the upload coordinator and
// its conditions, the life cycle, and the whole road from a stored immediate
// event to the collection service.
#include <gtest/gtest.h>

#include "platform/base/Clock.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/net/Reachability.h"
#include "tests/common/LogCapture.h"
#include "support/utilities/RULServiceEndpoints.h"
#include "tests/common/CollectionServer.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCORConsoleLogger.h"
#include "transport/RDTCORLifecycle.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORTransformer.h"
#include "transport/RDTCORTransport.h"
#include "transport/RDTCORUploadCoordinator.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using test::makeEvent;

// Sets the reachability word the transport sees, as a change callback would.
void setNetwork(uint32_t flags) {
  auto reachability = RDTCORReachability::sharedInstance();
  // Without this drain the first reading could still be queued and land after the next call,
  // replacing the flags the test chose.
  reachability->reachabilityQueue()->sync([] {});  // the first, real reading has landed
  reachability->setCallbackFlags(flags);
}

// The flag words are plain bits, so a case is built by OR-ing them, as in kReachable | kCellular
// for a mobile network.
constexpr uint32_t kReachable = net::kNetworkReachabilityFlagsReachable;
constexpr uint32_t kCellular = net::kNetworkReachabilityFlagsIsWWAN;
constexpr uint32_t kConnectionRequired = net::kNetworkReachabilityFlagsConnectionRequired;

// ---- transport and transformer ------------------------------------------------

class DroppingTransformer final : public RDTCOREventTransformer {
 public:
  // A null event means the event is dropped: the send then completes with written false and no
  // error, and nothing is stored.
  std::shared_ptr<RDTCOREvent> transform(std::shared_ptr<RDTCOREvent>) override { return nullptr; }
};
// Would pass the event through unchanged but says it cannot transform. An event found in the store
// would therefore show that the answer of respondsToTransform had been ignored.
class MuteTransformer final : public RDTCOREventTransformer {
 public:
  bool respondsToTransform() const override { return false; }
  std::shared_ptr<RDTCOREvent> transform(std::shared_ptr<RDTCOREvent> event) override { return event; }
};

// Sends real events through the transformer into a real file storage. The storage is new for each
// test but registered with the process-wide registrar, since the transports built here are handed
// no storage of their own. It is made with a null coordinator, so these tests look at what was
// written, not at uploads.
class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    for (RDTCORTarget target : {kRDTCORTargetFLL, kRDTCORTargetCSH})
      RDTCORRegistrar::sharedInstance()->registerStorage(storage, target);
  }

  // Uses the constructor instead of create(), so a test picks the transformers itself and gets an
  // RDTCORTransformer of its own, whose queue send() can drain.
  std::shared_ptr<RDTCORTransport> transport(RDTCORTarget target, RDTCORTransformers transformers = {}) {
    return std::make_shared<RDTCORTransport>(target == kRDTCORTargetCSH ? "1206" : "137", std::move(transformers),
                                             target, std::make_shared<RDTCORTransformer>());
  }

  // Sends and waits for the completion; counts its calls.
  std::pair<bool, std::optional<foundation::Error>> send(RDTCORTransport& transport,
                                                        const std::shared_ptr<RDTCOREvent>& event, bool telemetry) {
    // The completion may run on another thread, so the result is read after the semaphore has been
    // signalled.
    dispatch::Semaphore done(0);
    std::pair<bool, std::optional<foundation::Error>> result;
    auto completion = [&](bool written, std::optional<foundation::Error> error) {
      result = {written, error};
      ++calls;
      done.signal();
    };
    telemetry ? transport.sendTelemetryEvent(event, completion) : transport.sendDataEvent(event, completion);
    EXPECT_TRUE(done.wait(10));
    // Drained in the order an event travels, transformer first and storage second; the other way
    // round, work the transformer hands on late would be missed. A second call of the completion
    // from either queue has then been counted, which is what gives the checks on calls their
    // worth.
    transport.transformerInstance()->eventWritingQueue()->sync([] {});
    storage->storageQueue()->sync([] {});
    return result;
  }

  // Reads events back through the storage's own batch call, not by counting files, so that tests
  // can look at tier, ID and payload.
  RDTCOREventSet storedEvents(RDTCORTarget target) {
    dispatch::Semaphore done(0);
    RDTCOREventSet events;
    storage->batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(target),
                                    foundation::Date::fromTimeIntervalSinceNow(600), [&](auto, auto found) {
                                      // A null result leaves the set empty, so a test that
                                      // expected an event fails on the size and not on a bad
                                      // pointer.
                                      if (found) events = *found;
                                      done.signal();
                                    });
    EXPECT_TRUE(done.wait(10));
    return events;
  }

  std::shared_ptr<RDTCORFlatFileStorage> storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
  // Adds up over all sends of one test, so a test that sends repeatedly and wants a count per send
  // must reset it.
  std::atomic<int> calls{0};
};

// An empty mapping ID or a target of 0 yields no transport. A valid one stamps its own mapping ID
// and target on the events it makes.
TEST_F(TransportTest, CreationRules) {
  EXPECT_FALSE(RDTCORTransport::create("", {}, 1001));
  EXPECT_FALSE(RDTCORTransport::create("137", {}, 0));
  auto event = transport(kRDTCORTargetFLL)->eventForTransport();
  EXPECT_EQ(event->mappingID(), "137");
  EXPECT_EQ(event->target(), 1001);
  // 3 is the tier of an event for which none was set; the telemetry test below relies on it to see
  // the change to 1.
  EXPECT_EQ(event->qosTier(), 3);
}

TEST_F(TransportTest, TelemetrySendStoresTierOneAndLaterChangesAreNotSeen) {
  auto producer = transport(kRDTCORTargetFLL);
  auto event = producer->eventForTransport();
  event->setDataObject(std::make_shared<test::BytesPayload>("diagnostics"));
  auto [written, error] = send(*producer, event, true);
  EXPECT_TRUE(written);
  EXPECT_FALSE(error);
  // Sending as telemetry changes the tier on the caller's own object, from the default 3 to 1.
  EXPECT_EQ(event->qosTier(), 1);
  // The caller's object is now changed on purpose. If the stored event shared its state, the
  // checks below would find tier 5 and "changed" in place of 1 and "diagnostics".
  event->setQosTier(5);
  event->setDataObject(std::make_shared<test::BytesPayload>("changed"));

  auto stored = storedEvents(kRDTCORTargetFLL);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->qosTier(), 1);
  EXPECT_EQ(stored[0]->eventID(), event->eventID());
  // The test never sets a snapshot, so it must have been filled in on the event's way from
  // eventForTransport to the store.
  EXPECT_TRUE(stored[0]->clockSnapshot());
  EXPECT_EQ(std::string(stored[0]->serializedDataObjectBytes()->begin(), stored[0]->serializedDataObjectBytes()->end()),
            "diagnostics");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(TransportTest, ImmediateCrashEventIsStored) {
  auto producer = transport(kRDTCORTargetCSH);
  auto event = producer->eventForTransport();
  event->setDataObject(std::make_shared<test::BytesPayload>("report"));
  // Tier 4 is the immediate one. With no coordinator behind the storage, the event is still there
  // to be counted afterwards.
  event->setQosTier(4);
  auto [written, error] = send(*producer, event, false);
  EXPECT_TRUE(written);
  EXPECT_FALSE(error);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 1u);
}

TEST_F(TransportTest, TransformersThatDropOrCannotTransformStoreNothing) {
  for (bool mute : {false, true}) {
    SCOPED_TRACE(mute);
    // Both rounds share one fixture, so without the reset the second would see 2 calls.
    calls = 0;
    std::shared_ptr<RDTCOREventTransformer> transformer;
    if (mute) transformer = std::make_shared<MuteTransformer>();
    else transformer = std::make_shared<DroppingTransformer>();
    auto producer = transport(kRDTCORTargetFLL, {transformer});
    auto event = producer->eventForTransport();
    event->setDataObject(std::make_shared<test::BytesPayload>("x"));
    // Capture has to begin before the send, because the warning is logged while the event is being
    // transformed.
    test::LogCapture log;
    auto [written, error] = send(*producer, event, false);
    EXPECT_FALSE(written);
    // Dropping an event is a valid outcome and not a failure: the caller learns that nothing was
    // written, but gets no error, unlike the sends without payload or storage in the next test.
    EXPECT_FALSE(error);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), 0u);
    const auto lines = log.lines();
    // Compares two booleans, so it checks both ways: the mute round must log the warning as its
    // first line, and the dropping round must not. The test for empty comes first because lines[0]
    // needs an element.
    EXPECT_EQ(!lines.empty() &&
                  lines[0].starts_with("[RevaviDataTransport][I-RDTCOR001000] Transformer doesn't implement transform: "),
              mute);
  }
}

TEST_F(TransportTest, EventWithoutPayloadOrStorageFailsWithAnError) {
  auto producer = transport(kRDTCORTargetFLL);
  // The event goes out as eventForTransport made it, with no data object set, and must come back
  // with an error, not just with written false.
  auto [written, error] = send(*producer, producer->eventForTransport(), false);
  EXPECT_FALSE(written);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -1);

  // No storage is registered for target 4242. The event does have a payload, so the missing
  // storage is what makes this send fail.
  auto orphan = std::make_shared<RDTCORTransport>("1", RDTCORTransformers{}, 4242,
                                                  std::make_shared<RDTCORTransformer>());
  auto event = orphan->eventForTransport();
  event->setDataObject(std::make_shared<test::BytesPayload>("x"));
  std::tie(written, error) = send(*orphan, event, false);
  EXPECT_FALSE(written);
  EXPECT_TRUE(error);
}

// ---- coordinator ------------------------------------------------------------

class RecordingUploader final : public RDTCORUploader {
 public:
  // Called from the coordinator's side while the test thread reads, hence the lock. It records the
  // request and uploads nothing.
  void uploadTarget(RDTCORTarget target, int64_t conditions) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(target, conditions);
  }
  // Returns a copy made under the lock, so a test can compare it while further calls arrive.
  std::vector<std::pair<RDTCORTarget, int64_t>> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Satisfied by count calls or more. Tests compare the whole snapshot afterwards to notice calls
  // that should not have come.
  bool waitFor(size_t count) {
    return test::waitUntil([&] { return snapshot().size() >= count; });
  }
  std::mutex mutex;
  std::vector<std::pair<RDTCORTarget, int64_t>> calls;
};

// Drives a coordinator with a registrar of its own, where one recorder stands for all four
// targets, so what is recorded comes from this coordinator and not from the shared one. Network
// flags and the background state are still process-wide, so SetUp sets the first and TearDown puts
// back the second.
class CoordinatorTest : public testing::Test {
 protected:
  void SetUp() override {
    for (RDTCORTarget target : {kRDTCORTargetCCT, kRDTCORTargetFLL, kRDTCORTargetCSH, kRDTCORTargetINT})
      registrar->registerUploader(uploader, target);
    setNetwork(kReachable);
  }
  void TearDown() override {
    // Stopped first, so that clearing the background state below does not let a tick of this test
    // go through.
    stopTimerAndWait();
    RDTCORApplication::sharedApplication()->setIsRunningInBackground(false);
  }
  std::shared_ptr<RDTCORRegistrar> registrar = std::make_shared<RDTCORRegistrar>();
  std::shared_ptr<RecordingUploader> uploader = std::make_shared<RecordingUploader>();
  // Termination is used as the way to stop the timer; hasTimer is false once it has been handled.
  void stopTimerAndWait() { coordinator->appWillTerminate(*RDTCORApplication::sharedApplication()); }
  // Must stay below registrar: members are built in the order of declaration, and this initializer
  // reads it.
  std::shared_ptr<RDTCORUploadCoordinator> coordinator = std::make_shared<RDTCORUploadCoordinator>(registrar);
};

TEST(UploadConditionsTest, FollowTheReachabilityFlags) {
  EXPECT_TRUE(RDTCORFlagsAllowConnection(kReachable));
  EXPECT_FALSE(RDTCORFlagsAllowConnection(kReachable | kConnectionRequired));
  EXPECT_TRUE(RDTCORFlagsOnCellular(kReachable | kCellular));
  // The conditions replace one another and do not add up: reachable alone gives 4, reachable over
  // cellular gives 2 and not 6, and a required connection gives 1 even when the reachable bit is
  // set.
  const std::pair<uint32_t, int64_t> cases[] = {{kReachable, 4},
                                                {kReachable | kCellular, 2},
                                                {kConnectionRequired, 1},
                                                {kReachable | kConnectionRequired, 1}};
  // An empty registrar is enough, since the conditions come from the shared reachability flags and
  // no uploader is asked.
  RDTCORUploadCoordinator coordinator(std::make_shared<RDTCORRegistrar>());
  for (const auto& [flags, conditions] : cases) {
    setNetwork(flags);
    EXPECT_EQ(RDTCORReachability::currentFlags(), flags);
    EXPECT_EQ(coordinator.uploadConditions(), conditions) << flags;
  }
}

TEST_F(CoordinatorTest, TicksAskEveryUploaderOnlyInTheForeground) {
  // The clock stands still, so only the first tick (due at once) can come.
  base::ManualClockScope clock;
  RDTCORApplication::sharedApplication()->setIsRunningInBackground(true);
  coordinator->startTimer();
  coordinator->startTimer();  // still one timer
  EXPECT_TRUE(coordinator->hasTimer());
  // An advance returns once every due fire is on the coordination queue; the
  // sync behind it then proves the background tick ran.
  clock.advance(0);
  coordinator->coordinationQueue()->sync([] {});
  EXPECT_TRUE(uploader->snapshot().empty());

  // The first timer has spent its immediate tick and the clock stands still, so a new timer is
  // needed to get another one.
  stopTimerAndWait();
  EXPECT_FALSE(coordinator->hasTimer());
  RDTCORApplication::sharedApplication()->setIsRunningInBackground(false);
  coordinator->startTimer();  // the first tick comes at once
  ASSERT_TRUE(uploader->waitFor(4));
  // One tick asks the four targets in ascending order, each with the 4 that stands for the plain
  // reachable network of SetUp.
  EXPECT_EQ(uploader->snapshot(), (std::vector<std::pair<RDTCORTarget, int64_t>>{
                                      {1000, 4}, {1001, 4}, {1002, 4}, {1003, 4}}));
}

// Without a network nothing is asked of the uploaders; the targets wait for
// it, and go (forced ones forced) once the flags allow a connection: a
// launch that starts before its network does not hold what its store found
// until a later tick.
TEST_F(CoordinatorTest, ForcedUploadsAddHighPriorityAndThoseWithoutANetworkWaitForIt) {
  coordinator->forceUploadForTarget(kRDTCORTargetCSH);
  ASSERT_TRUE(uploader->waitFor(1));
  // 20 is the high priority bit, 16, added to the 4 of the current network.
  EXPECT_EQ(uploader->snapshot()[0], (std::pair<RDTCORTarget, int64_t>{1002, 20}));

  setNetwork(kConnectionRequired);
  // Target 1000 must be remembered until the network comes; 999 has no uploader and must not turn
  // up even then.
  coordinator->uploadTargets({1000, 999}, RDTCORUploadConditionNoNetwork);
  coordinator->forceUploadForTarget(kRDTCORTargetCSH);
  // The conditions passed in decide here, not the flags: 1001 is asked with 2 although the flags
  // still say a connection is required.
  coordinator->uploadTargets({999, 1001}, RDTCORUploadConditionMobileData);  // 999 has no uploader
  ASSERT_TRUE(uploader->waitFor(2));
  // The forced upload's second block runs after the mobile one's.
  coordinator->coordinationQueue()->sync([] {});
  EXPECT_EQ(uploader->snapshot(), (std::vector<std::pair<RDTCORTarget, int64_t>>{{1002, 20}, {1001, 2}}));

  setNetwork(kReachable | kCellular);
  ASSERT_TRUE(uploader->waitFor(4)) << "the targets that waited for the network were not asked once it came";
  // The waiting targets go with the conditions of the network that came, not those they were
  // queued with: 1000 gets 2, and the forced 1002 gets 16 + 2 = 18. Target 999 is absent
  // throughout.
  EXPECT_EQ(uploader->snapshot(),
            (std::vector<std::pair<RDTCORTarget, int64_t>>{{1002, 20}, {1001, 2}, {1000, 2}, {1002, 18}}));
}

// A change saying there is no network (no flag at all) stands, whatever the
// reading at creation said: a forced upload after the loss waits for the
// network, and goes once it is back.
TEST_F(CoordinatorTest, ALossOfTheNetworkIsHonouredAndUploadsWaitForItsReturn) {
  auto reachability = RDTCORReachability::sharedInstance();
  uint32_t reading = 0;
  reachability->reachabilityQueue()->sync([&] {
    reading = reachability->flags();
    // Makes the reading at creation say there is a network. If a callback word of 0 were taken for
    // "no callback yet", currentFlags would fall back to this reading and the check for 0 below
    // would fail.
    reachability->setFlags(kReachable);
  });
  setNetwork(0);
  EXPECT_EQ(RDTCORReachability::currentFlags(), 0u);
  EXPECT_EQ(coordinator->uploadConditions(), RDTCORUploadConditionNoNetwork);
  coordinator->forceUploadForTarget(kRDTCORTargetCSH);
  // The forced upload takes two blocks on the coordination queue, then the
  // wait's handler runs on the reachability queue with the flags of now.
  coordinator->coordinationQueue()->sync([] {});
  // A single sync would wait for the first block alone; the second one is queued by the first and
  // so lies behind that sync.
  coordinator->coordinationQueue()->sync([] {});
  reachability->reachabilityQueue()->sync([] {});
  EXPECT_TRUE(uploader->snapshot().empty()) << "an upload was asked for without a network";

  setNetwork(kReachable);
  ASSERT_TRUE(uploader->waitFor(1)) << "the upload that waited for the network was not asked once it came";
  EXPECT_EQ(uploader->snapshot(), (std::vector<std::pair<RDTCORTarget, int64_t>>{{1002, 20}}));
  // The reachability object outlives this test, so the reading saved above is put back, on the
  // queue it was taken from.
  reachability->reachabilityQueue()->sync([&] { reachability->setFlags(reading); });
}

TEST_F(CoordinatorTest, BackgroundStopsTheTimerAndForegroundRestartsAndSweeps) {
  auto storage = std::make_shared<RDTCORFlatFileStorage>(coordinator);
  registrar->registerStorage(storage, kRDTCORTargetFLL);
  registrar->registerStorage(storage, kRDTCORTargetCSH);
  auto expired = makeEvent(kRDTCORTargetFLL, 3, "old");
  // Already expired when stored, so the sweep can remove it without the test having to wait.
  expired->setExpirationDate(foundation::Date::fromTimeIntervalSinceNow(-1));
  ASSERT_TRUE(test::storeAndWait(*storage, expired));

  auto application = RDTCORApplication::sharedApplication();
  coordinator->startTimer();
  EXPECT_TRUE(coordinator->hasTimer());
  coordinator->appWillBackground(*application);
  EXPECT_FALSE(coordinator->hasTimer());
  // Coming to the foreground does two things: it starts a new timer and has the storages remove
  // what has expired.
  coordinator->appWillForeground(*application);
  EXPECT_TRUE(coordinator->hasTimer());
  // The removal runs on the storage's queue; counting before it has drained could still find the
  // old event.
  storage->storageQueue()->sync([] {});
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetFLL), 0u);
  coordinator->appWillTerminate(*application);
  EXPECT_FALSE(coordinator->hasTimer());
}

// Storing an immediate event sends it at once: store, coordinator, uploader,
// service, with nobody asking for an upload.
TEST(ImmediateEventTest, StoringTierFourUploadsItsTargetAtOnce) {
  test::CollectionServer server;
  server.pointServicesHere();
  server.setAnswer({200, ""});
  // Set before anything is stored, since the immediate event starts its upload without further
  // prompting. Mobile data is chosen because it normally holds the tier 2 event back.
  setNetwork(kReachable | kCellular);
  test::TransportRig rig(true);
  // Stored first, so it is already waiting when the tier 4 event forces the upload and can go in
  // the same request.
  rig.store(makeEvent(kRDTCORTargetCSH, 2, "daily, normally held back"));
  rig.store(makeEvent(kRDTCORTargetCSH, 4, "crash report"));
  ASSERT_TRUE(rig.waitForUploads(1));
  EXPECT_EQ(server.requests().at(0).path, "/v1/batchlog/csh");
  // Forced: every tier of the target goes, even on mobile data.
  EXPECT_EQ(server.requests()[0].payloads(),
            (std::set<std::string>{"daily, normally held back", "crash report"}));
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
  // The variable holds for the whole process; left set, it would send later tests to a server that
  // has gone.
  unsetenv(RULServicesBaseEnvironmentVariable);
}

// ---- start-up and life cycle -----------------------------------------------

TEST(TransportLoadTest, RegistersStorageAndUploaderAndFollowsTheApplication) {
  // Loading happens once per process; a repeated run has nothing to check.
  static bool loadedBefore = false;
  if (std::exchange(loadedBefore, true)) GTEST_SKIP() << "the transport was loaded earlier in this process";
  test::CollectionServer server;
  // Comes before create(), because loading the transport starts the timer and its first tick is
  // due at once.
  server.pointServicesHere();
  auto transport = RDTCORTransport::create("137", {}, 1001);
  ASSERT_TRUE(transport);
  auto registrar = RDTCORRegistrar::sharedInstance();
  auto uploaders = registrar->targetToUploader();
  auto storages = registrar->targetToStorage();
  EXPECT_EQ(uploaders.size(), 4u);
  for (RDTCORTarget target : {1000, 1001, 1002, 1003}) EXPECT_EQ(uploaders[target], RDTCCTUploader::sharedInstance());
  // 999 has a storage but no uploader, which is why there are five targets here and four above.
  for (RDTCORTarget target : {999, 1000, 1001, 1002, 1003})
    EXPECT_EQ(storages[target], RDTCORFlatFileStorage::sharedInstance());
  EXPECT_TRUE(RDTCORUploadCoordinator::sharedInstance()->hasTimer());

  // The platform's notifications become the transport's, and reach the
  // coordinator through the life-cycle observer.
  std::vector<std::string> seen;
  auto center = foundation::NotificationCenter::defaultCenter();
  auto token = center->addObserver("", nullptr, nullptr, [&](const foundation::Notification& note) {
    // rfind from position 0 can match only at the start, so this is a prefix test. It keeps the
    // platform's own notifications out of the list, whose exact order is compared below.
    if (note.name.rfind("RDTCORApplication", 0) == 0) seen.push_back(note.name);
  });
  auto application = RDTCORApplication::sharedApplication();
  center->post(ui::kApplicationDidEnterBackgroundNotification);
  // Read straight after the post with no wait, so the platform's notification must have been
  // translated and handled by the time post returns.
  EXPECT_TRUE(application->isRunningInBackground());
  EXPECT_FALSE(RDTCORUploadCoordinator::sharedInstance()->hasTimer());
  center->post(ui::kApplicationWillEnterForegroundNotification);
  EXPECT_FALSE(application->isRunningInBackground());
  EXPECT_TRUE(RDTCORUploadCoordinator::sharedInstance()->hasTimer());
  center->post(ui::kApplicationWillTerminateNotification);
  EXPECT_FALSE(RDTCORUploadCoordinator::sharedInstance()->hasTimer());
  // The observer's block holds a reference to seen, so it is removed before that list goes out of
  // scope.
  center->removeObserver(token);
  EXPECT_EQ(seen, (std::vector<std::string>{kRDTCORApplicationDidEnterBackgroundNotification,
                                            kRDTCORApplicationWillEnterForegroundNotification,
                                            kRDTCORApplicationWillTerminateNotification}));
  // No platform application grants background tasks here.
  EXPECT_EQ(application->beginBackgroundTaskWithName("x", [] {}), 0u);
  unsetenv(RULServicesBaseEnvironmentVariable);
}

}  // namespace
}  // namespace tessera
