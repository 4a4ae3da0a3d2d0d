// What a launch finds waiting in the event store goes in that launch, at the
// upload timer's first tick: the launch is a process of its own running the
// real transport (the shared store, uploader and coordinator as the
// application makes them) against a collection service on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Url.h"
#include "platform/net/Reachability.h"
#include "tests/common/ChildRun.h"
#include "tests/common/CollectionServer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/RDTCORPlatform.h"
#include "transport/RDTCORTransport.h"
#include "transport/RDTCORUploadCoordinator.h"

namespace tessera {
namespace {

constexpr const char* kLaunchHomeVariable = "TESSERA_TRANSPORT_LAUNCH_HOME";
constexpr const char* kLaunchServerVariable = "TESSERA_TRANSPORT_LAUNCH_SERVER";
constexpr const char* kWaitingPayload = "report waiting since the launch before";

// The launch. The clock stands still, so the timer's first tick, due at
// once, is the only one: what the store holds must go with it, not with a
// tick half a minute on. The coordinator is touched before the transport
// loads, as any code may: a timer started then would tick before a storage
// or an uploader is registered, asking no one.
TEST(TransportLaunchChild, DISABLED_Launch) {
  ASSERT_FALSE(test::enterParentHome(kLaunchHomeVariable).empty());
  RDTCCTUploader::setTestServerURL(foundation::Url::fromString(std::getenv(kLaunchServerVariable)));
  RDTCORReachability::sharedInstance()->setCallbackFlags(net::kNetworkReachabilityFlagsReachable);
  base::ManualClockScope clock;
  std::atomic<int> uploads{0};
  auto center = foundation::NotificationCenter::defaultCenter();
  auto observer = center->addObserver(kRDTCCTUploadCompleteNotification, nullptr, nullptr,
                                      [&uploads](const foundation::Notification&) { ++uploads; });

  std::shared_ptr<RDTCORUploadCoordinator> coordinator = RDTCORUploadCoordinator::sharedInstance();
  // A timer started by now has ticked once these return: hasTimer waits for
  // the start queued before it, an advance hands every due fire to the
  // coordination queue, and a tick is one block there.
  (void)coordinator->hasTimer();
  clock.advance(0);
  coordinator->coordinationQueue()->sync([] {});

  ASSERT_TRUE(RDTCORTransport::create("1206", {}, kRDTCORTargetCSH));
  const bool sent = test::waitUntil([&] { return uploads.load() > 0; });
  EXPECT_TRUE(sent) << "the report waiting in the store was not sent in the launch that found it";
  // Delivered: recorded and its batch removed, so no later launch sends it.
  if (sent) {
    EXPECT_TRUE(test::waitUntil([] {
      return test::storedEventCount(kRDTCORTargetCSH) == 0 && test::batchFolderCount() == 0;
    })) << "the delivered report stayed in the store";
  }
  center->removeObserver(observer);
  // Ended at once: the transport's shutdown is not the subject.
  std::fflush(stdout);
  ::_exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(TransportLaunchTest, AReportWaitingInTheStoreGoesOnceInTheLaunchThatFindsIt) {
  test::CollectionServer server;
  server.setAnswer({200, ""});
  {
    // The launch before: stored the report and ended before any upload.
    auto storage = std::make_shared<RDTCORFlatFileStorage>(nullptr);
    ASSERT_TRUE(test::storeAndWait(*storage, test::makeEvent(kRDTCORTargetCSH, kRDTCOREventQosDefault,
                                                             kWaitingPayload)));
    storage->storageQueue()->sync([] {});
  }
  test::ChildRun launch = test::ChildRun::test(
      "TransportLaunchChild.DISABLED_Launch",
      {std::string(kLaunchHomeVariable) + "=" + test::homePath(),
       std::string(kLaunchServerVariable) + "=" + server.baseUrl() + "/upload"},
      {.captureOutput = false, .leakCheck = false});
  EXPECT_EQ(launch.wait(), 0) << "the launch failed (its output is above)";

  size_t copies = 0;
  for (const test::ReceivedRequest& request : server.requests()) copies += request.payloads().count(kWaitingPayload);
  EXPECT_EQ(copies, 1u) << "the collection service's copies of the waiting report";
  EXPECT_EQ(test::storedEventCount(kRDTCORTargetCSH), 0u);
  EXPECT_EQ(test::batchFolderCount(), 0u);
}

}  // namespace
}  // namespace tessera
