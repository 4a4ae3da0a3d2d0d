#include "app/ServiceLibraries.h"

#include <gtest/gtest.h>

#include "abtesting/RUDExperimentController.h"
#include "core/RUDApp.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "platform/runtime/Runtime.h"
#include "tests/common/RemoteConfigTestServer.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

// The libraries are registered before main() and reach the default app's
// container when it is configured; the analytics interface is there for the
// core to start the engine by name. Every service the configuration reaches
// is the local test server.
TEST(ServiceLibrariesTest, LibrariesAreRegisteredBeforeMainAndReachTheDefaultApp) {
  test::RemoteConfigTestServer server;
  EXPECT_TRUE(serviceLibrariesRegistered());
  EXPECT_NE(runtime::lookUpClass("RUDAnalytics"), nullptr);
  RUDApp::configure();
  EXPECT_NE(RUDExperimentController::sharedInstance(), nullptr);
  EXPECT_TRUE(test::waitUntil([] { return APMMeasurement::hasSharedInstance(); })) << "the engine started";
  RUDApp::resetApps();
  APMAnalytics::resetForTesting();
}

}  // namespace
}  // namespace tessera
