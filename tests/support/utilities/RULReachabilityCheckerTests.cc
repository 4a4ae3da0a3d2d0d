/*
 * Runs the reachability checker against a table of fake functions instead of the system's
 * reachability calls. The fixture points one global at its own service object, and the functions
 * in the table record into it. A test makes a checker, puts in the table, starts it, and then
 * plays flag changes through the callback the checker registered. What the delegate was told and
 * how often handles were made and released are then compared. The last test puts a network client
 * in the delegate's place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/utilities/RULLogger.h"
#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULReachabilityChecker.h"
#include "tests/support/utilities/UtilitiesTesting.h"

namespace tessera {
namespace {

// A reachability service of the test's own, put in through the checker's
// table: it records the calls and lets the test play the network.
struct FakeService {
  int created = 0;
  int scheduled = 0;
  int unscheduled = 0;
  int released = 0;
  bool failSchedule = false;
  net::NetworkReachabilityCallback callback = nullptr;
  void* info = nullptr;
  int handle = 0;  // its address is the handle

  // Calls back with the same info pointer the checker handed over, as the system would. The
  // callback is null until a start has gone through the table, so a test must start a checker
  // first.
  void change(uint32_t flags) { callback(reinterpret_cast<net::NetworkReachability*>(&handle), flags, info); }
};
// The functions in the table capture nothing, so this is how they find the current test's service.
// It is null outside a test.
FakeService* gService = nullptr;

// Entries go by position: create, set the callback, schedule, unschedule, release.
const RULReachabilityApi kFakeApi = {
    [](const char*) {
      ++gService->created;
      return reinterpret_cast<net::NetworkReachability*>(&gService->handle);
    },
    [](net::NetworkReachability*, net::NetworkReachabilityCallback callback,
       const net::NetworkReachabilityContext* context) {
      // The context has no retain function, so registering the callback does not keep the checker
      // alive. These are EXPECTs because a fatal ASSERT returns void, which a function returning
      // bool cannot do.
      EXPECT_EQ(context->version, 0);
      EXPECT_EQ(context->retain, nullptr);
      gService->callback = callback;
      gService->info = context->info;
      return true;
    },
    [](net::NetworkReachability*) {
      ++gService->scheduled;
      // A refused schedule is still counted.
      return !gService->failSchedule;
    },
    [](net::NetworkReachability*) {
      ++gService->unscheduled;
      return true;
    },
    [](net::NetworkReachability*) { ++gService->released; },
};

class StatusRecorder : public RULReachabilityDelegate {
 public:
  void reachability(RULReachabilityChecker&, RULReachabilityStatus status) override { statuses.push_back(status); }
  std::vector<RULReachabilityStatus> statuses;
};

class RULReachabilityCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override { gService = &service; }
  void TearDown() override { gService = nullptr; }

  std::unique_ptr<RULReachabilityChecker> makeChecker() {
    auto checker = RULReachabilityChecker::create(recorder, "measurement.example");
    // Has to happen before start, because a running checker refuses a new table.
    checker->setReachabilityApi(&kFakeApi);
    return checker;
  }

  FakeService service;
  std::shared_ptr<StatusRecorder> recorder = std::make_shared<StatusRecorder>();
};

TEST_F(RULReachabilityCheckerTest, FlagsMapToStatuses) {
  auto checker = makeChecker();
  struct Case {
    uint32_t flags;
    RULReachabilityStatus status;
  };
  // Read bit by bit, 0x2 alone gives wifi and adding 0x40000 gives cellular. Adding 0x4 to 0x2
  // makes 0x6, not reachable; adding 0x8 as well makes 0xE, reachable again; adding 0x10 to that
  // makes 0x1E, not reachable once more. In 0x40026 the bit 0x20 offsets 0x4 just as 0x8 did.
  const Case cases[] = {
      {0x2, kRULReachabilityViaWifi},        {0x40002, kRULReachabilityViaCellular},
      {0x0, kRULReachabilityNotReachable},   {0x6, kRULReachabilityNotReachable},
      {0xE, kRULReachabilityViaWifi},        {0x1E, kRULReachabilityNotReachable},
      {0x40026, kRULReachabilityViaCellular},
  };
  for (const Case& c : cases) EXPECT_EQ(checker->statusForFlags(c.flags), c.status) << std::hex << c.flags;
}

TEST_F(RULReachabilityCheckerTest, InjectedChangesReachTheDelegateOncePerStatus) {
  auto checker = makeChecker();
  ASSERT_TRUE(checker->start());
  EXPECT_TRUE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), kRULReachabilityUnknown);  // nothing reported yet
  // The info pointer is the checker itself, which is how a plain function callback gets back to
  // the object it must update.
  EXPECT_EQ(service.info, checker.get());

  service.change(0x2);
  service.change(0xE);  // the same status again: no call
  service.change(0x40002);
  service.change(0x0);
  EXPECT_EQ(recorder->statuses, (std::vector<RULReachabilityStatus>{
                                    kRULReachabilityViaWifi, kRULReachabilityViaCellular, kRULReachabilityNotReachable}));
  EXPECT_EQ(checker->reachabilityStatus(), kRULReachabilityNotReachable);

  ASSERT_TRUE(checker->start());  // already watching: nothing new is made
  EXPECT_EQ(service.created, 1);

  checker->stop();
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), kRULReachabilityUnknown);
  EXPECT_EQ(recorder->statuses.size(), 3u);  // the return to unknown is not reported
  // One unschedule and one release match the single handle made above, although start was called
  // twice.
  EXPECT_EQ(service.unscheduled, 1);
  EXPECT_EQ(service.released, 1);
}

TEST_F(RULReachabilityCheckerTest, TableCannotChangeWhileWatching) {
  test::LoggerCapture capture;
  auto checker = RULReachabilityChecker::create(recorder, "measurement.example");
  checker->setReachabilityApi(&kFakeApi);
  ASSERT_TRUE(checker->start());
  // Were this accepted, a handle made by the fake table would later be released through a
  // different one.
  checker->setReachabilityApi(RULDefaultReachabilityApi());
  EXPECT_EQ(checker->reachabilityApi(), &kFakeApi);
  auto refused = capture.linesContaining("[RULReachability][I-REA902000]");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("Cannot change reachability API while reachability is running. Call stop first."),
            std::string::npos);
  // After a stop the same call succeeds, so it is the running watch that blocks the change and not
  // the earlier choice of a table.
  checker->stop();
  checker->setReachabilityApi(RULDefaultReachabilityApi());
  EXPECT_EQ(checker->reachabilityApi(), RULDefaultReachabilityApi());
}

TEST_F(RULReachabilityCheckerTest, FailuresToStartAndAnEmptyHost) {
  test::LoggerCapture capture;
  EXPECT_EQ(RULReachabilityChecker::create(recorder, ""), nullptr);
  EXPECT_EQ(capture.linesContaining("[RULReachability][I-REA902001] Invalid host specified").size(), 1u);

  service.failSchedule = true;
  auto checker = makeChecker();
  EXPECT_FALSE(checker->start());
  EXPECT_FALSE(checker->isActive());
  // The handle already exists when scheduling fails, so start has to release it itself before
  // returning false.
  EXPECT_EQ(service.released, 1);
  EXPECT_EQ(capture.linesContaining("[I-REA902002] Failed to start reachability handle").size(), 1u);
}

TEST_F(RULReachabilityCheckerTest, DestructionStopsWithoutTellingTheDelegate) {
  {
    auto checker = makeChecker();
    checker->start();
    // Gives the checker a known status, so that its destruction at the end of this scope has
    // something to fall back from.
    service.change(0x2);
  }
  EXPECT_EQ(service.released, 1);
  // The one entry is the wifi report; a second would mean that destruction had called the
  // delegate.
  EXPECT_EQ(recorder->statuses.size(), 1u);
}

// The network client learns connectivity only from reported changes.
TEST_F(RULReachabilityCheckerTest, NetworkClientFollowsTheCheckersReports) {
  class ChangeCounter : public RULNetworkReachabilityDelegate {
   public:
    void reachabilityDidChange() override { ++changes; }
    int changes = 0;
  };
  // By default it watches the configured measurement service's host.
  EXPECT_NE(RULNetwork::create(), nullptr);
  auto network = RULNetwork::createWithReachabilityHost("measurement.example");
  ASSERT_NE(network, nullptr);
  EXPECT_FALSE(network->isNetworkConnected());
  auto counter = std::make_shared<ChangeCounter>();
  network->setReachabilityDelegate(counter);

  // The client is the delegate of a checker that uses the fake table, so the test decides which
  // changes it hears about.
  auto checker = RULReachabilityChecker::create(std::weak_ptr<RULReachabilityDelegate>(network), "measurement.example");
  checker->setReachabilityApi(&kFakeApi);
  ASSERT_TRUE(checker->start());
  service.change(0x40002);
  EXPECT_TRUE(network->isNetworkConnected());
  service.change(0x6);
  EXPECT_FALSE(network->isNetworkConnected());
  service.change(0x2);
  EXPECT_TRUE(network->isNetworkConnected());
  // Cellular, not reachable and wifi each pass one change on to the client's own delegate, which
  // makes three.
  EXPECT_EQ(counter->changes, 3);
}

}  // namespace
}  // namespace tessera
